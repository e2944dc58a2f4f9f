#pragma once
// Case folding of names that the system compares or stores in one case: K types, markets,
// table and factor names, SQL keywords. Only ASCII letters change; every other byte, UTF-8
// included, is kept, whatever locale the host process has set.

#include <string>

namespace zel {

constexpr char toAsciiUpper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char toAsciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string toAsciiUpper(std::string text) {
    for (char& c : text) {
        c = toAsciiUpper(c);
    }
    return text;
}

inline std::string toAsciiLower(std::string text) {
    for (char& c : text) {
        c = toAsciiLower(c);
    }
    return text;
}

}  // namespace zel
