#pragma once
// Outside text (a caller's stock key or block name, a peer's K type or address) placed into a
// log line or an exception message. A line feed in it would let the text forge a log line of
// its own and a terminal escape could rewrite what an operator sees, so control bytes are
// written as C-style escapes; every other byte, UTF-8 included, is kept, and printable text
// reads exactly as given.

#include <string>
#include <string_view>

namespace zel {

/// Appends the C-style escape of c to out when c is a control byte (below 0x20, or 0x7F) and
/// returns true; returns false, appending nothing, for any other byte.
inline bool appendControlEscape(std::string& out, unsigned char c) {
    static constexpr char kShort[] = {'0', 0, 0, 0, 0, 0, 0, 'a', 'b', 't', 'n', 'v', 'f', 'r'};
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (c >= 0x20 && c != 0x7F) {
        return false;
    }
    out.push_back('\\');
    if (c < sizeof(kShort) && kShort[c] != 0) {
        out.push_back(kShort[c]);
    } else {
        out.push_back('x');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
    return true;
}

/// text with its control bytes escaped, for a log line or an exception message.
inline std::string escapeControlBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (!appendControlEscape(out, static_cast<unsigned char>(ch))) {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace zel
