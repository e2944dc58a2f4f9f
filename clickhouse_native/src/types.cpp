/*
 * Turns a type text into a TypeAst tree by recursive descent. A type is a name, optionally
 * followed by a parenthesised, comma-separated argument list. Each argument is a nested type if it
 * starts with a letter or underscore, and a raw literal otherwise. parseAll accepts the text only
 * when nothing but spaces follows the type, and every error throws ProtocolError. SameWireType
 * compares two trees argument by argument but ignores DateTime arguments. UnquoteLiteral strips
 * the quotes and backslash escapes from a literal.
 */
#include "clickhouse_native/src/types.h"

#include <cctype>

#include "clickhouse_native/exceptions.h"

namespace clickhouse {

namespace {

// Deep nesting only comes from corrupt or hostile input.
constexpr int kMaxDepth = 32;

class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    TypeAst parseAll() {
        // The outermost name is depth 0; each nested type argument adds one.
        TypeAst t = parseType(0);
        skipSpace();
        // A complete type followed by more text is rejected here, such as the extra ')' in
        // "Nullable(UInt8))".
        if (m_pos != m_text.size()) {
            fail();
        }
        return t;
    }

private:
    [[noreturn]] void fail() const {
        // Only the first 200 characters are quoted, so a huge name cannot blow up the message.
        throw ProtocolError("malformed type name '" + std::string(m_text.substr(0, 200)) + "'");
    }

    void skipSpace() {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) {
            ++m_pos;
        }
    }

    static bool isIdent(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

    TypeAst parseType(int depth) {
        // Depths 0 through kMaxDepth pass, so at most 33 nested names are accepted. The next level
        // fails before recursing any deeper, which bounds the stack used by the parser.
        if (depth > kMaxDepth) {
            fail();
        }
        skipSpace();
        size_t start = m_pos;
        while (m_pos < m_text.size() && isIdent(m_text[m_pos])) {
            ++m_pos;
        }
        // No identifier characters here means an empty text, or an argument list where a name is
        // expected, as in "(UInt8)".
        if (m_pos == start) {
            fail();
        }
        TypeAst t;
        t.name = std::string(m_text.substr(start, m_pos - start));
        skipSpace();
        // Without a '(' the name alone is the whole type, with no arguments.
        if (m_pos < m_text.size() && m_text[m_pos] == '(') {
            ++m_pos;
            for (;;) {
                skipSpace();
                // The first character alone picks the branch: a digit, quote or minus sign makes a
                // literal, so "FixedString(-1)" parses here with the literal "-1".
                if (m_pos < m_text.size() && (std::isalpha(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '_')) {
                    t.args.push_back(parseType(depth + 1));
                } else {
                    t.args.push_back(parseLiteral());
                }
                skipSpace();
                // Text ending before ',' or ')' is an unclosed list, as in "Array(UInt8".
                if (m_pos >= m_text.size()) {
                    fail();
                }
                if (m_text[m_pos] == ',') {
                    ++m_pos;
                    continue;
                }
                if (m_text[m_pos] == ')') {
                    ++m_pos;
                    break;
                }
                // Anything else after a nested type fails, as in "Array(UInt8 x)". A literal
                // always stops at ',' or ')' or the end of the text, so it never reaches this
                // line.
                fail();
            }
        }
        return t;
    }

    // A literal argument runs up to the next top-level ',' or ')': a number, a quoted
    // string, or an enum entry like 'a' = 1.
    TypeAst parseLiteral() {
        size_t start = m_pos;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == ',' || c == ')') {
                break;
            }
            // An unquoted '(' cannot be part of a literal.
            if (c == '(') {
                fail();
            }
            // Commas and parentheses inside quotes do not end the literal, so 'a,b' = 1 stays one
            // argument. A backslash steps over the next character, so \' does not close the quote.
            if (c == '\'') {
                ++m_pos;
                while (m_pos < m_text.size() && m_text[m_pos] != '\'') {
                    if (m_text[m_pos] == '\\') {
                        ++m_pos;
                    }
                    ++m_pos;
                }
                // An unterminated quote fails.
                if (m_pos >= m_text.size()) {
                    fail();
                }
            }
            // Steps past either the closing quote or an ordinary character.
            ++m_pos;
        }
        size_t end = m_pos;
        // Leading spaces were already skipped by the caller, so only trailing ones are trimmed:
        // "'a' = 1 " becomes "'a' = 1".
        while (end > start && std::isspace(static_cast<unsigned char>(m_text[end - 1]))) {
            --end;
        }
        // An empty argument fails, which rejects "UInt8()" and "f(1,)".
        if (end == start) {
            fail();
        }
        TypeAst t;
        t.literal = true;
        t.name = std::string(m_text.substr(start, end - start));
        return t;
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

}  // namespace

TypeAst ParseType(std::string_view text) {
    return Parser(text).parseAll();
}

bool SameWireType(const TypeAst& a, const TypeAst& b) {
    if (a.literal != b.literal || a.name != b.name) {
        return false;
    }
    // Any DateTime matches any other DateTime, whatever its zone arguments. Because of the
    // recursion this also holds inside Nullable or Array.
    if (!a.literal && a.name == "DateTime") {
        return true;
    }
    // Literals compare as raw text, so FixedString(2) and FixedString(6) differ. So do two
    // literals that differ only in inner spacing.
    if (a.args.size() != b.args.size()) {
        return false;
    }
    for (size_t i = 0; i < a.args.size(); ++i) {
        if (!SameWireType(a.args[i], b.args[i])) {
            return false;
        }
    }
    return true;
}

std::string UnquoteLiteral(std::string_view text) {
    // Text that is not a quoted literal, such as the number "2", is returned unchanged.
    if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') {
        return std::string(text);
    }
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        // A backslash is dropped and the character after it is kept, so 'it\'s' gives it's. The i
        // + 2 check keeps a backslash that sits just before the closing quote, so '\' gives a
        // single backslash.
        if (text[i] == '\\' && i + 2 < text.size()) {
            ++i;
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace clickhouse
