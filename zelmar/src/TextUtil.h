#pragma once
// Small text helpers shared by the stand-in's sources (not installed with the headers).

#include <algorithm>
#include <cctype>
#include <string>

namespace zel::detail {

inline std::string upperCopy(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace zel::detail
