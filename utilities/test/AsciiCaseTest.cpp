// ASCII case folding: letters only, whatever the locale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utilities/AsciiCase.h"

namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
    struct Case {
        std::string in;
        std::string upper;
        std::string lower;
    };
    // Cases cover an empty string, bytes beside the letter ranges, an embedded NUL (built with
    // length 3 so it is kept) and UTF-8 or 0xff bytes, which both functions leave unchanged.
    const std::vector<Case> cases = {
        {"", "", ""},
        {"min5", "MIN5", "min5"},
        {"Factor_Day_values", "FACTOR_DAY_VALUES", "factor_day_values"},
        {"@[`{_ 09", "@[`{_ 09", "@[`{_ 09"},  // the bytes beside 'A'-'Z' and 'a'-'z' are kept
        {std::string("a\0Z", 3), std::string("A\0Z", 3), std::string("a\0z", 3)},
        {"\xc3\xa4\xc3\x84\xe6\x9d\xbf\xff", "\xc3\xa4\xc3\x84\xe6\x9d\xbf\xff", "\xc3\xa4\xc3\x84\xe6\x9d\xbf\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zel::toAsciiUpper(c.in), c.upper) << c.in;
        EXPECT_EQ(zel::toAsciiLower(c.in), c.lower) << c.in;
    }
    // These single-character checks run at compile time; bytes above 0x7f stay as they are.
    static_assert(zel::toAsciiUpper('q') == 'Q' && zel::toAsciiLower('Q') == 'q');
    static_assert(zel::toAsciiUpper('\xe4') == '\xe4' && zel::toAsciiLower('\xc4') == '\xc4');
}

}  // namespace
