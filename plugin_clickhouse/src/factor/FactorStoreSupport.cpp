/*
 * Derives the names, listings and SQL text that the factor store uses for its per-K-type wide
 * value tables and its factor_meta definition rows. Copies and replaced tables are named after the
 * wide table with "_new" or "_old" and a generation number; a bare "_new" or "_old" name counts as
 * generation 0. restoreSwappedAway puts the newest "_old" table back under the wide table's name
 * when that name is missing, and the two drop functions remove transient tables whose generations
 * are older than the caller's. Listings read system.tables or system.columns and collect each
 * block's first column. String values are escaped before they go into any statement.
 */
#include "plugin_clickhouse/src/factor/FactorStoreSupport.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "plugin_clickhouse/src/factor/WideTableClaim.h"
#include "utilities/AsciiCase.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel::factorstore {

std::string exceptionText(const char* what) {
    return what ? std::string(what) : std::string("Unknown error!");
}

std::string wideTableName(const KQuery::KType& ktype) {
    // The K type is formatted and then lower-cased, so "DAY" gives "factor_day".
    return toAsciiLower(fmt::format("factor_{}", ktype));
}

std::vector<std::string> wideTableColumns(ClickHouseConnect& conn, const std::string& table) {
    std::vector<std::string> columns;
    // The last callback discards whatever was already collected.
    conn.select(
        fmt::format("SELECT name FROM system.columns WHERE database='zel_data' AND table='{}'", escapeChString(table)),
        [&](const clickhouse::Block& b) {
            for (size_t i = 0; i < b.GetRowCount(); i++) {
                columns.emplace_back(column<clickhouse::ColumnString>(b, 0)->At(i));
            }
        },
        [&] { columns.clear(); });
    return columns;
}

bool isKeyColumn(const std::string& name) {
    return name == "market" || name == "code" || name == "date";
}

bool tableExists(ClickHouseConnect& conn, const std::string& table) {
    return selectExists(conn,
                        fmt::format("SELECT 1 FROM system.tables WHERE database = currentDatabase() AND name = '{}'",
                                    escapeChString(table)));
}

std::string copyName(const std::string& table, uint64_t generation) {
    return fmt::format("{}_new_{}", table, generation);
}

std::string replacedName(const std::string& table, uint64_t generation) {
    return fmt::format("{}_old_{}", table, generation);
}

namespace {

// The generation in a transient table's name "{table}{infix}_{n}", 0 for "{table}{infix}" as
// builds that named no generation left it; nothing for any other name.
std::optional<uint64_t> transientGeneration(const std::string& name, const std::string& table, const char* infix) {
    const std::string stem = table + infix;
    // A name shorter than the stem also fails here. With table "factor_day" and infix "_old":
    // "factor_day_old_7" gives 7, "factor_day_old" gives 0, and "factor_day_older" gives nothing.
    if (name.compare(0, stem.size(), stem) != 0) {
        return std::nullopt;
    }
    if (name.size() == stem.size()) {
        return 0;
    }
    if (name[stem.size()] != '_') {
        return std::nullopt;
    }
    // generationOf rejects empty text, non-digits, leading zeros such as "07", and numbers beyond
    // uint64_t.
    return WideTableClaim::generationOf(name.substr(stem.size() + 1));
}

// The tables of the database whose names start with the prefix.
std::vector<std::string> tablesStartingWith(ClickHouseConnect& conn, const std::string& prefix) {
    std::vector<std::string> names;
    conn.select(
        fmt::format("SELECT name FROM system.tables WHERE database = currentDatabase() AND substring(name, "
                    "1, {}) = '{}'",
                    prefix.size(), escapeChString(prefix)),
        [&](const clickhouse::Block& b) {
            for (size_t i = 0; i < b.GetRowCount(); i++) {
                names.emplace_back(column<clickhouse::ColumnString>(b, 0)->At(i));
            }
        },
        [&] { names.clear(); });
    return names;
}

}  // namespace

std::string replacedTableOf(const std::string& name) {
    // The last "_old" is used, so "factor_x_old_old_3" maps to "factor_x_old". A match at position
    // 0 would leave an empty table name and is rejected.
    const size_t at = name.rfind("_old");
    if (at == std::string::npos || at == 0) {
        return {};
    }
    const std::string table = name.substr(0, at);
    // The name must still parse as a transient of that table: "factor_day_older" yields empty.
    return transientGeneration(name, table, "_old") ? table : std::string();
}

void restoreSwappedAway(ClickHouseConnect& conn, const std::string& table) {
    // When the table exists, nothing is renamed, and any "_old" leftovers stay for
    // dropReplacedTables.
    if (tableExists(conn, table)) {
        return;
    }
    std::optional<uint64_t> newest;
    std::string from;
    // The prefix listing also returns names such as "{table}_older". transientGeneration drops
    // those, and a bare "_old" counts as 0, so any numbered one outranks it.
    for (const std::string& name : tablesStartingWith(conn, table + "_old")) {
        const std::optional<uint64_t> n = transientGeneration(name, table, "_old");
        if (n && (!newest || *n > *newest)) {
            newest = n;
            from = name;
        }
    }
    if (!newest) {
        return;
    }
    conn.execute(clickhouse::Query(fmt::format("RENAME TABLE {} TO {}", from, table)));
    ZEL_WARN("Factor table {} was missing after an unfinished swap: restored it from {}", table, from);
}

namespace {

// The transient tables "{table}{infix}_{n}" (and "{table}{infix}") of generations older than
// `generation`.
std::vector<std::string> olderTransients(ClickHouseConnect& conn, const std::string& table, const char* infix,
                                         uint64_t generation) {
    std::vector<std::string> older;
    for (const std::string& name : tablesStartingWith(conn, table + infix)) {
        const std::optional<uint64_t> n = transientGeneration(name, table, infix);
        // The comparison is strict: tables of the caller's own generation and of later generations
        // are kept.
        if (n && *n < generation) {
            older.push_back(name);
        }
    }
    return older;
}

}  // namespace

void dropStaleCopies(ClickHouseConnect& conn, const std::string& table, uint64_t generation) {
    // Unlike dropReplacedTables, a failed listing or drop here propagates to the caller.
    for (const std::string& name : olderTransients(conn, table, "_new", generation)) {
        conn.execute(clickhouse::Query(fmt::format("DROP TABLE IF EXISTS {}", name)));
    }
}

void dropReplacedTables(ClickHouseConnect& conn, const std::string& table, uint64_t generation) {
    // The outer try covers the listing and the inner one covers each drop. One failed drop does
    // not stop the rest, and nothing is rethrown.
    try {
        for (const std::string& name : olderTransients(conn, table, "_old", generation)) {
            try {
                conn.execute(clickhouse::Query(fmt::format("DROP TABLE IF EXISTS {}", name)));
            } catch (const std::exception& e) {
                ZEL_WARN("Could not drop {}, left until the next rewrite of {}: {}", name, table, e.what());
            }
        }
    } catch (const std::exception& e) {
        ZEL_WARN("Could not list the replaced tables of {}, left until its next rewrite: {}", table, e.what());
    }
}

std::string deactivateSql(const std::string& name, const KQuery::KType& ktype) {
    // No version column is matched, so every row of that name and K type is deactivated.
    return fmt::format("ALTER TABLE factor_meta UPDATE is_active=0 where name='{}' and ktype='{}'",
                       escapeChString(name), escapeChString(ktype));
}

std::string deactivateVersionSql(const std::string& name, const KQuery::KType& ktype, const std::string& formulaText,
                                 const std::string& createAt, uint64_t updateAt) {
    // createAt goes in unescaped as an SQL expression. Both timestamps are compared as whole
    // seconds through toUInt64.
    return fmt::format(
        "ALTER TABLE factor_meta UPDATE is_active=0 where name='{}' and ktype='{}' and formula='{}' and "
        "toUInt64(create_at)={} and toUInt64(update_at)={}",
        escapeChString(name), escapeChString(ktype), escapeChString(formulaText), createAt, updateAt);
}

std::string insertDefinitionSql(const Factor& factor, const std::string& formulaText, const std::string& createAt,
                                int64_t startSeconds, const std::string& updateAt) {
    // is_active is always 1, and need_persist is 1 or 0 from needSaveValue. recover_type is the
    // enum's integer value. createAt and updateAt are inserted raw, so "now()" is evaluated by the
    // server.
    return fmt::format(
        "INSERT INTO factor_meta (name,ktype,brief,details,create_at,update_at,need_persist,recover_type,"
        "is_active, formula, start_date, block) VALUES ('{}', '{}', '{}', '{}', {}, {}, {}, {}, 1, '{}', {}, "
        "'{}')",
        escapeChString(factor.name()), escapeChString(factor.ktype()), escapeChString(factor.brief()),
        escapeChString(factor.details()), createAt, updateAt, factor.needSaveValue() ? 1 : 0, int(factor.recoverType()),
        escapeChString(formulaText), startSeconds, escapeChString(toArchiveText(factor.block())));
}

}  // namespace zel::factorstore
