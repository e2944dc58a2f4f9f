// Control bytes of outside text escaped for log lines and exception messages.
#include <gtest/gtest.h>

#include "utilities/TextEscape.h"

namespace {

TEST(TextEscape, ControlBytesOnlyAreEscaped) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"SH600000 block_1", "SH600000 block_1"},
        {"a'b\\c\"", "a'b\\c\""},  // quotes and backslashes are printable: kept
        {"x\ny", "x\\ny"},
        {std::string("\0\a\b\t\n\v\f\r", 8), "\\0\\a\\b\\t\\n\\v\\f\\r"},
        {"\x01\x1b[31m\x1f\x7f", "\\x01\\x1B[31m\\x1F\\x7F"},
        {"\xe6\x9d\xbf\xe5\x9d\x97\x80\xff", "\xe6\x9d\xbf\xe5\x9d\x97\x80\xff"},  // UTF-8 and high bytes kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zel::escapeControlBytes(c.in), c.out) << c.in;
    }
}

}  // namespace
