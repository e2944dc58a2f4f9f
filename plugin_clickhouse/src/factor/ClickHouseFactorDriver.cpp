// The factor store's schema, table names, definitions (factor_meta) and sets (factor_set). Its
// value writes are in ClickHouseFactorDriverWrites.cpp, its value reads in
// ClickHouseFactorDriverReads.cpp.
#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"

#include <algorithm>
#include <locale>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseScales.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "plugin_clickhouse/src/factor/FactorStoreSupport.h"
#include "plugin_clickhouse/src/factor/ReservedWords.h"
#include "plugin_clickhouse/src/factor/WideTableClaim.h"
#include "utilities/AsciiCase.h"
#include "utilities/serialization/CheckedTextIArchive.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/imp/IPriceList.h"

namespace zel {

using namespace factorstore;
using chscale::fromUtcSeconds;
using chscale::utcSeconds;

namespace {

// No statement is empty between two ";": the script splitter would send it, and the server
// refuses an empty query.
const char* kSchemaScript =
    "CREATE TABLE IF NOT EXISTS factor_meta (name String, ktype LowCardinality(String), brief String, details "
    "String, create_at DateTime, update_at DateTime, need_persist UInt8, recover_type UInt8, is_active UInt8, "
    "formula String, start_date DateTime, block String) ENGINE = ReplacingMergeTree(update_at) PRIMARY KEY (name, "
    "ktype) ORDER BY (name, ktype);"
    "CREATE TABLE IF NOT EXISTS factor_set (name String, ktype LowCardinality(String), factor_name String, "
    "factor_seq UInt32, update_at DateTime) ENGINE = MergeTree PRIMARY KEY (name, ktype) ORDER BY (name, ktype)";

// Created only under its claim: a swap of another process between its two renames leaves no
// factor_day for a moment, and an empty one made then would take the values' place.
const char* kDayTable =
    "CREATE TABLE IF NOT EXISTS factor_day (market LowCardinality(String), code String, date DateTime) ENGINE = "
    "MergeTree PRIMARY KEY (market, code, date) ORDER BY (market, code, date) PARTITION BY market SETTINGS "
    "index_granularity = 2048";

// prepareWideTable fills this with a wide table's name and its partition: "market" for K types
// longer than a day, "(market, toYear(date))" for shorter ones. Only the three key columns are
// declared here; removeFactor drops a factor's column from such a table by its name.
const char* kWideTable =
    "CREATE TABLE IF NOT EXISTS {} (market LowCardinality(String), code String, date DateTime) ENGINE = MergeTree "
    "PRIMARY KEY (market, code, date) ORDER BY (market, code, date) PARTITION BY {} SETTINGS index_granularity = "
    "8192";

// Filled with the table's name and its PARTITION BY expression.
const char* kPriceListTable =
    "CREATE TABLE IF NOT exists {} (\n    market LowCardinality(String),\n    code String, date DateTime, value "
    "Float64 CODEC(Delta, LZ4)) \nENGINE =MergeTree \nPRIMARY KEY(market, code, date) \nORDER BY(market, code, date) "
    "\nPARTITION BY {}\nSETTINGS index_granularity = 8192;";

// Reads a Boost text archive whose single item is named "value" into value, overwriting what it
// held.
template <typename T>
void fromArchiveText(const std::string& text, T& value) {
    std::istringstream is(text);
    // The classic locale keeps the number format the archive parses independent of any global
    // locale set by the program.
    is.imbue(std::locale::classic());
    // The formula text comes from the database: read with the checks the library leaves out.
    CheckedTextIArchive ia(is);
    ia >> boost::serialization::make_nvp("value", value);
}

// The formula is read into an Indicator that already holds a fresh IndicatorImp. A parse failure
// propagates from here: getAllFactors and getFactorSet catch it per row, while getFactor hands it
// to chLogAnyFailure.
Indicator loadFormula(const std::string& text) {
    Indicator formula(std::make_shared<IndicatorImp>());
    fromArchiveText(text, formula);
    return formula;
}

// Starts from a default Block that the archive overwrites.
Block loadBlock(const std::string& text) {
    Block block;
    fromArchiveText(text, block);
    return block;
}

/// One factor_meta row as the readers select it; the columns from brief on start at first, and
/// with withActive an is_active column that no reader uses follows recover_type.
struct MetaRow {
    std::string name;
    std::string ktype;
    std::string brief;
    std::string details;
    // Seconds as selected through toUInt64 and turned back into a Datetime by fromUtcSeconds; the
    // same holds for updateAt and startDate.
    uint64_t createAt = 0;
    uint64_t updateAt = 0;
    bool needPersist = false;
    // Taken straight from the UInt8 column with a cast.
    KQuery::RecoverType recoverType = KQuery::NO_RECOVER;
    std::string formula;
    uint64_t startDate = 0;
    std::string block;
};

// "factor_{ktype}" of a K type the host knows.
bool isWideTableName(const std::string& table) {
    // Skips the first seven characters, the length of "factor_", and upper-cases the rest, so
    // "factor_day" gives "DAY". The name counts only if that is a valid K type and wideTableName
    // maps it back to exactly the same text. std::min keeps substr in range for names shorter than
    // seven characters.
    const std::string ktype = toAsciiUpper(table.substr(std::min<size_t>(table.size(), 7)));
    return KQuery::isValidKType(ktype) && wideTableName(ktype) == table;
}

// first is the column index of brief: 0 when the select starts at brief (getFactor), 2 when name
// and ktype come first. With first 2 and withActive, as in getFactorSet, recover_type sits at 7,
// is_active at 8 is passed over, and formula, start_date and block are at 9, 10 and 11.
MetaRow metaRow(const clickhouse::Block& b, size_t first, size_t i, bool withActive = false) {
    using namespace clickhouse;
    // The selects wrap each DateTime in toUInt64 so that it arrives as a UInt64 column here.
    auto text = [&](size_t k) { return std::string((*column<ColumnString>(b, k))[i]); };
    auto seconds = [&](size_t k) { return column<ColumnUInt64>(b, k)->At(i); };
    MetaRow row;
    // For any other first, name and ktype stay empty, and the caller supplies them.
    if (first == 2) {
        row.name = text(0);
        row.ktype = text(1);
    }
    row.brief = text(first);
    row.details = text(first + 1);
    row.createAt = seconds(first + 2);
    row.updateAt = seconds(first + 3);
    row.needPersist = column<ColumnUInt8>(b, first + 4)->At(i) != 0;
    row.recoverType = static_cast<KQuery::RecoverType>(column<ColumnUInt8>(b, first + 5)->At(i));
    // Six columns from brief reach formula, or seven when is_active lies between; for
    // getAllFactors (first 2, no is_active) formula is column 8.
    const size_t rest = first + (withActive ? 7 : 6);
    row.formula = text(rest);
    row.startDate = seconds(rest + 1);
    row.block = text(rest + 2);
    return row;
}

}  // namespace

// Caps the pool at 20 connections: 32 hardware threads give 20, 8 give 8.
size_t ClickHouseFactorDriver::poolSizeLimit(size_t hardwareThreads) {
    return std::min<size_t>(hardwareThreads, 20);
}

ClickHouseFactorDriver::ClickHouseFactorDriver()
    : ClickHouseFactorDriver(poolSizeLimit(std::thread::hardware_concurrency())) {}

ClickHouseFactorDriver::ClickHouseFactorDriver(size_t maxPoolSize) {
    // The factor store connects with the K-data driver's parameters, with "zel_data" as the
    // default database and the port read as an Int32.
    Parameter host = StockManager::instance().getKDataDriverParameter();
    m_connectParam = chConnectParam(host, {"zel_data", ChPortText::Int32});
    m_pool = std::make_unique<ResourcePool<ClickHouseConnect>>(m_connectParam, maxPoolSize, 100);
    ZEL_CHECK(m_pool, "Failed malloc ConnectPool!");
    // Schema creation and the repair pass below run inside chLogAnyFailure with exceptionText, so
    // the constructor itself does not throw for them.
    chLogAnyFailure(
        [&] {
            auto conn = m_pool->getWaitFor(0);
            // The script is split on ";" and sent one statement at a time, which is why
            // kSchemaScript must hold no empty statement.
            conn->executeScript(kSchemaScript);
            // Wide tables that a writer which stopped between its renames left as "{}_old_{n}" (or
            // "{}_old") only, and a missing factor_day: both are mended under the table's claim.
            std::set<std::string> names;
            // The third callback empties names, so a select that is retried does not gather its
            // rows twice.
            conn->select(
                "SELECT name FROM system.tables WHERE database = currentDatabase() AND substring(name, 1, 7) = "
                "'factor_'",
                [&](const clickhouse::Block& b) {
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        names.emplace(column<clickhouse::ColumnString>(b, 0)->At(i));
                    }
                },
                [&] { names.clear(); });
            std::set<std::string> mend;
            // A table is mended when some leftover name maps to it through replacedTableOf, the
            // table itself is absent, and it is a wide table of a known K type.
            for (const std::string& name : names) {
                const std::string table = replacedTableOf(name);
                if (!table.empty() && !names.count(table) && isWideTableName(table)) {
                    mend.insert(table);
                }
            }
            const std::string day = wideTableName(KQuery::DAY);
            // A missing factor_day is mended even when no leftover of it exists, because it is the
            // one wide table created here rather than in prepareWideTable.
            if (!names.count(day)) {
                mend.insert(day);
            }
            // The connection goes back to the pool before any claim is taken; each table below
            // gets its own connection while its claim is held.
            conn.reset();
            for (const std::string& table : mend) {
                // The claim object lives to the end of the iteration, so both the restore and the
                // create run under it.
                const WideTableClaim held = claim(table);
                auto c = m_pool->getWaitFor(0);
                // Restoring comes before creating: an empty factor_day made first would take the
                // place of the swapped-away values.
                restoreSwappedAway(*c, table);
                if (table == day) {
                    c->execute(clickhouse::Query(kDayTable));
                }
            }
        },
        exceptionText);
}

ClickHouseFactorDriver::~ClickHouseFactorDriver() = default;

// Accepts ASCII identifiers: a letter or underscore, then letters, digits or underscores, and no
// entry of g_reserved_words. For example, "_a1" passes, while "1a" and "" fail.
bool ClickHouseFactorDriver::isValidName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0])) {
        return false;
    }
    for (unsigned char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return g_reserved_words.find(name) == g_reserved_words.end();
}

bool ClickHouseFactorDriver::isSpecialIndicator(const Indicator& formula) {
    const auto& imp = formula.getImp();
    // A formula with no imp counts as special, as does one whose imp is an IPriceList.
    return !imp || std::dynamic_pointer_cast<IPriceList>(imp) != nullptr;
}

std::string ClickHouseFactorDriver::_getFactorTableName(const KQuery::KType& ktype) {
    ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
    const std::string name = wideTableName(ktype);
    // factor_day is returned without a claim or a CREATE, since the constructor is what creates
    // it.
    if (ktype == KQuery::DAY) {
        return name;
    }
    // The claim is held until the return, covering the restore and create inside prepareWideTable;
    // the pooled connection is released at the end of that expression.
    const WideTableClaim held = claim(name);
    return prepareWideTable(*m_pool->getWaitFor(0), ktype);
}

WideTableClaim ClickHouseFactorDriver::claim(const std::string& table) {
    return WideTableClaim(m_connectParam, table, m_claimTimes);
}

// Callers hold the table's claim. The restore runs first so that CREATE TABLE IF NOT EXISTS does
// not make an empty table in place of one that a writer's two renames left aside.
std::string ClickHouseFactorDriver::prepareWideTable(ClickHouseConnect& conn, const KQuery::KType& ktype) {
    ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
    const std::string name = wideTableName(ktype);
    restoreSwappedAway(conn, name);
    if (ktype == KQuery::DAY) {
        return name;
    }
    const int64_t seconds = KQuery::getKTypeInSeconds(ktype);
    const int64_t day = KQuery::getKTypeInSeconds(KQuery::DAY);
    // K types longer or shorter than a day get a table here; any K type exactly a day long is only
    // restored. For example, a 300-second K type is partitioned by (market, toYear(date)).
    if (seconds != day) {
        const char* partition = seconds > day ? "market" : "(market, toYear(date))";
        conn.execute(clickhouse::Query(fmt::format(fmt::runtime(kWideTable), name, partition)));
    }
    return name;
}

// found stays false when the query throws, so a failure reads as "no such column".
bool ClickHouseFactorDriver::_columnExists(const std::string& table, const std::string& column) {
    bool found = false;
    chLogAnyFailure(
        [&] {
            found = selectExists(*m_pool->getWaitFor(0),
                                 fmt::format("SELECT 1 FROM system.columns WHERE database='zel_data' AND table='{}' "
                                             "AND name='{}' LIMIT 1",
                                             escapeChString(table), escapeChString(column)));
        },
        exceptionText);
    return found;
}

// The name is upper-cased as stored. When no row matches, max yields no 1, so the result is false;
// a failed query also leaves it false.
bool ClickHouseFactorDriver::hasFactor(const std::string& name, const KQuery::KType& ktype) {
    bool result = false;
    chLogAnyFailure(
        [&] {
            // max, not anyLast: an inactive older version must not hide the active one.
            result = selectScalar<clickhouse::ColumnUInt8>(
                         *m_pool->getWaitFor(0),
                         fmt::format("SELECT max(is_active) FROM factor_meta WHERE name='{}' AND ktype='{}'",
                                     escapeChString(toAsciiUpper(name)), escapeChString(ktype))) == 1;
        },
        exceptionText);
    return result;
}

Factor ClickHouseFactorDriver::getFactor(const std::string& name, const KQuery::KType& ktype) {
    Factor result;
    chLogAnyFailure(
        [&] {
            const std::string upper = toAsciiUpper(name);
            std::string formula_str;
            std::string block_str;
            // Without GROUP BY the aggregate query gives a single row whose formula is empty when
            // no active row matches, and the check below then throws.
            m_pool->getWaitFor(0)->select(
                fmt::format("select anyLast(brief), anyLast(details), toUInt64(anyLast(create_at)), "
                            "toUInt64(anyLast(update_at)), anyLast(need_persist), anyLast(recover_type), "
                            "anyLast(formula), toUInt64(anyLast(start_date)), anyLast(block) from factor_meta where "
                            "name='{}' and ktype='{}' and is_active=1",
                            escapeChString(upper), escapeChString(ktype)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    // The row has no name or ktype columns, so first is 0; the name and ktype are
                    // set from the arguments after the select.
                    const MetaRow row = metaRow(b, 0, 0);
                    result.brief(row.brief);
                    result.details(row.details);
                    result.createAt(fromUtcSeconds(row.createAt));
                    result.updateAt(fromUtcSeconds(row.updateAt));
                    result.needSaveValue(row.needPersist);
                    result.recoverType(row.recoverType);
                    formula_str = row.formula;
                    const Datetime start = fromUtcSeconds(row.startDate);
                    // A null start date is read as Datetime::min.
                    result.startDate(start.isNull() ? Datetime::min() : start);
                    block_str = row.block;
                });
            // On failure, chLogAnyFailure receives the exception and the caller gets a default
            // Factor.
            ZEL_CHECK(!formula_str.empty(), "Can't find factor: {} {}", name, ktype);
            result.formula(loadFormula(formula_str));
            result.block(loadBlock(block_str));
            result.name(upper);
            result.ktype(ktype);
        },
        exceptionText);
    return result;
}

std::vector<Factor> ClickHouseFactorDriver::getAllFactors() {
    std::vector<Factor> result;
    std::vector<MetaRow> rows;
    chLogAnyFailure(
        [&] {
            // One row per (name, ktype) among active rows. The rows are only gathered in the
            // callback, and loading happens after the select, so a retry can clear them and start
            // over.
            m_pool->getWaitFor(0)->select(
                "select anyLast(name), CAST(anyLast(ktype) As String), anyLast(brief), anyLast(details), "
                "toUInt64(anyLast(create_at)), toUInt64(anyLast(update_at)), anyLast(need_persist), "
                "anyLast(recover_type), anyLast(formula), toUInt64(anyLast(start_date)), anyLast(block) from "
                "factor_meta where is_active=1 group by name, ktype",
                [&](const clickhouse::Block& b) {
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        rows.push_back(metaRow(b, 2, i));
                    }
                },
                [&] { rows.clear(); });
            for (const MetaRow& row : rows) {
                if (row.formula.empty()) {
                    ZEL_WARN("Empty formula for factor {}", row.name);
                    continue;
                }
                // A row whose texts do not load is skipped alone: the factors after it are read.
                try {
                    Indicator formula = loadFormula(row.formula);
                    // An empty block text gives a default Block instead of a parse.
                    Block block = row.block.empty() ? Block() : loadBlock(row.block);
                    Factor factor(row.name, formula, row.ktype, row.brief, row.details, row.needPersist,
                                  fromUtcSeconds(row.startDate), block, row.recoverType);
                    factor.createAt(fromUtcSeconds(row.createAt));
                    factor.updateAt(fromUtcSeconds(row.updateAt));
                    result.push_back(std::move(factor));
                } catch (const std::exception& e) {
                    ZEL_ERROR("getAllFactors skipped factor {} ({}): {}", row.name, row.ktype, e.what());
                }
            }
        },
        failedText("getAllFactors"));
    return result;
}

// The name and K type are checked and then lower-cased into the table name, so "MA5" with DAY
// becomes "factor_ma5_day_values".
std::string ClickHouseFactorDriver::priceListTableName(const std::string& name, const KQuery::KType& ktype) {
    // Both become part of the table's name.
    ZEL_CHECK(isValidName(name), "Invalid factor name: {}", name);
    ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
    return toAsciiLower(fmt::format("factor_{}_{}_values", name, ktype));
}

std::string ClickHouseFactorDriver::_getPriceListTableName(const std::string& name, const KQuery::KType& ktype) {
    const std::string table = priceListTableName(name, ktype);
    // K types longer than a day are partitioned by market alone; shorter or equal ones by market
    // and year.
    const bool longer = KQuery::getKTypeInSeconds(ktype) > KQuery::getKTypeInSeconds(KQuery::DAY);
    const char* partition = longer ? "market " : "(market, toYear(date))";
    // The table is created when absent, so callers can use the returned name at once.
    m_pool->getWaitFor(0)->execute(clickhouse::Query(fmt::format(fmt::runtime(kPriceListTable), table, partition)));
    return table;
}

// Members are read in factor_seq order, and each is loaded by its own query. On any failure the
// set is returned as far as it was filled, down to empty with only in_name and ktype.
FactorSet ClickHouseFactorDriver::getFactorSet(const std::string& in_name, const KQuery::KType& ktype) {
    FactorSet result(in_name, ktype, Block());
    chLogAnyFailure(
        [&] {
            // An empty name throws inside the guarded block, so the caller gets an empty set and
            // no exception.
            ZEL_CHECK(!in_name.empty(), "factor set name is empty!");
            std::vector<std::string> members;
            m_pool->getWaitFor(0)->select(
                fmt::format("SELECT factor_name FROM factor_set WHERE name='{}' AND ktype='{}' ORDER BY factor_seq ASC",
                            escapeChString(toAsciiUpper(in_name)), escapeChString(ktype)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    auto names = column<clickhouse::ColumnString>(b, 0);
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        members.emplace_back((*names)[i]);
                    }
                },
                [&] { members.clear(); });
            // A member with no factor_meta row, or whose texts fail to load, is left out with a
            // warning; the members after it are still added.
            for (const std::string& member : members) {
                // Kept aside until the select is over: a retried select delivers its row again.
                std::optional<Factor> factor;
                m_pool->getWaitFor(0)->select(
                    fmt::format("SELECT name, CAST(ktype AS String), anyLast(brief) AS brief, anyLast(details) AS "
                                "details, toUInt64(anyLast(create_at)) AS create_at, toUInt64(anyLast(update_at)) AS "
                                "update_at, anyLast(need_persist) AS need_persist, anyLast(recover_type) AS "
                                "recover_type, anyLast(is_active) AS is_active, anyLast(formula) AS formula, "
                                "toUInt64(anyLast(start_date)) AS start_date, anyLast(block) AS block\n"
                                "FROM factor_meta\n"
                                "WHERE name='{}' AND ktype='{}'\n"
                                "GROUP BY name, ktype",
                                escapeChString(member), escapeChString(ktype)),
                    [&](const clickhouse::Block& b) {
                        if (b.GetRowCount() == 0) {
                            return;
                        }
                        try {
                            // This select includes is_active, so withActive is needed to find
                            // formula, start_date and block at their real columns.
                            const MetaRow row = metaRow(b, 2, 0, true);
                            Factor f(row.name, loadFormula(row.formula), row.ktype, row.brief, row.details,
                                     row.needPersist, Datetime(), Block(), row.recoverType);
                            f.createAt(fromUtcSeconds(row.createAt));
                            f.updateAt(fromUtcSeconds(row.updateAt));
                            const Datetime start = fromUtcSeconds(row.startDate);
                            f.startDate(start.isNull() ? Datetime::min() : start);
                            if (!row.block.empty()) {
                                f.block(loadBlock(row.block));
                            }
                            factor = std::move(f);
                        } catch (const std::exception& e) {
                            ZEL_WARN("Failed to load factor {}: {}", member, e.what());
                        }
                    },
                    [&] { factor.reset(); });
                if (factor) {
                    result.add(*factor);
                }
            }
        },
        failedText("getFactorSet"));
    return result;
}

// First the distinct (name, ktype) pairs in name order, then one getFactorSet call per pair, each
// running one query per member.
std::vector<FactorSet> ClickHouseFactorDriver::getAllFactorSets() {
    std::vector<FactorSet> result;
    chLogAnyFailure(
        [&] {
            std::vector<std::pair<std::string, std::string>> sets;
            m_pool->getWaitFor(0)->select(
                "SELECT name, CAST(ktype AS String)\n"
                "FROM factor_set\n"
                "GROUP BY name, ktype\n"
                "ORDER BY name ASC, ktype ASC",
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    auto names = column<clickhouse::ColumnString>(b, 0);
                    auto ktypes = column<clickhouse::ColumnString>(b, 1);
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        sets.emplace_back((*names)[i], (*ktypes)[i]);
                    }
                },
                [&] { sets.clear(); });
            for (const auto& [name, ktype] : sets) {
                result.push_back(getFactorSet(name, ktype));
            }
        },
        failedText("getAllFactorSets"));
    return result;
}

void ClickHouseFactorDriver::saveFactorSet(const FactorSet& set) {
    // An empty set, or one without a name or ktype, writes nothing and deletes nothing.
    if (set.empty() || set.name().empty() || set.ktype().empty()) {
        return;
    }
    chLogAnyFailure(
        [&] {
            // The old rows of this set are deleted before the new ones are inserted, so saving
            // replaces the set instead of appending to it.
            m_pool->getWaitFor(0)->execute(
                clickhouse::Query(fmt::format("DELETE FROM factor_set WHERE name='{}' AND ktype='{}'",
                                              escapeChString(set.name()), escapeChString(set.ktype()))));
            auto name = std::make_shared<clickhouse::ColumnString>();
            auto ktype = std::make_shared<clickhouse::ColumnString>();
            auto factorName = std::make_shared<clickhouse::ColumnString>();
            auto factorSeq = std::make_shared<clickhouse::ColumnUInt32>();
            // Sequence numbers start at 0 in iteration order, which is the order that getFactorSet
            // rebuilds through ORDER BY factor_seq.
            uint32_t seq = 0;
            for (const Factor& factor : set) {
                name->Append(set.name());
                ktype->Append(set.ktype());
                factorName->Append(factor.name());
                factorSeq->Append(seq++);
            }
            clickhouse::Block block;
            block.AppendColumn("name", name);
            block.AppendColumn("ktype", ktype);
            block.AppendColumn("factor_name", factorName);
            block.AppendColumn("factor_seq", factorSeq);
            // update_at is not sent, so the server fills it with the column's default.
            m_pool->getWaitFor(0)->insert("factor_set", block);
        },
        exceptionText);
}

void ClickHouseFactorDriver::removeFactor(const std::string& name, const KQuery::KType& ktype) {
    chLogAnyFailure(
        [&] {
            const std::string upper = toAsciiUpper(name);
            // Deactivation is written before the K type and the name are checked, so it happens
            // even when no column is dropped below.
            m_pool->getWaitFor(0)->execute(clickhouse::Query(deactivateSql(upper, ktype)));
            ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
            // The column is dropped in place. A writer that took the claim over before the drop
            // may have copied the table with the column and swap it back in: so the claim is
            // looked at after the drop, and when it was lost the drop is done again once the
            // claim is this removal's again, after that writer's swap.
            for (;;) {
                // A new claim on every pass; a pass that ends with the claim still held is the
                // last one.
                WideTableClaim held = claim(wideTableName(ktype));
                {
                    auto conn = m_pool->getWaitFor(0);
                    const std::string table = prepareWideTable(*conn, ktype);
                    // The upper-cased name goes into the ALTER unquoted, so only a valid
                    // identifier is used. With any other name the removal ends after the
                    // deactivation.
                    if (!isValidName(upper)) {
                        return;
                    }
                    // The optional m_atStep hook is called with "drop" and the table just before
                    // the column is dropped.
                    if (m_atStep) {
                        m_atStep("drop", table);
                    }
                    conn->execute(
                        clickhouse::Query(fmt::format("ALTER TABLE {} DROP COLUMN IF EXISTS {};", table, upper)));
                }
                // The connection is already back in the pool here; the claim is checked only after
                // the drop has run.
                if (held.isHeld()) {
                    return;
                }
                ZEL_WARN(
                    "The removal of {} from {} lost the claim to another writer, whose rewrite may bring the column "
                    "back: it drops the column again once it holds the claim",
                    upper, wideTableName(ktype));
            }
        },
        exceptionText);
}

// The current rows of the factor are deactivated, and then a new definition is inserted with the
// formula re-serialized, "now()" and the start date in UTC seconds. Failures are logged through
// failedText.
void ClickHouseFactorDriver::_updateFactorBlock(const Factor& factor) {
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->execute(clickhouse::Query(deactivateSql(factor.name(), factor.ktype())));
            m_pool->getWaitFor(0)->execute(clickhouse::Query(
                insertDefinitionSql(factor, toArchiveText(factor.formula()), "now()", utcSeconds(factor.startDate()))));
            ZEL_INFO("Updated block for factor '{}' ({})", factor.name(), factor.ktype());
        },
        failedText("_updateFactorBlock"));
}

// The set name is upper-cased for the delete, and all rows of that set and K type are removed.
void ClickHouseFactorDriver::removeFactorSet(const std::string& name, const KQuery::KType& ktype) {
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->execute(
                clickhouse::Query(fmt::format("DELETE FROM factor_set WHERE name='{}' AND ktype='{}'",
                                              escapeChString(toAsciiUpper(name)), escapeChString(ktype))));
        },
        failedText("removeFactorSet"));
}

}  // namespace zel
