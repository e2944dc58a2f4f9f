/*
 * Imports K bars, time lines and transactions into the zel_data ClickHouse tables, and derives
 * longer K types from day and 5-minute bars. setConfig must run first: it builds the connection
 * pool, runs the schema script split on ';' and records which tables still key market and code
 * with FixedString columns. Each add call asks getLastDatetime for the stock's latest stored date
 * and keeps only newer records the 32-bit date column can hold. It converts them to stored units
 * through chscale and inserts them as column blocks. remove deletes a stock's rows from a date on
 * and, for day or 5-minute bars, rebuilds the derived tables through updateIndex. addMarket and
 * addStockType insert single base-information rows.
 */
#include "plugin_feedcol/src/ImportKDataToClickHouse.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clickhouse_native/columns.h"
#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseScales.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "plugin_feedcol/src/KDataSchema.h"
#include "utilities/AsciiCase.h"
#include "utilities/StockTypeIds.h"
#include "utilities/TextEscape.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel {

using ConnectPtr = ResourcePool<ClickHouseConnect>::ResourcePtr;

namespace {

// Bars go out in blocks of at most this many rows, so that years of minute bars are sent in
// bounded pieces.
constexpr size_t kInsertSliceRows = 50000;

// Widths of the key columns of tables created before market and code became String.
constexpr size_t kLegacyMarketWidth = 2;
constexpr size_t kLegacyCodeWidth = 6;

// timestampUTC counts microseconds; dividing by this gives the whole seconds the date columns
// hold.
constexpr uint64_t kMicrosPerSecond = 1000000;

// A base bar dated on or before this opens no period.
constexpr uint64_t kFirstPeriodEnd = 199012010000ULL;

/// One row of a K table, in stored units.
struct ChKLineRow {
    uint32_t date;  // UTC seconds
    // Prices, amount and volume hold the integers produced by the chscale stored-unit conversions,
    // not host doubles.
    uint32_t open;
    uint32_t high;
    uint32_t low;
    uint32_t close;
    uint64_t amount;
    uint64_t volume;
};

// The base-information database goes into SQL text as a name.
bool isValidDatabaseName(const std::string& db) {
    // The largest size_t as the length limit leaves only the identifier rule, with no width bound.
    return isValidChIdentifier(db, std::numeric_limits<size_t>::max());
}

// The importer's own checks of a stock key: the identifier rule, then, for a legacy table,
// the width of its fixed key columns.
void check_kdata_len(bool fixed, const std::string& market, const std::string& code) {
    // The identifier check allows up to 4 market and 16 code characters; a legacy table narrows
    // this to 2 and 6.
    ZEL_CHECK(isValidChIdentifier(market, 4), "market '{}' is not a valid identifier!",
              escapeControlBytes(market));
    ZEL_CHECK(isValidChIdentifier(code, 16), "code '{}' is not a valid identifier!", escapeControlBytes(code));
    if (fixed) {
        ZEL_CHECK(market.size() <= 2,
                  "market '{}' too long for legacy FixedString(2) zel_data table (max 2, got {}). Please migrate "
                  "zel_data tables from FixedString to String to support longer market/code.",
                  market, market.size());
        ZEL_CHECK(code.size() <= 6,
                  "code '{}' too long for legacy FixedString(6) zel_data table (max 6, got {}). Please migrate "
                  "zel_data tables from FixedString to String to support longer market/code.",
                  code, code.size());
    }
}

// Callers pass only records that isStorableDatetime accepted, so the seconds fit the 32-bit date
// field.
ChKLineRow toChKLineRow(const KRecord& r) {
    return {chscale::storedSeconds(r.datetime), chscale::storedPrice(r.open),  chscale::storedPrice(r.high),
            chscale::storedPrice(r.low),        chscale::storedPrice(r.close), chscale::storedAmount(r.amount),
            chscale::storedVolume(r.volume)};
}

// Market and code columns: String, or the legacy fixed widths.
struct KeyColumns {
    // market and code are the untyped views attached to the block; the constructor sets exactly
    // one pair of the typed pointers to match them.
    clickhouse::ColumnRef market;
    clickhouse::ColumnRef code;
    std::shared_ptr<clickhouse::ColumnString> marketString, codeString;
    std::shared_ptr<clickhouse::ColumnFixedString> marketFixed, codeFixed;

    explicit KeyColumns(bool fixed) {
        if (fixed) {
            marketFixed = std::make_shared<clickhouse::ColumnFixedString>(kLegacyMarketWidth);
            codeFixed = std::make_shared<clickhouse::ColumnFixedString>(kLegacyCodeWidth);
            market = marketFixed;
            code = codeFixed;
        } else {
            marketString = std::make_shared<clickhouse::ColumnString>();
            codeString = std::make_shared<clickhouse::ColumnString>();
            market = marketString;
            code = codeString;
        }
    }

    void reserve(size_t rows) {
        market->Reserve(rows);
        code->Reserve(rows);
    }

    // A fixed column refuses a value longer than its width.
    void append(const std::string& m, const std::string& c) {
        // marketFixed is set only in fixed mode, so it alone picks the branch for both columns.
        if (marketFixed) {
            marketFixed->Append(m);
            codeFixed->Append(c);
        } else {
            marketString->Append(m);
            codeString->Append(c);
        }
    }

    // Key columns go in first; insert_ch_krows and tickBlock append the remaining columns by name
    // after them.
    void attachTo(clickhouse::Block& block) const {
        block.AppendColumn("market", market);
        block.AppendColumn("code", code);
    }
};

// The condition that selects the stock's rows. A legacy fixed column keeps a shorter key padded
// with zero bytes, which a plain text never equals: the text is padded the same way. A key longer
// than the column cannot be stored there and is compared as it is, matching nothing.
std::string stock_condition(bool fixed, const std::string& market, const std::string& code) {
    // Example: in fixed mode, market "SH" gives market=toFixedString('SH', 2), while a 7-character
    // code gives code='...' unpadded and so matches no row.
    auto equals = [fixed](const char* column, const std::string& value, size_t width) {
        return fixed && value.size() <= width
                   ? fmt::format("{}=toFixedString('{}', {})", column, escapeChString(value), width)
                   : fmt::format("{}='{}'", column, escapeChString(value));
    };
    return equals("market", market, kLegacyMarketWidth) + " and " + equals("code", code, kLegacyCodeWidth);
}

// The latest stored date of the stock in seconds; false when no block carried it.
bool select_last_date(const ConnectPtr& conn, const std::string& table, bool fixed, const std::string& market,
                      const std::string& code, uint64_t& last) {
    // found stays false unless a block carried a UInt32 value in its first column.
    bool found = false;
    uint64_t value = 0;
    conn->select(
        fmt::format("select max(toUInt32(date)) from {} where {}", table, stock_condition(fixed, market, code)),
        [&](const clickhouse::Block& block) {
            // Only the first non-empty block is read; the max() query yields a single row.
            if (found || block.GetRowCount() == 0 || block.GetColumnCount() == 0) {
                return;
            }
            auto col = block[0]->As<clickhouse::ColumnUInt32>();
            if (col) {
                value = (*col)[0];
                found = true;
            }
        },
        [&] { found = false; });
    // last is left unchanged when nothing was found, so the caller's default stands.
    if (found) {
        last = value;
    }
    return found;
}

// Sends rows[first, end) as one block with the same market and code on every row. Callers slice
// with kInsertSliceRows and always pass first < end.
void insert_ch_krows(const ConnectPtr& conn, const std::string& table, const std::string& market,
                     const std::string& code, const std::vector<ChKLineRow>& rows, size_t first, size_t end,
                     bool fixed) {
    const size_t n = end - first;
    KeyColumns keys(fixed);
    keys.reserve(n);
    auto date = std::make_shared<clickhouse::ColumnDateTime>();
    auto open = std::make_shared<clickhouse::ColumnUInt32>(), high = std::make_shared<clickhouse::ColumnUInt32>(),
         low = std::make_shared<clickhouse::ColumnUInt32>(), close = std::make_shared<clickhouse::ColumnUInt32>();
    auto amount = std::make_shared<clickhouse::ColumnUInt64>(), volume = std::make_shared<clickhouse::ColumnUInt64>();
    date->Reserve(n);
    for (auto* c : {open.get(), high.get(), low.get(), close.get()}) {
        c->Reserve(n);
    }
    amount->Reserve(n);
    volume->Reserve(n);
    for (size_t i = first; i < end; i++) {
        const ChKLineRow& r = rows[i];
        keys.append(market, code);
        // AppendRaw stores the seconds value as it is, with no conversion.
        date->AppendRaw(r.date);
        open->Append(r.open);
        high->Append(r.high);
        low->Append(r.low);
        close->Append(r.close);
        amount->Append(r.amount);
        volume->Append(r.volume);
    }
    clickhouse::Block block;
    keys.attachTo(block);
    block.AppendColumn("date", date);
    block.AppendColumn("open", open);
    block.AppendColumn("high", high);
    block.AppendColumn("low", low);
    block.AppendColumn("close", close);
    block.AppendColumn("amount", amount);
    block.AppendColumn("volume", volume);
    // The block's column names must match the table's columns; the key columns come first from
    // attachTo.
    conn->insert(table, block);
}

// The stock's bars in ascending date order; condition, when not empty, is ANDed to the key.
void select_ch_krows(const ConnectPtr& conn, const std::string& table, bool fixed, const std::string& market,
                     const std::string& code, const std::string& condition, std::vector<ChKLineRow>& out) {
    const std::string key = stock_condition(fixed, market, code);
    const std::string sql =
        condition.empty()
            ? fmt::format(
                  "select toUInt32(date), open, high, low, close, amount, volume from {} where {} order by date asc",
                  table, key)
            : fmt::format(
                  "select toUInt32(date), open, high, low, close, amount, volume from {} where {} and {} order by "
                  "date asc",
                  table, key, condition);
    // Rows already in out before this call survive a retry; only the rows this select added are
    // dropped.
    const size_t keep = out.size();
    conn->select(
        sql,
        [&](const clickhouse::Block& block) {
            const size_t rows = block.GetRowCount();
            if (rows == 0) {
                return;
            }
            auto date = block[0]->As<clickhouse::ColumnUInt32>();
            auto open = block[1]->As<clickhouse::ColumnUInt32>();
            auto high = block[2]->As<clickhouse::ColumnUInt32>();
            auto low = block[3]->As<clickhouse::ColumnUInt32>();
            auto close = block[4]->As<clickhouse::ColumnUInt32>();
            auto amount = block[5]->As<clickhouse::ColumnUInt64>();
            auto volume = block[6]->As<clickhouse::ColumnUInt64>();
            // The query casts date to UInt32 and reads the stored integer columns, so every cast
            // must succeed.
            ZEL_ASSERT(date && open && high && low && close && amount && volume);
            // out grows block by block, in the ascending date order the query asks for.
            out.reserve(out.size() + rows);
            for (size_t i = 0; i < rows; i++) {
                out.push_back({(*date)[i], (*open)[i], (*high)[i], (*low)[i], (*close)[i], (*amount)[i], (*volume)[i]});
            }
        },
        // A retried select hands every block again: no base bar may be counted twice.
        [&] { out.resize(keep); });
}

// A lookup row: the first bucket whose upTo is not below a bar's hhmm gives the period, and start
// and end are added to the bar's day.
struct Bucket {
    uint32_t upTo;  // hhmm, inclusive
    uint32_t start;
    uint32_t end;
};

// Each importer keeps its own copy of the period rule; this one dates a bar at its period's
// end. The first bucket of a K type also takes every earlier time, the last every later one.
constexpr Bucket kMin15Buckets[] = {
    {945, 931, 945},    {1000, 946, 1000},  {1015, 1001, 1015}, {1030, 1016, 1030},
    {1045, 1031, 1045}, {1100, 1046, 1100}, {1115, 1101, 1115}, {1130, 1116, 1130},
    {1315, 1301, 1315}, {1330, 1316, 1330}, {1345, 1331, 1345}, {1400, 1346, 1400},
    {1415, 1401, 1415}, {1430, 1416, 1430}, {1445, 1431, 1445}, {9999, 1446, 1500},
};
constexpr Bucket kMin30Buckets[] = {
    {1000, 931, 1000},  {1030, 1001, 1030}, {1100, 1031, 1100}, {1130, 1101, 1130},
    {1330, 1301, 1330}, {1400, 1331, 1400}, {1430, 1401, 1430}, {9999, 1431, 1500},
};
constexpr Bucket kMin60Buckets[] = {
    {1030, 931, 1030},
    {1130, 1031, 1130},
    {1400, 1301, 1400},
    {9999, 1401, 1500},
};
constexpr Bucket kHour2Buckets[] = {
    {1130, 931, 1130},
    {9999, 1301, 1500},
};

// Example: number 202001021037 with kMin15Buckets gives t=1037 and day=202001020000. The first
// bucket with upTo>=1037 is {1045,1031,1045}, so the period runs from 10:31 to 10:45. A bar at
// 09:00 falls in the first bucket.
template <size_t N>
std::pair<Datetime, Datetime> intradayPeriod(uint64_t number, const Bucket (&buckets)[N]) {
    const uint64_t t = number % 10000;
    const uint64_t day = number / 10000 * 10000;
    for (const Bucket& b : buckets) {
        if (b.upTo >= t) {
            return {Datetime(day + b.start), Datetime(day + b.end)};
        }
    }
    // Reached only if no upTo covers t; each table here ends with 9999, above any hhmm.
    return {Datetime(day + buckets[N - 1].start), Datetime(day + buckets[N - 1].end)};
}

// Start and end of the derived K type's period that holds the date-time number (YYYYMMDDhhmm).
std::pair<Datetime, Datetime> get_new_date(uint64_t number, const KQuery::KType& ktype) {
    if (ktype == KQuery::WEEK) {
        Datetime start = Datetime(number).startOfWeek();
        // The week's end is its start plus TimeDelta(4), and that end is the date the derived bar
        // carries.
        return {start, start + TimeDelta(4)};
    }
    if (ktype == KQuery::MONTH) {
        Datetime d(number);
        return {d.startOfMonth(), d.endOfMonth()};
    }
    if (ktype == KQuery::QUARTER) {
        Datetime d(number);
        return {d.startOfQuarter(), d.endOfQuarter()};
    }
    if (ktype == KQuery::HALFYEAR) {
        Datetime d(number);
        return {d.startOfHalfyear(), d.endOfHalfyear()};
    }
    if (ktype == KQuery::YEAR) {
        Datetime d(number);
        return {d.startOfYear(), d.endOfYear()};
    }
    if (ktype == KQuery::MIN15) {
        return intradayPeriod(number, kMin15Buckets);
    }
    if (ktype == KQuery::MIN30) {
        return intradayPeriod(number, kMin30Buckets);
    }
    if (ktype == KQuery::MIN60) {
        return intradayPeriod(number, kMin60Buckets);
    }
    if (ktype == KQuery::HOUR2) {
        return intradayPeriod(number, kHour2Buckets);
    }
    // derivedKTypes lists only types handled above, so updateIndex does not reach this; the pair
    // of null date-times follows the error.
    ZEL_ERROR("Can't know KQuery::KType! {}", ktype);
    return {Datetime(), Datetime()};
}

// Combines rows[first, end) into one bar dated periodEnd: the open of the first row, the close of
// the last, highs and lows over all rows, and sums of amount and volume. It requires first < end
// and rows in date order.
ChKLineRow aggregate(const std::vector<ChKLineRow>& rows, size_t first, size_t end, const Datetime& periodEnd) {
    ChKLineRow out{chscale::storedSeconds(periodEnd),
                   rows[first].open,
                   rows[first].high,
                   rows[first].low,
                   rows[end - 1].close,
                   0,
                   0};
    for (size_t i = first; i < end; i++) {
        out.high = std::max(out.high, rows[i].high);
        out.low = std::min(out.low, rows[i].low);
        out.amount += rows[i].amount;
        out.volume += rows[i].volume;
    }
    return out;
}

}  // namespace

ImportKDataToClickHouse::ImportKDataToClickHouse() = default;

ImportKDataToClickHouse::~ImportKDataToClickHouse() = default;

std::string ImportKDataToClickHouse::info() const {
    return R"({{"name":"feedcol","version": 1.0,"description":"","author":"zelmar"}})";
}

// Returns true even when creating the schema or reading the column types fails; such failures are
// only logged.
bool ImportKDataToClickHouse::setConfig(const std::string& host, int port, const std::string& usr,
                                        const std::string& pwd, const std::string& baseinfo_db) {
    m_baseinfo_db = baseinfo_db;

    // No default database: every statement names zel_data or the base-information database.
    Parameter param;
    param.set<std::string>("host", host);
    param.set<int>("port", port);
    param.set<std::string>("usr", usr);
    param.set<std::string>("pwd", pwd);
    // An empty db leaves the connection without a default database, as the comment above requires.
    param.set<std::string>("db", "");

    // The old pool goes only once the new one is in place.
    auto pool = std::make_unique<ResourcePool<ClickHouseConnect>>(param, 20, 20);
    m_pool.swap(pool);
    pool.reset();
    ZEL_CHECK(m_pool, "pool is null!");

    try {
        auto conn = m_pool->getWaitFor(0);

        // Sent untrimmed: each part keeps the line break it starts with.
        for (size_t begin = 0; begin < g_create_sql.size();) {
            size_t end = g_create_sql.find(';', begin);
            if (end == std::string::npos) {
                end = g_create_sql.size();
            }
            if (end > begin) {
                conn->execute(clickhouse::Query(g_create_sql.substr(begin, end - begin)));
            }
            begin = end + 1;
        }

        // Cleared first so that tables from an earlier configuration do not stay marked as legacy.
        m_fixed_string_tables.clear();
        conn->select(
            "select table, toString(type) from system.columns where database='zel_data' and name='market'",
            [this](const clickhouse::Block& block) {
                if (block.GetRowCount() == 0) {
                    return;
                }
                auto table = block[0]->As<clickhouse::ColumnString>();
                auto type = block[1]->As<clickhouse::ColumnString>();
                ZEL_ASSERT(table && type);
                for (size_t i = 0; i < block.GetRowCount(); i++) {
                    // Keyed by the bare table name, as isFixedStringTable looks it up; any type
                    // text containing FixedString marks the table legacy.
                    m_fixed_string_tables[std::string((*table)[i])] =
                        (*type)[i].find("FixedString") != std::string_view::npos;
                }
            },
            [this] { m_fixed_string_tables.clear(); });

        // Counts the tables marked legacy, only to choose which of the two log lines to write.
        const size_t fixed = static_cast<size_t>(std::count_if(
            m_fixed_string_tables.begin(), m_fixed_string_tables.end(), [](const auto& e) { return e.second; }));
        if (fixed > 0) {
            ZEL_WARN(
                "检测到 {}/{} 张 zel_data 表 market/code 仍为旧库 FixedString 结构：这些表可正常导入，但受物理宽度限制 "
                "market<=2 / code<=6；如需 market<=4 / code<=16，请将其由 FixedString 迁移为 String（新建 String 表 -> "
                "INSERT SELECT 旧数据 -> RENAME）。",
                fixed, m_fixed_string_tables.size());
        } else {
            ZEL_INFO("zel_data 全部 {} 张表 market/code 为 String 结构：按 market<=4 / code<=16 导入。",
                     m_fixed_string_tables.size());
        }
    } catch (const std::exception& e) {
        ZEL_ERROR("init clickhouse error: {}", e.what());
    } catch (...) {
        ZEL_ERROR("init clickhouse error! Unknown exception!");
    }
    return true;
}

// TIMELINE and TRANS have fixed names; any other type's name must pass the identifier check, and
// the whole text is lowered into zel_data.<name>_k.
std::string ImportKDataToClickHouse::getTableName(const KQuery::KType& ktype) {
    if (ktype == KQuery::TIMELINE) {
        return "zel_data.timeline";
    }
    if (ktype == KQuery::TRANS) {
        return "zel_data.transdata";
    }
    const std::string name = KQuery::getKTypeName(ktype);
    ZEL_CHECK(isValidChIdentifier(name, name.size()), "Invalid ktype: {}", escapeControlBytes(ktype));
    return toAsciiLower(fmt::format("zel_data.{}_k", name));
}

// Strips the database prefix, so zel_data.day_k is looked up as day_k. A table setConfig did not
// see counts as String-keyed.
bool ImportKDataToClickHouse::isFixedStringTable(const std::string& table) const {
    const size_t dot = table.find('.');
    auto it = m_fixed_string_tables.find(dot == std::string::npos ? table : table.substr(dot + 1));
    return it != m_fixed_string_tables.end() && it->second;
}

// Returns a null Datetime when no block carried the maximum or when the query failed; callers then
// keep every dated record.
Datetime ImportKDataToClickHouse::getLastDatetime(const std::string& market, const std::string& code,
                                                  const KQuery::KType& ktype) {
    checkChStockKeys(market, code);
    Datetime result;
    try {
        // The market is upper-cased here and in every add, remove and update, so lookups and
        // inserts agree on its case.
        const std::string m = toAsciiUpper(market);
        // The connection goes back to the pool when the try block ends, before the caller takes
        // its own.
        auto conn = m_pool->getWaitFor(0);
        const std::string table = getTableName(ktype);
        uint64_t seconds = 0;
        if (select_last_date(conn, table, isFixedStringTable(table), m, code, seconds)) {
            result = chscale::hostDatetime(static_cast<uint32_t>(seconds));
        }
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed get last datetime {}{} {}! {}", market, code, ktype, e.what());
        result = Datetime();
    } catch (...) {
        ZEL_ERROR("Failed get last datetime {}{} {}! Unknown error!", market, code, ktype);
        result = Datetime();
    }
    return result;
}

namespace {

// Whether a record is newer than what is stored; a null last date-time keeps every dated one.
bool isNewer(const Datetime& d, const Datetime& last) {
    // Example: with last at 2020-01-02, records dated 2020-01-01 and 2020-01-02 are dropped and
    // one dated 2020-01-03 is kept.
    return !d.isNull() && (last.isNull() || d > last);
}

// The date columns hold UTC seconds in 32 bits. A date-time outside them would be stored cut
// to another one, and the host's maximum (9999-12-31) or a cut far future date then stops every
// later record of the stock; the null date-time dates nothing.
bool isStorableDatetime(const Datetime& d) {
    if (d.isNull()) {
        return false;
    }
    const int64_t us = d.timestampUTC();
    // Example: 2106-02-07 06:28:15 UTC is 4294967295 seconds, the largest value kept.
    return us >= 0 && static_cast<uint64_t>(us) / kMicrosPerSecond <= std::numeric_limits<uint32_t>::max();
}

// Refused records are counted per call and reported in one line.
void logRefused(size_t refused, const std::string& market, const std::string& code, const KQuery::KType& ktype) {
    if (refused > 0) {
        ZEL_ERROR(
            "Refused {} records of {}{} {}: a null date-time, the host's maximum, or a date before 1970-01-01 or "
            "after 2106-02-07 06:28:15 UTC, which the date column cannot hold!",
            refused, market, code, ktype);
    }
}

}  // namespace

void ImportKDataToClickHouse::addKRecordList(const std::string& market, const std::string& code,
                                             const KRecordList& records, const KQuery::KType& ktype) {
    // An empty list returns before any table lookup or key check.
    if (records.empty()) {
        return;
    }
    const std::string table = getTableName(ktype);
    // fixed comes from the column types setConfig read, so a legacy table gets padded key columns.
    const bool fixed = isFixedStringTable(table);
    check_kdata_len(fixed, market, code);
    try {
        const std::string m = toAsciiUpper(market);
        // The call's own connection is taken only once getLastDatetime has given its one back:
        // a call that held one while waiting for a second would deadlock a full pool.
        const Datetime last = getLastDatetime(m, code, ktype);
        std::vector<ChKLineRow> rows;
        rows.reserve(records.size());
        size_t refused = 0;
        // A refused record is only counted, whether or not it would be newer; the accepted records
        // keep their input order.
        for (const KRecord& r : records) {
            if (!isStorableDatetime(r.datetime)) {
                refused++;
            } else if (isNewer(r.datetime, last)) {
                rows.push_back(toChKLineRow(r));
            }
        }
        logRefused(refused, market, code, ktype);
        if (rows.empty()) {
            return;
        }
        // One connection serves every slice of this call.
        auto conn = m_pool->getWaitFor(0);
        // Example: 120000 rows go out as blocks of 50000, 50000 and 20000.
        for (size_t first = 0; first < rows.size(); first += kInsertSliceRows) {
            insert_ch_krows(conn, table, m, code, rows, first, std::min(first + kInsertSliceRows, rows.size()), fixed);
        }
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed add krecords {}{} {}! {}", market, code, ktype, e.what());
    } catch (...) {
        ZEL_ERROR("Failed add krecords {}{} {}! Unknown error!", market, code, ktype);
    }
}

namespace {

// One insert block of the records newer than last: time lines, or transactions with their
// direction. No rows when nothing is newer. Records the date column cannot hold are counted in
// refused and left out.
template <typename Record>
clickhouse::Block tickBlock(const std::vector<Record>& records, const Datetime& last, bool fixed,
                            const std::string& market, const std::string& code, size_t& refused) {
    // The direction column is built for both record kinds but filled and attached only for
    // TransRecord.
    KeyColumns keys(fixed);
    auto date = std::make_shared<clickhouse::ColumnDateTime>();
    auto price = std::make_shared<clickhouse::ColumnUInt32>();
    auto vol = std::make_shared<clickhouse::ColumnUInt32>();
    auto direction = std::make_shared<clickhouse::ColumnUInt8>();
    for (const Record& r : records) {
        if (!isStorableDatetime(r.datetime)) {
            refused++;
        } else if (isNewer(r.datetime, last)) {
            keys.append(market, code);
            date->AppendRaw(chscale::storedSeconds(r.datetime));
            price->Append(chscale::storedPrice(r.price));
            vol->Append(chscale::storedTickVolume(r.volume));
            if constexpr (std::is_same_v<Record, TransRecord>) {
                // Only the low byte of the direction goes into the UInt8 column.
                direction->Append(static_cast<uint8_t>(r.direction & 0xff));
            }
        }
    }
    clickhouse::Block block;
    keys.attachTo(block);
    block.AppendColumn("date", date);
    block.AppendColumn("price", price);
    block.AppendColumn("vol", vol);
    if constexpr (std::is_same_v<Record, TransRecord>) {
        block.AppendColumn("buyorsell", direction);
    }
    return block;
}

}  // namespace

void ImportKDataToClickHouse::addTimeLineList(const std::string& market, const std::string& code,
                                              const TimeLineList& records) {
    if (records.empty()) {
        return;
    }
    const std::string table = getTableName(KQuery::TIMELINE);
    const bool fixed = isFixedStringTable(table);
    check_kdata_len(fixed, market, code);
    try {
        const std::string m = toAsciiUpper(market);
        size_t refused = 0;
        const clickhouse::Block block =
            tickBlock(records, getLastDatetime(m, code, KQuery::TIMELINE), fixed, m, code, refused);
        logRefused(refused, market, code, KQuery::TIMELINE);
        if (block.GetRowCount() > 0) {
            // The connection is held only for this one statement.
            m_pool->getWaitFor(0)->insert(table, block);
        }
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed add timeline {}{}! {}", market, code, e.what());
    } catch (...) {
        ZEL_ERROR("Failed add timeline {}{}! Unknown error!", market, code);
    }
}

void ImportKDataToClickHouse::addTransList(const std::string& market, const std::string& code,
                                           const TransList& records) {
    if (records.empty()) {
        return;
    }
    const std::string table = getTableName(KQuery::TRANS);
    const bool fixed = isFixedStringTable(table);
    check_kdata_len(fixed, market, code);
    try {
        const std::string m = toAsciiUpper(market);
        size_t refused = 0;
        const clickhouse::Block block =
            tickBlock(records, getLastDatetime(m, code, KQuery::TRANS), fixed, m, code, refused);
        logRefused(refused, market, code, KQuery::TRANS);
        if (block.GetRowCount() > 0) {
            m_pool->getWaitFor(0)->insert(table, block);
        }
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed add trans {}{}! {}", market, code, e.what());
    } catch (...) {
        ZEL_ERROR("Failed add trans {}{}! Unknown error!", market, code);
    }
}

namespace {

// The derived tables rebuilt from a base type. Any other base gets the empty list, which makes
// updateIndex refuse it and remove skip the rebuild.
const std::vector<KQuery::KType>& derivedKTypes(const KQuery::KType& base) {
    static const std::vector<KQuery::KType> kFromDay{KQuery::WEEK, KQuery::MONTH, KQuery::QUARTER, KQuery::HALFYEAR,
                                                     KQuery::YEAR};
    static const std::vector<KQuery::KType> kFromMin5{KQuery::MIN15, KQuery::MIN30, KQuery::MIN60, KQuery::HOUR2};
    static const std::vector<KQuery::KType> kNone;
    if (base == KQuery::DAY) {
        return kFromDay;
    }
    if (base == KQuery::MIN5) {
        return kFromMin5;
    }
    return kNone;
}

}  // namespace

// Deletes the stock's rows dated at or after datetime from the base table and from each derived
// table, then rebuilds the derived bars from the base bars that remain.
void ImportKDataToClickHouse::remove(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                                     Datetime datetime) {
    checkChStockKeys(market, code);
    try {
        const std::string m = toAsciiUpper(market);
        auto conn = m_pool->getWaitFor(0);
        // A date-time before 1970 would wrap as unsigned and delete nothing; it bounds every
        // row of the stock instead. A null date-time stays beyond every row.
        // Not cut to 32 bits like a stored date: the bound of a null date-time must stay above
        // every row.
        const int64_t us = datetime.timestampUTC();
        // Example: 2020-01-01 00:00 UTC gives the bound 1577836800, and every row from that second
        // on is deleted.
        const uint64_t bound = us < 0 ? 0 : static_cast<uint64_t>(us) / kMicrosPerSecond;
        auto erase = [&](const KQuery::KType& kt) {
            const std::string table = getTableName(kt);
            conn->execute(clickhouse::Query(fmt::format("delete from {} where {} and date>={}", table,
                                                        stock_condition(isFixedStringTable(table), m, code), bound)));
        };
        erase(ktype);
        const auto& derived = derivedKTypes(ktype);
        for (const auto& kt : derived) {
            erase(kt);
        }
        if (!derived.empty()) {
            // updateIndex takes a connection of its own; holding this one meanwhile would
            // deadlock a full pool.
            conn.reset();
            updateIndex(m, code, ktype);
        }
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed remove data! {}", e.what());
    } catch (...) {
        ZEL_ERROR("Failed remove data! Unknown error!");
    }
}

// Rebuilds each derived table of a day or 5-minute base from the stored base bars. For each
// derived type it reads the base bars from the last derived period on, groups them into periods
// through get_new_date, aggregates each group and inserts the new bars.
void ImportKDataToClickHouse::updateIndex(const std::string& market, const std::string& code,
                                          const KQuery::KType& ktype) {
    checkChStockKeys(market, code);
    const auto& derived = derivedKTypes(ktype);
    if (derived.empty()) {
        ZEL_ERROR("Can't support ktype! {}", ktype);
        return;
    }
    try {
        const std::string m = toAsciiUpper(market);
        auto conn = m_pool->getWaitFor(0);
        const std::string baseTable = getTableName(ktype);
        std::vector<ChKLineRow> base;
        std::vector<ChKLineRow> out;
        for (const auto& dk : derived) {
            const std::string table = getTableName(dk);
            const bool fixed = isFixedStringTable(table);

            // Resume at the period of the last derived bar: it is read again, recognised by
            // its end and not written twice.
            Datetime last;
            std::string condition;
            uint64_t lastSeconds = 0;
            // A zero maximum is treated as no derived bar yet, so the whole base table is read.
            if (select_last_date(conn, table, fixed, m, code, lastSeconds) && lastSeconds != 0) {
                last = chscale::hostDatetime(static_cast<uint32_t>(lastSeconds));
                // Example: if the last MONTH bar is dated at the end of January 2020, base bars
                // are read again from January's start. The January bar is rebuilt but not written,
                // because its end equals last.
                condition = fmt::format("date>={}", chscale::storedSeconds(get_new_date(last.number(), dk).first));
            }

            base.clear();
            // Base bars arrive in ascending date order, which the grouping below relies on.
            select_ch_krows(conn, baseTable, isFixedStringTable(baseTable), m, code, condition, base);

            out.clear();
            Datetime end(kFirstPeriodEnd);
            for (size_t i = 0; i < base.size();) {
                const Datetime d = chscale::hostDatetime(base[i].date);
                // A bar inside the period just closed, or on or before kFirstPeriodEnd, opens
                // nothing.
                if (d <= end) {
                    i++;
                    continue;
                }
                end = get_new_date(d.number(), dk).second;
                // A bar stamped before its bucket's start (before 09:31, or 11:31 to 13:00)
                // belongs to that bucket: collect while not after the end.
                size_t j = i;
                while (j < base.size() && chscale::hostDatetime(base[j].date) <= end) {
                    j++;
                }
                // end != last keeps the already stored period from being written twice. j == i
                // happens when a bar lies after its own period's end.
                if (j > i && end != last) {
                    out.push_back(aggregate(base, i, j, end));
                }
                // i advances by at least one, so a bar that its period does not hold is skipped
                // rather than looped on.
                i = std::max(j, i + 1);
            }

            // Each derived table is written with its own key width, which may differ from the base
            // table's.
            for (size_t first = 0; first < out.size(); first += kInsertSliceRows) {
                insert_ch_krows(conn, table, m, code, out, first, std::min(first + kInsertSliceRows, out.size()),
                                fixed);
            }
        }
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed update index {}{} {}! {}", market, code, ktype, e.what());
    } catch (...) {
        ZEL_ERROR("Failed update index {}{} {}! Unknown error!", market, code, ktype);
    }
}

// Returns true when the market was already present or was inserted, and false for an unset
// database, an invalid market or a failure.
bool ImportKDataToClickHouse::addMarket(const std::string& market, const std::string& name,
                                        const std::string& description, const std::string& code, uint64_t openTime1,
                                        uint64_t closeTime1, uint64_t openTime2, uint64_t closeTime2) {
    if (!isValidDatabaseName(m_baseinfo_db)) {
        ZEL_ERROR("baseinfo_db not configured! Please pass it via setConfig.");
        return false;
    }
    if (!isValidChIdentifier(market, 4)) {
        ZEL_ERROR("market '{}' is not a valid identifier!", market);
        return false;
    }
    const std::string m = toAsciiUpper(market);
    try {
        const std::string table = fmt::format("{}.market", m_baseinfo_db);
        auto conn = m_pool->getWaitFor(0);
        // The count is taken on the upper-cased market, the same text the insert stores.
        const std::string sql = fmt::format("select count() from {} where market='{}'", table, escapeChString(m));
        if (selectCount(*conn, sql) != 0) {
            ZEL_INFO("Market {} already exists, skip.", m);
            return true;
        }

        auto text = [](const std::string& value) {
            auto c = std::make_shared<clickhouse::ColumnString>();
            c->Append(value);
            return c;
        };
        auto int32 = [](uint64_t value) {
            auto c = std::make_shared<clickhouse::ColumnInt32>();
            // Each time argument is cut to Int32, the type the column takes.
            c->Append(static_cast<int32_t>(value));
            return c;
        };
        clickhouse::Block block;
        block.AppendColumn("market", text(m));
        block.AppendColumn("name", text(name));
        block.AppendColumn("description", text(description));
        block.AppendColumn("code", text(code));
        block.AppendColumn("lastDate", int32(19901219));
        block.AppendColumn("openTime1", int32(openTime1));
        block.AppendColumn("closeTime1", int32(closeTime1));
        block.AppendColumn("openTime2", int32(openTime2));
        block.AppendColumn("closeTime2", int32(closeTime2));
        conn->insert(table, block);
        ZEL_INFO("Added market {} (index_code={}). Please restart zelmar_init().", m, code);
        return true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed to add market {}! {}", m, e.what());
    } catch (...) {
        ZEL_ERROR("Failed to add market {}! Unknown error!", m);
    }
    return false;
}

// Returns true when the type was already present or was inserted, and false for a refused id, an
// unset database or a failure.
bool ImportKDataToClickHouse::addStockType(uint32_t type, const std::string& description, uint32_t precision,
                                           double tick, double tickValue, double minTradeNumber,
                                           double maxTradeNumber) {
    if (!checkNewStockTypeId(type)) {
        return false;
    }
    if (!isValidDatabaseName(m_baseinfo_db)) {
        ZEL_ERROR("baseinfo_db not configured! Please pass it via setConfig.");
        return false;
    }
    try {
        const std::string table = fmt::format("{}.stocktypeinfo", m_baseinfo_db);
        auto conn = m_pool->getWaitFor(0);
        // The column is Int32: a type above 2^31-1 is stored negative, and the existence test
        // must look for the stored value or it never finds the row it inserted.
        const int32_t stored = static_cast<int32_t>(type);
        if (selectCount(*conn, fmt::format("select count() from {} where type={}", table, stored)) != 0) {
            ZEL_INFO("StockType {} already exists, skip.", type);
            return true;
        }

        auto int32 = [](int32_t value) {
            auto c = std::make_shared<clickhouse::ColumnInt32>();
            c->Append(value);
            return c;
        };
        auto float64 = [](double value) {
            auto c = std::make_shared<clickhouse::ColumnFloat64>();
            c->Append(value);
            return c;
        };
        auto desc = std::make_shared<clickhouse::ColumnString>();
        desc->Append(description);
        clickhouse::Block block;
        block.AppendColumn("type", int32(stored));
        // precision is cut to Int32 in the same way as the type.
        block.AppendColumn("precision", int32(static_cast<int32_t>(precision)));
        block.AppendColumn("tickValue", float64(tickValue));
        block.AppendColumn("tick", float64(tick));
        block.AppendColumn("minTradeNumber", float64(minTradeNumber));
        block.AppendColumn("maxTradeNumber", float64(maxTradeNumber));
        block.AppendColumn("description", desc);
        conn->insert(table, block);
        ZEL_INFO("Added stocktype type={} ({}). Please restart zelmar_init().", type, description);
        return true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed to add stocktype {}! {}", type, e.what());
    } catch (...) {
        ZEL_ERROR("Failed to add stocktype {}! Unknown error!", type);
    }
    return false;
}

}  // namespace zel
