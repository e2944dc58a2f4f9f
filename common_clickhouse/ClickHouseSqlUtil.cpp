#include "common_clickhouse/ClickHouseSqlUtil.h"

#include <fmt/core.h>

#include "zelmar/Exception.h"

namespace zel {

bool isValidChIdentifier(const std::string& text, size_t maxLength) {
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
    ZEL_CHECK(isValidChIdentifier(market, 4), "market '{}' is not a valid identifier!", market);
    ZEL_CHECK(isValidChIdentifier(code, 16), "code '{}' is not a valid identifier!", code);
}

std::string escapeChString(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case 0x00: out += "\\0"; break;
            case 0x07: out += "\\a"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0B: out += "\\v"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02X}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

}  // namespace zel
