/*
 * Adapts one SQL statement to the server version it will run on and runs the result. Three flags
 * fixed at construction choose which rewrites adapt may apply: dropping CODEC and unwrapping
 * LowCardinality, DELETE FROM as an ALTER mutation, conditional column DDL resolved against
 * system.columns, and multi-row VALUES split into one INSERT ... SELECT per row. Rewrites work on
 * a tokenizer that covers every byte, so text outside the rewritten part is kept as written.
 * execute runs the resulting steps in order on one client and, after any step marked for it, polls
 * system.mutations until that table has no unfinished mutation or the timeout expires.
 */
#include "common_clickhouse/SqlDialect.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>

#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "utilities/AsciiCase.h"
#include "zelmar/Exception.h"

namespace zel {

namespace {

// First server versions that accept each form. They are set on the late side: on a server
// in between, the rewrite runs although it is not needed, and it keeps the meaning.
struct ServerVersion {
    uint64_t major;
    uint64_t minor;
};
// Each is the first version, as major and minor, that no longer needs the matching rewrite.
constexpr ServerVersion kDeleteFromVersion{23, 3};
constexpr ServerVersion kColumnDdlVersion{20, 1};
constexpr ServerVersion kInlineInsertDataVersion{22, 1};

// Compares major first, then minor: against {23, 3}, a 22.12 or 23.2 server is older and 23.3 is
// not.
bool olderThan(const clickhouse::ServerInfo& s, ServerVersion v) {
    return s.version_major < v.major || (s.version_major == v.major && s.version_minor < v.minor);
}

// ---- a tokenizer that keeps every byte, so a rewrite changes only what it means to ----

enum class Tok { Space, Comment, Word, QuotedName, String, Number, Punct };

struct Token {
    Tok kind;
    size_t begin;
    size_t end;
};

// i points at the opening quote. A backslash skips the byte after it, a doubled quote stays
// inside, and an unterminated quote runs to the end of s; the result is the index just past the
// closing quote.
size_t skipQuoted(std::string_view s, size_t i) {
    char q = s[i++];
    while (i < s.size()) {
        if (s[i] == '\\') {
            i += 2;
        } else if (s[i] == q) {
            if (i + 1 < s.size() && s[i + 1] == q) {
                i += 2;  // a doubled quote stands for itself
            } else {
                return i + 1;
            }
        } else {
            ++i;
        }
    }
    return s.size();
}

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    size_t i = 0;
    auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < s.size()) {
        size_t b = i;
        char c = s[i];
        Tok kind;
        if (std::isspace(static_cast<unsigned char>(c))) {
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            kind = Tok::Space;
        } else if (s.compare(i, 2, "--") == 0) {
            i = s.find('\n', i);
            i = i == std::string_view::npos ? s.size() : i;
            kind = Tok::Comment;
        } else if (s.compare(i, 2, "/*") == 0) {
            i = s.find("*/", i + 2);
            i = i == std::string_view::npos ? s.size() : i + 2;
            kind = Tok::Comment;
        } else if (c == '\'') {
            i = skipQuoted(s, i);
            kind = Tok::String;
        } else if (c == '`' || c == '"') {
            i = skipQuoted(s, i);
            kind = Tok::QuotedName;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            while (i < s.size() && (isWordChar(s[i]) || s[i] == '.')) ++i;
            kind = Tok::Number;
        } else if (isWordChar(c)) {
            while (i < s.size() && isWordChar(s[i])) ++i;
            kind = Tok::Word;
        } else {
            ++i;
            kind = Tok::Punct;
        }
        out.push_back({kind, b, i});
    }
    return out;
}

// The statement's tokens without blanks and comments, with access to the text.
class Statement {
public:
    // m_sql is only a view, so the text passed in must outlive the Statement; adapt keeps its
    // string typed alive for that reason.
    explicit Statement(std::string_view sql) : m_sql(sql), m_all(tokenize(sql)) {
        for (const Token& t : m_all) {
            if (t.kind != Tok::Space && t.kind != Tok::Comment) {
                m_sig.push_back(t);
            }
        }
        // A trailing ";" ends the statement and is not part of it.
        if (!m_sig.empty() && isPunct(m_sig.size() - 1, ';')) {
            m_sig.pop_back();
        }
    }

    size_t size() const { return m_sig.size(); }
    std::string_view text(size_t i) const { return m_sql.substr(m_sig[i].begin, m_sig[i].end - m_sig[i].begin); }
    /// Text from the start of token a to the end of token b - 1.
    std::string_view range(size_t a, size_t b) const {
        if (a >= b) return {};
        return m_sql.substr(m_sig[a].begin, m_sig[b - 1].end - m_sig[a].begin);
    }

    // Only the token text is upper-cased, so w must be given in upper case; a quoted name never
    // matches.
    bool isWord(size_t i, std::string_view w) const {
        if (i >= m_sig.size() || m_sig[i].kind != Tok::Word || text(i).size() != w.size()) {
            return false;
        }
        for (size_t k = 0; k < w.size(); ++k) {
            if (toAsciiUpper(text(i)[k]) != w[k]) return false;
        }
        return true;
    }
    // Matches the words against consecutive significant tokens starting at i; a statement that
    // ends early fails the match.
    bool isWords(size_t i, std::initializer_list<std::string_view> words) const {
        for (std::string_view w : words) {
            if (!isWord(i++, w)) return false;
        }
        return true;
    }
    bool isPunct(size_t i, char c) const {
        return i < m_sig.size() && m_sig[i].kind == Tok::Punct && m_sql[m_sig[i].begin] == c;
    }
    bool isName(size_t i) const {
        return i < m_sig.size() && (m_sig[i].kind == Tok::Word || m_sig[i].kind == Tok::QuotedName);
    }

    /// The unquoted value of a name token.
    std::string name(size_t i) const {
        std::string_view t = text(i);
        if (m_sig[i].kind != Tok::QuotedName || t.size() < 2) {
            return std::string(t);
        }
        std::string out;
        char q = t.front();
        for (size_t k = 1; k + 1 < t.size(); ++k) {
            if (t[k] == '\\' || (t[k] == q && k + 2 < t.size() && t[k + 1] == q)) {
                ++k;
            }
            out.push_back(t[k]);
        }
        return out;
    }

    /// Index of the ")" that closes the "(" at i, or nullopt.
    std::optional<size_t> closing(size_t i) const {
        int depth = 0;
        for (size_t k = i; k < m_sig.size(); ++k) {
            if (isPunct(k, '(')) {
                ++depth;
            } else if (isPunct(k, ')') && --depth == 0) {
                return k;
            }
        }
        return std::nullopt;
    }

    const std::vector<Token>& all() const { return m_all; }
    std::string_view sql() const { return m_sql; }

private:
    std::string_view m_sql;
    std::vector<Token> m_all;
    std::vector<Token> m_sig;
};

struct TableRef {
    std::string database;
    std::string table;
    // Counts significant tokens, not bytes.
    size_t end;  // index after the reference
};

// Accepts db.table or a lone table name, either part quoted; an unqualified table leaves database
// empty, which databaseExpr turns into currentDatabase().
std::optional<TableRef> tableAt(const Statement& st, size_t i) {
    if (!st.isName(i)) return std::nullopt;
    if (st.isPunct(i + 1, '.') && st.isName(i + 2)) {
        return TableRef{st.name(i), st.name(i + 2), i + 3};
    }
    return TableRef{"", st.name(i), i + 1};
}

// Drops CODEC(...) clauses and unwraps LowCardinality(T), keeping every other byte.
std::string rewriteTypes(std::string_view sql) {
    std::vector<Token> toks = tokenize(sql);
    auto textOf = [&](size_t i) { return sql.substr(toks[i].begin, toks[i].end - toks[i].begin); };
    auto isWordCi = [&](size_t i, std::string_view w) {
        if (toks[i].kind != Tok::Word || textOf(i).size() != w.size()) return false;
        for (size_t k = 0; k < w.size(); ++k) {
            if (toAsciiUpper(textOf(i)[k]) != toAsciiUpper(w[k])) {
                return false;
            }
        }
        return true;
    };
    auto isP = [&](size_t i, char c) { return i < toks.size() && toks[i].kind == Tok::Punct && sql[toks[i].begin] == c; };
    auto nextSig = [&](size_t i) {
        for (++i; i < toks.size() && (toks[i].kind == Tok::Space || toks[i].kind == Tok::Comment); ++i) {
        }
        return i;
    };
    auto matching = [&](size_t open) -> size_t {
        int depth = 0;
        for (size_t k = open; k < toks.size(); ++k) {
            if (isP(k, '(')) ++depth;
            if (isP(k, ')') && --depth == 0) return k;
        }
        return toks.size();
    };
    std::vector<bool> drop(toks.size(), false);
    for (size_t i = 0; i < toks.size(); ++i) {
        // Tokens already dropped with an earlier CODEC clause are not examined again.
        if (drop[i]) continue;
        bool codec = isWordCi(i, "CODEC");
        bool lowCard = isWordCi(i, "LowCardinality");
        if (!codec && !lowCard) continue;
        size_t open = nextSig(i);
        if (!isP(open, '(')) continue;
        size_t close = matching(open);
        if (close == toks.size()) continue;  // unbalanced: leave it for the server to report
        if (codec) {
            for (size_t k = i; k <= close; ++k) drop[k] = true;
            for (size_t k = i; k > 0 && toks[k - 1].kind == Tok::Space; --k) drop[k - 1] = true;
        } else {
            for (size_t k = i; k <= open; ++k) drop[k] = true;
            drop[close] = true;
        }
    }
    std::string out;
    out.reserve(sql.size());
    for (size_t i = 0; i < toks.size(); ++i) {
        if (!drop[i]) out.append(textOf(i));
    }
    return out;
}

// Builds a complete literal, so it's becomes 'it\'s'.
std::string quoteLiteral(const std::string& s) {
    std::string quoted = "'";
    quoted += escapeChString(s);
    quoted += '\'';
    return quoted;
}

std::string databaseExpr(const std::string& database) {
    return database.empty() ? std::string("currentDatabase()") : quoteLiteral(database);
}

}  // namespace

// The flags are computed once from this server's version, so a SqlDialect only fits the server it
// was built for.
SqlDialect::SqlDialect(const clickhouse::ServerInfo& server, std::chrono::milliseconds mutationTimeout)
    : m_oldDelete(olderThan(server, kDeleteFromVersion)),
      m_oldDdl(olderThan(server, kColumnDdlVersion)),
      m_oldInsertData(olderThan(server, kInlineInsertDataVersion)),
      m_mutationTimeout(mutationTimeout) {}

// The first rewrite that applies returns its steps; otherwise the statement comes back as one
// step. Type rewriting runs first, so every later branch and the fallback see its output. An empty
// result means there is nothing to run.
std::vector<SqlDialect::Step> SqlDialect::adapt(std::string_view input, const ColumnExists& columnExists) const {
    std::string typed = m_oldDdl ? rewriteTypes(input) : std::string(input);
    Statement st(typed);

    // DELETE FROM t [WHERE c]
    if (m_oldDelete && st.isWords(0, {"DELETE", "FROM"})) {
        auto ref = tableAt(st, 2);
        if (ref && (ref->end == st.size() || st.isWord(ref->end, "WHERE"))) {
            // DELETE FROM db.t WHERE x = 1 becomes ALTER TABLE db.t DELETE WHERE x = 1, and a
            // DELETE without WHERE deletes WHERE 1. Any other text after the table keeps the
            // statement unchanged.
            std::string where = ref->end == st.size() ? std::string("1") : std::string(st.range(ref->end + 1, st.size()));
            Step s;
            // The table reference is copied from the original bytes, so its quoting is kept.
            s.sql = "ALTER TABLE " + std::string(st.range(2, ref->end)) + " DELETE WHERE " + where;
            s.waitForMutations = true;
            s.database = ref->database;
            s.table = ref->table;
            return {s};
        }
    }

    // ALTER TABLE t UPDATE ...: every server version returns before the mutation is done, so
    // a read right after it would still see the old values.
    if (st.isWords(0, {"ALTER", "TABLE"})) {
        auto ref = tableAt(st, 2);
        if (ref && st.isWord(ref->end, "UPDATE")) {
            // Step fields in order: sql, whether to wait for mutations, database, table.
            return {Step{typed, true, ref->database, ref->table}};
        }
    }

    // ALTER TABLE t ADD COLUMN IF NOT EXISTS c ..., DROP COLUMN IF EXISTS c
    if (m_oldDdl && st.isWords(0, {"ALTER", "TABLE"})) {
        auto ref = tableAt(st, 2);
        if (ref && ref->end < st.size()) {
            std::vector<std::string> commands;
            bool changed = false;
            size_t b = ref->end;
            // Splits the commands at commas outside parentheses; after the last command e equals
            // st.size(), so b passes the end and the loop stops.
            while (b < st.size()) {
                size_t e = b;
                for (int depth = 0; e < st.size(); ++e) {
                    if (st.isPunct(e, '(')) ++depth;
                    if (st.isPunct(e, ')')) --depth;
                    if (depth == 0 && st.isPunct(e, ',')) break;
                }
                if (st.isWords(b, {"ADD", "COLUMN", "IF", "NOT", "EXISTS"}) && st.isName(b + 5)) {
                    changed = true;
                    // ADD COLUMN IF NOT EXISTS c String becomes ADD COLUMN c String, and only when
                    // the column is missing; the DROP form is kept only when the column exists.
                    if (!columnExists(ref->database, ref->table, st.name(b + 5))) {
                        commands.push_back("ADD COLUMN " + std::string(st.range(b + 5, e)));
                    }
                } else if (st.isWords(b, {"DROP", "COLUMN", "IF", "EXISTS"}) && st.isName(b + 4)) {
                    changed = true;
                    if (columnExists(ref->database, ref->table, st.name(b + 4))) {
                        commands.push_back("DROP COLUMN " + std::string(st.range(b + 4, e)));
                    }
                } else {
                    // Commands without IF [NOT] EXISTS are copied as written.
                    commands.emplace_back(st.range(b, e));
                }
                b = e + 1;
            }
            // With no conditional command the branch falls through and the statement reaches the
            // fallback unchanged.
            if (changed) {
                if (commands.empty()) {
                    // Every conditional command was already satisfied and nothing else was there,
                    // so no statement is sent.
                    return {};
                }
                std::string sql = "ALTER TABLE " + std::string(st.range(2, ref->end));
                for (size_t i = 0; i < commands.size(); ++i) {
                    sql += (i ? ", " : " ") + commands[i];
                }
                return {Step{sql, false, "", ""}};
            }
        }
    }

    // INSERT INTO t [(columns)] VALUES (row), (row) ...
    if (m_oldInsertData && st.isWords(0, {"INSERT", "INTO"})) {
        // Accepts both INSERT INTO t and INSERT INTO TABLE t.
        size_t at = st.isWord(2, "TABLE") ? 3 : 2;
        auto ref = tableAt(st, at);
        if (ref) {
            size_t head = ref->end;
            if (st.isPunct(head, '(')) {
                auto close = st.closing(head);
                // An unclosed column list sets head to the end, so the VALUES test fails and the
                // statement goes through unchanged.
                head = close ? *close + 1 : st.size();
            }
            if (st.isWord(head, "VALUES") && head + 1 < st.size()) {
                std::vector<Step> steps;
                size_t i = head + 1;
                // INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y') gives INSERT INTO t (a, b) SELECT
                // 1, 'x' and then the same with SELECT 2, 'y'. An empty row, a missing ")" or
                // anything other than a comma between rows drops every step gathered, and the
                // statement goes through unchanged.
                for (;;) {
                    auto close = st.isPunct(i, '(') ? st.closing(i) : std::nullopt;
                    if (!close || *close == i + 1) {
                        steps.clear();
                        break;
                    }
                    steps.push_back(Step{std::string(st.range(0, head)) + " SELECT " + std::string(st.range(i + 1, *close)),
                                         false, "", ""});
                    i = *close + 1;
                    if (i == st.size()) break;
                    if (!st.isPunct(i, ',')) {
                        steps.clear();
                        break;
                    }
                    ++i;
                }
                if (!steps.empty()) {
                    return steps;
                }
            }
        }
    }

    return {Step{typed, false, "", ""}};
}

void SqlDialect::execute(clickhouse::Client& client, const clickhouse::Query& query) const {
    // Checks against system.columns run on the same client while adapt builds its steps, before
    // any step is executed.
    auto exists = [&](const std::string& database, const std::string& table, const std::string& column) {
        return selectCount(client, "SELECT count() FROM system.columns WHERE database = " + databaseExpr(database) +
                                       " AND table = " + quoteLiteral(table) + " AND name = " + quoteLiteral(column)) > 0;
    };
    // Steps run in order and keep the query ID of the original; a throwing step stops the ones
    // after it.
    for (const Step& s : adapt(query.GetText(), exists)) {
        client.Execute(clickhouse::Query(s.sql, query.GetQueryID()));
        if (s.waitForMutations) {
            waitForMutations(client, s.database, s.table);
        }
    }
}

void SqlDialect::waitForMutations(clickhouse::Client& client, const std::string& database,
                                  const std::string& table) const {
    // Matches only this table's mutations that are not done; an empty database means the current
    // one.
    const std::string where = " FROM system.mutations WHERE database = " + databaseExpr(database) +
                              " AND table = " + quoteLiteral(table) + " AND is_done = 0";
    const std::string countSql = "SELECT count()" + where;
    auto deadline = std::chrono::steady_clock::now() + m_mutationTimeout;
    auto pause = std::chrono::milliseconds(5);
    // The deadline is checked only after a count above zero, so a zero timeout throws at the first
    // unfinished mutation.
    while (selectCount(client, countSql) > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Name what is stuck: a failed mutation stays unfinished on old servers and holds
            // back every later one of its table.
            std::string pending;
            client.Select("SELECT mutation_id, command" + where + " ORDER BY create_time",
                          [&](const clickhouse::Block& b) {
                              // Header and final empty blocks carry no rows.
                              if (b.GetRowCount() == 0) {
                                  return;
                              }
                              auto id = column<clickhouse::ColumnString>(b, 0);
                              auto command = column<clickhouse::ColumnString>(b, 1);
                              for (size_t i = 0; i < b.GetRowCount(); i++) {
                                  pending += fmt::format("{}{} ({})", pending.empty() ? "" : ", ", (*id)[i],
                                                         (*command)[i]);
                              }
                          });
            throw zel::exception(fmt::format("mutations of table {} are not done after {} ms: {}",
                                             database.empty() ? table : database + "." + table,
                                             m_mutationTimeout.count(), pending));
        }
        // Never sleep past the deadline, so the bound holds to within one poll.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Sleeps at least 1 ms and never beyond what is left of the deadline: with 3 ms left and a
        // 40 ms pause, it sleeps 3 ms.
        std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(1), pause));
        // Pauses double from 5 ms through 10, 20, 40, 80 and 160, then stay at 200 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

}  // namespace zel
