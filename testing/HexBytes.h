#pragma once
// Bytes as lower-case hex text and back, for frames and bodies passed between
// processes on command lines and in output lines.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zel::shmtest {

inline std::string toHex(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

inline std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace zel::shmtest
