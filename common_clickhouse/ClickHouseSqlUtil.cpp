/*
 * Implements the checks declared beside it: identifiers are judged byte by byte, stock keys reuse
 * that test with limits of 4 and 16 bytes, and literal bodies are escaped one byte at a time.
 */
#include "common_clickhouse/ClickHouseSqlUtil.h"

#include "utilities/TextEscape.h"
#include "zelmar/Exception.h"

namespace zel {

bool isValidChIdentifier(const std::string& text, size_t maxLength) {
    // Empty text and text longer than maxLength fail before any byte is read; the limit counts
    // bytes, not characters.
    if (text.empty() || text.size() > maxLength) {
        return false;
    }
    for (unsigned char c : text) {
        // Spelled out rather than std::isalnum: a locale set by the host must not let
        // bytes above 0x7F through.
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '_') {
            return false;
        }
    }
    return true;
}

void checkChStockKeys(const std::string& market, const std::string& code) {
    ZEL_CHECK(isValidChIdentifier(market, 4), "market '{}' is not a valid identifier!",
              escapeControlBytes(market));
    ZEL_CHECK(isValidChIdentifier(code, 16), "code '{}' is not a valid identifier!", escapeControlBytes(code));
}

std::string escapeChString(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        // A quote or backslash gets a backslash before it, so it's becomes it\'s; any other byte
        // is copied unchanged only when appendControlEscape reports it appended nothing.
        if (ch == '\'' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (!appendControlEscape(out, static_cast<unsigned char>(ch))) {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace zel
