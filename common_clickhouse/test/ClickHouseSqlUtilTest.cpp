// Stock-key check, identifier rule and string escaping, and the date bounds.
#include <gtest/gtest.h>

#include "common_clickhouse/ClickHouseConstants.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "zelmar/Exception.h"

namespace {

// The text of a failed key check, without the line number.
std::string checkFailure(const std::string& market, const std::string& code) {
    try {
        zel::checkChStockKeys(market, code);
    } catch (const zel::exception& e) {
        std::string text = e.what();
        return text.substr(0, text.rfind(':'));
    }
    return "";
}

const std::string kMarketFail = "ZEL_CHECK(isValidChIdentifier(market, 4)) market '{}' is not a valid identifier! "
                                "[checkChStockKeys] (common_clickhouse/ClickHouseSqlUtil";
const std::string kCodeFail = "ZEL_CHECK(isValidChIdentifier(code, 16)) code '{}' is not a valid identifier! "
                              "[checkChStockKeys] (common_clickhouse/ClickHouseSqlUtil";

std::string fill(const std::string& templ, const std::string& value) {
    std::string out = templ;
    out.replace(out.find("{}"), 2, value);
    return out;
}

TEST(ClickHouseSqlUtil, StockKeyCheck) {
    struct Case {
        std::string market;
        std::string code;
        char fails;  // 0 passes, 'm' the market message, 'c' the code message
    };
    const std::vector<Case> cases = {
        {"SH", "600000", 0},
        {"BJ_1", "a_B_9", 0},
        {"X", "1234567890123456", 0},   // both at their upper bounds
        {"SHSZX", "600000", 'm'},       // market of five
        {"", "600000", 'm'},            // empty market
        {"S H", "600000", 'm'},
        {"SH", "12345678901234567", 'c'},  // code of 17
        {"SH", "", 'c'},
        {"SH", "600 000", 'c'},
        {"SH", "600-000", 'c'},
        {"SH", "600.000", 'c'},
        {"SH", "600'00", 'c'},           // a quote would end the literal
        {"SH", "60\xc3\xa9", 'c'},       // non-ASCII bytes
        {"S;", "x' OR 1 --", 'm'},       // both bad: the market is reported
    };
    for (const auto& c : cases) {
        std::string got = checkFailure(c.market, c.code);
        std::string want = c.fails == 'm' ? fill(kMarketFail, c.market) : c.fails == 'c' ? fill(kCodeFail, c.code) : "";
        EXPECT_EQ(got, want) << "market '" << c.market << "' code '" << c.code << "'";
    }
}

// A rejected key is outside text: its line feed must not start a forged line of its own.
TEST(ClickHouseSqlUtil, RejectedKeysShowControlBytesEscaped) {
    EXPECT_EQ(checkFailure("S\nH", "600000"), fill(kMarketFail, "S\\nH"));
    EXPECT_EQ(checkFailure("SH", "1\r\n[ERROR] forged\x1b[2K"),
              fill(kCodeFail, "1\\r\\n[ERROR] forged\\x1B[2K"));
}

TEST(ClickHouseSqlUtil, EscapeTable) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"O'Brien", "O\\'Brien"},
        {"a\\b", "a\\\\b"},
        {"tab\tlf\n", "tab\\tlf\\n"},
        {std::string("\0\a\b\v\f\r", 6), "\\0\\a\\b\\v\\f\\r"},
        {"\x01", "\\x01"},
        {"\x1b[0m", "\\x1B[0m"},   // upper-case hex digits
        {"\x1f\x7f", "\\x1F\\x7F"},
        {"\"`~ ", "\"`~ "},         // double quote, backtick and blank pass
        {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // UTF-8 Chinese unchanged
        {"\x80\xff", "\x80\xff"},
        {"\\'", "\\\\\\'"},        // an escaped quote stays escaped after the round trip
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zel::escapeChString(c.in), c.out) << c.in;
    }
}

TEST(ClickHouseSqlUtil, DateBounds) {
    EXPECT_EQ(zel::ClickHouseConstants::CLICKHOUSE_MIN_DATE.str(), "1970-01-02 00:00:00");
    EXPECT_EQ(zel::ClickHouseConstants::CLICKHOUSE_MAX_DATE.str(), "2106-02-06 00:00:00");
    // Both fit the server's unsigned 32-bit DateTime seconds.
    EXPECT_GT(zel::ClickHouseConstants::CLICKHOUSE_MIN_DATE.timestampUTC(), 0);
    EXPECT_LT(zel::ClickHouseConstants::CLICKHOUSE_MAX_DATE.timestampUTC() / 1000000, int64_t(1) << 32);
}

}  // namespace
