/*
 * Reads K-line, time-line and transaction rows for the host over the single connection that _init
 * opens (default database "zel_data"). Each reader builds a SELECT and hands it to selectInto or
 * loadAll. These turn each received block into records through BarColumns or TickColumns and the
 * chscale conversions, and clear what a failed attempt delivered when the select restarts. Work
 * runs inside chLogAnyFailure: a failure is logged and the partial result dropped, so the caller
 * gets an empty list or map. Index reads count the stock's rows first, then read from the nearer
 * end of the table. Date reads clamp their bounds to the range a DateTime column can hold.
 */
#include "plugin_clickhouse/src/ClickHouseKDataDriver.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseConstants.h"
#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseScales.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "utilities/AsciiCase.h"
#include "utilities/TextEscape.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel {

namespace {

using clickhouse::Block;
using clickhouse::ColumnString;
using clickhouse::ColumnUInt32;
using clickhouse::ColumnUInt64;
using clickhouse::ColumnUInt8;

// A date written into SQL must be one a DateTime column can hold: before 1970 the seconds
// turn negative, and a negative or wrapped bound selects nothing or everything.
uint64_t chSeconds(const Datetime& d) {
    // Any date above CLICKHOUSE_MAX_DATE, Datetime::max() included, is written as the seconds of
    // that maximum.
    return chscale::storedSeconds(
        std::clamp(d, ClickHouseConstants::CLICKHOUSE_MIN_DATE, ClickHouseConstants::CLICKHOUSE_MAX_DATE));
}

/// The K-line columns date, open, high, low, close, amount, volume from column first on.
class BarColumns {
public:
    // Columns are fetched by position starting at first. The same reader therefore serves plain
    // selects (first 0) and load-all selects, where market and code take columns 0 and 1 (first
    // 2).
    BarColumns(const Block& b, size_t first)
        : m_date(column<ColumnUInt32>(b, first, "date")),
          m_open(column<ColumnUInt32>(b, first + 1, "open")),
          m_high(column<ColumnUInt32>(b, first + 2, "high")),
          m_low(column<ColumnUInt32>(b, first + 3, "low")),
          m_close(column<ColumnUInt32>(b, first + 4, "close")),
          m_amount(column<ColumnUInt64>(b, first + 5, "amount")),
          m_volume(column<ColumnUInt64>(b, first + 6, "volume")) {}

    // Stored integers become host values through the chscale conversions, and the date is read as
    // UInt32 seconds.
    KRecord record(size_t i) const {
        using namespace chscale;
        return KRecord(hostDatetime((*m_date)[i]), hostPrice((*m_open)[i]), hostPrice((*m_high)[i]),
                       hostPrice((*m_low)[i]), hostPrice((*m_close)[i]), hostAmount((*m_amount)[i]),
                       hostVolume((*m_volume)[i]));
    }

private:
    // Holding the shared pointers keeps the block's columns alive for as long as the reader lambda
    // that copied this object.
    std::shared_ptr<const ColumnUInt32> m_date, m_open, m_high, m_low, m_close;
    std::shared_ptr<const ColumnUInt64> m_amount, m_volume;
};

/// One stored tick: a time-line point, or a transaction with its direction.
struct Tick {
    Datetime date;
    double price;
    double vol;
    // Stays 0 for time-line rows, which carry no direction column.
    int direction;
};

/// The tick columns date, price, vol (and buyorsell with a direction) from column first on.
class TickColumns {
public:
    TickColumns(const Block& b, size_t first, bool withDirection)
        : m_date(column<ColumnUInt32>(b, first, "date")),
          m_price(column<ColumnUInt32>(b, first + 1, "price")),
          m_vol(column<ColumnUInt32>(b, first + 2, "vol")),
          m_direction(withDirection ? column<ColumnUInt8>(b, first + 3, "direct") : nullptr) {}

    Tick tick(size_t i) const {
        return Tick{chscale::hostDatetime((*m_date)[i]), chscale::hostPrice((*m_price)[i]),
                    chscale::hostTickVolume((*m_vol)[i]), m_direction ? int((*m_direction)[i]) : 0};
    }

private:
    std::shared_ptr<const ColumnUInt32> m_date, m_price, m_vol;
    std::shared_ptr<const ColumnUInt8> m_direction;
};

// The four record forms of a tick.
TimeLineRecord timeLinePoint(const Tick& t) {
    return TimeLineRecord(t.date, t.price, t.vol);
}
TransRecord transaction(const Tick& t) {
    return TransRecord(t.date, t.price, t.vol, t.direction);
}
KRecord timeLineBar(const Tick& t) {
    // A time-line point as a bar: the price goes into close and the volume into volume, and every
    // other field is zero.
    return KRecord(t.date, 0.0, 0.0, 0.0, t.price, 0.0, t.vol);
}
KRecord transBar(const Tick& t) {
    // A transaction as a bar also keeps its direction, stored in open. For example, direction 1,
    // price 10.5 and volume 200 give KRecord(date, 1.0, 0, 0, 10.5, 0, 200).
    return KRecord(t.date, double(t.direction), 0.0, 0.0, t.price, 0.0, t.vol);
}

// Where a select's rows land: a retried select delivers its whole result again, so the rows
// of the failed attempt are dropped first. rowsOf(block) gives the row reader of one block,
// so the columns are looked up once per block.
template <typename List, typename RowsOf>
void selectInto(ClickHouseConnect& client, const std::string& sql, List& out, const RowsOf& rowsOf) {
    // Rows are appended to out, and the restart callback clears all of out, so callers pass an
    // empty list.
    client.select(
        sql,
        [&](const Block& block) {
            const size_t rows = block.GetRowCount();
            if (rows == 0) {
                return;
            }
            // rowsOf runs once per non-empty block; the reader it returns is then called once for
            // each row.
            auto row = rowsOf(block);
            // Capacity grows block by block, since the total row count is not known in advance.
            out.reserve(out.size() + rows);
            for (size_t i = 0; i < rows; i++) {
                out.push_back(row(i));
            }
        },
        [&] { out.clear(); });
}

/// The row reader of K-line blocks.
auto barRows(const Block& b) {
    // BarColumns is captured by value, so the reader keeps the block's columns for itself.
    return [columns = BarColumns(b, 0)](size_t i) { return columns.record(i); };
}

/// The statements of one tick table.
struct TickTable {
    bool withDirection;
    const char* countSql;
    const char* ascSql;
    const char* descSql;
    const char* fromSql;
    const char* rangeSql;
    const char* allSql;    // no date bound (time lines by date only)
    const char* untilSql;  // end bound only (time lines by date only)
};

// The placeholders take market and code first, then the numbers. ascSql takes offset and count.
// descSql's inner query keeps the last count-start rows in descending order, and the outer query
// sorts them ascending and keeps n. For example, count 100, start 80 and n 10 give inner limit 20
// (rows 80 to 99) and outer limit 10 (rows 80 to 89).
const TickTable kTimeLine{
    false,
    "select count(1) from timeline where market='{}' and code='{}'",
    "select toUInt32(date), price, vol from timeline where market='{}' and code='{}' order by date limit {}, {}",
    "select * from (select toUInt32(date) as date, price, vol from timeline where market='{}' and code='{}' "
    "order by date desc limit {}) a order by date limit 0, {}",
    "select toUInt32(date), price, vol from timeline where market='{}' and code='{}' and date>={} order by date",
    "select toUInt32(date), price, vol from timeline where market='{}' and code='{}' and date>={} and date<{} "
    "order by date",
    "select toUInt32(date), price, vol from timeline where market='{}' and code='{}' order by date",
    "select toUInt32(date), price, vol from timeline where market='{}' and code='{}' and date<{} order by date",
};

// allSql and untilSql are null here; only the ByDateFull form formats them, and only the time-line
// date reader passes that form, always with kTimeLine.
const TickTable kTrans{
    true,
    "select count(1) from transdata where market='{}' and code='{}'",
    "select toUInt32(date), price, vol, buyorsell from transdata where market='{}' and code='{}' order by date "
    "limit {}, {}",
    "select date, price, vol, buyorsell from (select toUInt32(date) as date, price, vol, buyorsell from transdata "
    "where market='{}' and code='{}' order by date desc limit {}) a order by date limit 0, {}",
    "select toUInt32(date), price, vol, buyorsell from transdata where market='{}' and code='{}' and date>={} "
    "order by date",
    "select toUInt32(date), price, vol, buyorsell from transdata where market='{}' and code='{}' and date>={} and "
    "date<{} order by date",
    nullptr,
    nullptr,
};

/// The statement of a tick date read, or "" when the range is empty. fullForms: the time-line
/// reader that leaves an early start unbounded instead of raising it to the minimum.
std::string tickDateSql(const TickTable& table, const std::string& market, const std::string& code, const KQuery& query,
                        bool fullForms) {
    const Datetime& start = query.startDatetime();
    const Datetime& end = query.endDatetime();
    // A null start reads nothing, while a null end leaves the range open.
    if (start.isNull() || (!end.isNull() && end <= start)) {
        return {};
    }
    // No storable row lies before an end at or below the minimum date, so no query is sent.
    if (!end.isNull() && end <= ClickHouseConstants::CLICKHOUSE_MIN_DATE) {
        return {};
    }
    // When start is not bounded and fullForms is false, fromSql or rangeSql still gets a lower
    // bound, which chSeconds raises to CLICKHOUSE_MIN_DATE. With fullForms the date>= condition is
    // left out altogether.
    const bool bounded = start > ClickHouseConstants::CLICKHOUSE_MIN_DATE;
    if (fullForms && !bounded) {
        return end.isNull() ? fmt::format(fmt::runtime(table.allSql), market, code)
                            : fmt::format(fmt::runtime(table.untilSql), market, code, chSeconds(end));
    }
    return end.isNull() ? fmt::format(fmt::runtime(table.fromSql), market, code, chSeconds(start))
                        : fmt::format(fmt::runtime(table.rangeSql), market, code, chSeconds(start), chSeconds(end));
}

/// Counts the stock's rows, then the statement of a tick index read, or "" when the range
/// holds no row.
std::string tickIndexSql(ClickHouseConnect& client, const TickTable& table, const std::string& market,
                         const std::string& code, const KQuery& query) {
    // A negative start counts from the end: with count 50, start -10 becomes 40. A start of -60
    // would fall below zero and is raised to 0.
    int64_t start = query.start();
    int64_t end = query.end();
    const int64_t count =
        static_cast<int64_t>(selectCount(client, fmt::format(fmt::runtime(table.countSql), market, code)));
    if (start < 0) {
        start = std::max<int64_t>(start + count, 0);
    }
    // A Null end means up to the last row, so end becomes count.
    if (end == Null<int64_t>()) {
        end = count;
    } else if (end < 0) {
        end += count;
        if (end < 0) {
            // An end still negative after adding count lies before the first row.
            return {};
        }
    }
    // An end past count is not clamped: count 50, start 10 and end 100 give n 90, and the LIMIT
    // simply returns the 40 rows that exist.
    if (end <= start || start >= count) {
        return {};
    }
    const int64_t n = end - start;
    // A start in the first half is read with an ascending offset; otherwise the descending form
    // counts back from the end. With count 50 and start 40, the descending form is chosen with
    // inner limit 10.
    return start < count / 2 ? fmt::format(fmt::runtime(table.ascSql), market, code, start, n)
                             : fmt::format(fmt::runtime(table.descSql), market, code, count - start, n);
}

/// How a tick reader forms its statement.
enum class TickQuery {
    ByIndex,
    ByDate,
    /// The time-line date reader, which leaves an early start unbounded.
    ByDateFull,
};

/// The eight tick readers: a table, a statement form and a record form. A failure is logged
/// with the reader's name and answers no records: a part would read as the whole range.
template <typename List, typename Make>
List readTicks(ClickHouseConnect* client, const char* reader, const TickTable& table, TickQuery form,
               const std::string& market, const std::string& code, const KQuery& query, Make make) {
    // Each reader gets a table, a statement form and a function that turns one Tick into the
    // list's element type.
    List out;
    const bool done = chLogAnyFailure(
        [&] {
            std::string sql;
            if (form == TickQuery::ByIndex) {
                // An index read must count rows on the server before it has any statement, so it
                // needs the client at once.
                ZEL_CHECK(client, "Not initialized!");
                sql = tickIndexSql(*client, table, market, code, query);
            } else {
                sql = tickDateSql(table, market, code, query, form == TickQuery::ByDateFull);
                // A date read checks the client only when it has a statement, so an empty range
                // answers an empty list even before _init.
                if (!sql.empty()) {
                    ZEL_CHECK(client, "Not initialized!");
                }
            }
            if (sql.empty()) {
                return;
            }
            selectInto(*client, sql, out, [&](const Block& b) {
                // The TickColumns are built once per block and captured by value; make is captured
                // by reference, which holds because the select finishes inside this call.
                return [columns = TickColumns(b, 0, table.withDirection), &make](size_t i) {
                    return make(columns.tick(i));
                };
            });
        },
        [&](const char* what) {
            // A null what means the failure carried no message of its own.
            return what ? fmt::format("Failed {} {}{} {} error! {}", reader, market, code, query, what)
                        : fmt::format("Failed {} {}{} {} Unknown error!", reader, market, code, query);
        });
    if (!done) {
        out.clear();
    }
    return out;
}

/// One load of every stock: rows arrive ordered by market, code and date, so a stock's rows
/// form one run and the map is searched only where the key changes.
struct AllLoad {
    // Keys are the market and the code joined with nothing between them: market "M" and code "001"
    // give "M001".
    std::unordered_map<std::string, KRecordList> result;
    const std::atomic<bool>& stop;
    // The pointer stays valid while other keys are inserted, because unordered_map keeps
    // references to its elements stable across rehashing.
    KRecordList* last = nullptr;
    std::string lastKey;

    KRecordList& entry(const std::string& key) {
        if (!last || lastKey != key) {
            last = &result.try_emplace(key).first->second;
            lastKey = key;
        }
        return *last;
    }

    void restart() {
        // last must go with the map it points into, or the next row would be written through a
        // dangling pointer.
        result.clear();
        last = nullptr;
        lastKey.clear();
    }

    /// Adds the rows of one block (market and code in columns 0 and 1) until stop is set.
    template <typename Row>
    void add(const Block& block, const Row& row) {
        // stop is checked before each block and before each row. Rows added before stop was set
        // stay in the result that loadAll returns.
        if (stop.load() || block.GetRowCount() == 0) {
            return;
        }
        auto market = column<ColumnString>(block, 0, "market");
        auto code = column<ColumnString>(block, 1, "code");
        std::string key;
        key.reserve(24);
        for (size_t i = 0; i < block.GetRowCount() && !stop.load(); i++) {
            key.clear();
            key.append((*market)[i]).append((*code)[i]);
            entry(key).push_back(row(i));
        }
    }
};

/// Loads every stock's rows; addBlock(load, block) adds the records of one block.
template <typename AddBlock>
std::unordered_map<std::string, KRecordList> loadAll(ClickHouseConnect* client, const char* sqlFormat,
                                                     const KQuery::KType& ktype, const Datetime& start,
                                                     const std::atomic<bool>& stop, const AddBlock& addBlock) {
    // A stop already set, or a null start, returns an empty map without querying.
    AllLoad load{{}, stop, nullptr, {}};
    if (stop.load() || start.isNull()) {
        return {};
    }
    const bool done = chLogAnyFailure(
        [&] {
            ZEL_CHECK(client, "Not initialized!");
            // _getTableName throws for a rejected K type; that fails here like any other error, is
            // logged, and reads as an empty map.
            const std::string sql =
                fmt::format(fmt::runtime(sqlFormat), ClickHouseKDataDriver::_getTableName(ktype), chSeconds(start));
            client->select(
                sql, [&](const Block& block) { addBlock(load, block); }, [&] { load.restart(); });
        },
        [](const char* what) {
            return what ? fmt::format("fetch data error! {}", what) : std::string("fetch data error! Unknown error!");
        });
    // A load cut short by a failure would pass for every stock's whole history.
    if (!done) {
        return {};
    }
    return std::move(load.result);
}

std::unordered_map<std::string, KRecordList> loadAllTicks(ClickHouseConnect* client, const char* sqlFormat,
                                                          const KQuery::KType& ktype, const Datetime& start,
                                                          const std::atomic<bool>& stop, bool withDirection,
                                                          KRecord (*bar)(const Tick&)) {
    return loadAll(client, sqlFormat, ktype, start, stop, [&](AllLoad& load, const Block& block) {
        if (stop.load() || block.GetRowCount() == 0) {
            return;
        }
        // The tick columns start at column 2, after market and code.
        TickColumns ticks(block, 2, withDirection);
        // bar turns each Tick into the KRecord form chosen by the caller.
        load.add(block, [&](size_t i) { return bar(ticks.tick(i)); });
    });
}

/// The table of a K type; false for a K type the driver rejects, which reads as no records
/// without a log line.
bool kDataTable(const KQuery::KType& ktype, std::string& table) {
    // Only zel::exception is caught here; any other exception reaches the caller of the reader.
    try {
        table = ClickHouseKDataDriver::_getTableName(ktype);
        return true;
    } catch (const zel::exception&) {
        return false;
    }
}

}  // namespace

ClickHouseKDataDriver::ClickHouseKDataDriver() : KDataDriver("clickhouse") {}

ClickHouseKDataDriver::~ClickHouseKDataDriver() = default;

std::shared_ptr<KDataDriver> ClickHouseKDataDriver::_clone() {
    // The clone is a new, unconnected driver; nothing of this driver's connection goes with it.
    return std::make_shared<ClickHouseKDataDriver>();
}

bool ClickHouseKDataDriver::_init() {
    ZEL_CHECK(!m_client, "Maybe repeat initialization!");
    m_client = std::make_unique<ClickHouseConnect>(chConnectParam(m_params, {"zel_data"}));
    return true;
}

// Time lines and transactions have fixed table names. Every other K type is named from its type
// name, lower-cased, with "_k" appended: a K type named DAY gives day_k.
std::string ClickHouseKDataDriver::_getTableName(const KQuery::KType& ktype) {
    if (ktype == KQuery::TIMELINE) {
        return "timeline";
    }
    if (ktype == KQuery::TRANS) {
        return "transdata";
    }
    const std::string name = toAsciiLower(fmt::format("{}_k", KQuery::getKTypeName(ktype)));
    // The name goes unquoted into SQL, so it must pass the identifier check first.
    if (!isValidChIdentifier(name, name.size())) {
        ZEL_THROW("Invalid ktype: {}", escapeControlBytes(ktype));
    }
    return name;
}

size_t ClickHouseKDataDriver::getCount(const std::string& market, const std::string& code, const KQuery::KType& ktype) {
    // This call runs before the try, so whatever it raises reaches the caller instead of reading
    // as a count of zero.
    checkChStockKeys(market, code);
    try {
        if (!m_client) {
            return 0;
        }
        // A table name rejected by _getTableName is caught below too, and reads as zero rows.
        return selectCount(*m_client, fmt::format("select count(1) from {} where market='{}' and code='{}'",
                                                  _getTableName(ktype), market, code));
    } catch (const std::exception&) {
        // A count the server cannot give reads as no records; the caller sees an empty stock.
        return 0;
    }
}

bool ClickHouseKDataDriver::getIndexRangeByDate(const std::string& market, const std::string& code, const KQuery& query,
                                                size_t& start, size_t& end) {
    // The outputs are zeroed first, so every false return leaves the range [0, 0).
    start = 0;
    end = 0;
    checkChStockKeys(market, code);
    if (query.queryType() != KQuery::DATE) {
        ZEL_ERROR("queryType must be  KQuery::DATE ");
        return false;
    }
    if (query.startDatetime() >= query.endDatetime() || query.startDatetime() > Datetime::max()) {
        return false;
    }
    const std::string table = _getTableName(query.kType());
    const bool done = chLogAnyFailure(
        [&] {
            ZEL_CHECK(m_client, "Not initialized!");
            uint64_t startIx = 0;
            uint64_t endIx = 0;
            // An open end counts every row: the bounds are clamped like those of a date read.
            const Datetime endDate =
                query.endDatetime().isNull() ? ClickHouseConstants::CLICKHOUSE_MAX_DATE : query.endDatetime();
            // One row carries two counts: startix counts rows before the start, endix counts rows
            // before the end. With rows at d1 < d2 < d3, a start between d1 and d2 and an end
            // after d3, the range is [1, 3).
            m_client->select(
                fmt::format("select COUNT(CASE WHEN date <{} THEN 1 END) AS startix, COUNT(CASE WHEN date <{} THEN 1 "
                            "END) AS endix from {} where market='{}' and code='{}'",
                            chSeconds(query.startDatetime()), chSeconds(endDate), table, market, code),
                [&](const clickhouse::Block& block) {
                    if (block.GetRowCount() == 0) {
                        return;
                    }
                    startIx = column<ColumnUInt64>(block, 0)->At(0);
                    endIx = column<ColumnUInt64>(block, 1)->At(0);
                });
            // The outputs are set only once the select has returned; a failure falls through to
            // the zeroing below.
            start = startIx;
            end = endIx;
        },
        [&](const char* what) {
            return what ? fmt::format("Failed getIndexRangeByDate {}{} {}! error: {}", market, code, query, what)
                        : fmt::format("Failed getIndexRangeByDate {}{} {}! Unknown error!", market, code, query);
        });
    if (done) {
        return true;
    }
    start = 0;
    end = 0;
    return false;
}

KRecordList ClickHouseKDataDriver::getKRecordList(const std::string& market, const std::string& code,
                                                  const KQuery& query) {
    checkChStockKeys(market, code);
    if (query.kType() == KQuery::TIMELINE) {
        return _getTimeLineListAsKRecord(market, code, query);
    }
    if (query.kType() == KQuery::TRANS) {
        return _getTransListAsKRecord(market, code, query);
    }
    if (query.queryType() == KQuery::DATE) {
        return _getKRecordList(market, code, query.kType(), query.startDatetime(), query.endDatetime());
    }
    const size_t start = static_cast<size_t>(query.start());
    // A Null end becomes SIZE_MAX, which the index form reads as "up to the last row".
    const size_t end = query.end() == Null<int64_t>() ? SIZE_MAX : static_cast<size_t>(query.end());
    return _getKRecordList(market, code, query.kType(), start, end);
}

KRecordList ClickHouseKDataDriver::_getKRecordList(const std::string& market, const std::string& code,
                                                   const KQuery::KType& ktype, size_t start, size_t end) {
    KRecordList result;
    // An empty or reversed range returns at once, without counting.
    if (start >= end) {
        return result;
    }
    if (!m_client) {
        return result;
    }
    std::string table;
    if (!kDataTable(ktype, table)) {
        return result;
    }
    const bool done = chLogAnyFailure(
        [&] {
            const size_t count = selectCount(
                *m_client, fmt::format("select count(1) from {} where market='{}' and code='{}'", table, market, code));
            // A start at or past the last row reads nothing.
            if (count == 0 || start >= count) {
                return;
            }
            // An end past count is not clamped here; the LIMIT returns only the rows that exist.
            // With count 100, start 10 and an open end, n is 90.
            const size_t n = (end == SIZE_MAX ? count : end) - start;
            // As in tickIndexSql, a start in the second half is read from the end with a
            // descending inner query, then re-sorted ascending.
            const std::string sql =
                start < count / 2 ? fmt::format(
                                        "select toUInt32(date), open, high, low, close, amount, volume from {} where "
                                        "market='{}' and code='{}' order by date limit {}, {}",
                                        table, market, code, start, n)
                                  : fmt::format(
                                        "select * from (select toUInt32(date) as date, open, high, low, close, amount, "
                                        "volume from {} where market='{}' and code='{}' order by date desc limit {}) a "
                                        "order by date limit 0, {}",
                                        table, market, code, count - start, n);
            selectInto(*m_client, sql, result, barRows);
        },
        [&](const char* what) {
            return what ? fmt::format("Failed _getKRecordList {}{} {} [{}, {}) error! {}", market, code, ktype, start,
                                      end, what)
                        : fmt::format("Failed _getKRecordList {}{} {} [{}, {}) Unknown error!", market, code, ktype,
                                      start, end);
        });
    // A read cut short would pass for the whole range: the host takes a short list as the end.
    if (!done) {
        result.clear();
    }
    return result;
}

KRecordList ClickHouseKDataDriver::_getKRecordList(const std::string& market, const std::string& code,
                                                   const KQuery::KType& ktype, const Datetime& start,
                                                   const Datetime& end) {
    KRecordList result;
    // A null start reads nothing; a null end leaves the range open.
    if (start.isNull() || (!end.isNull() && start >= end)) {
        return result;
    }
    // No storable row precedes an end at or below the minimum date.
    if (!end.isNull() && end <= ClickHouseConstants::CLICKHOUSE_MIN_DATE) {
        return result;
    }
    if (!m_client) {
        return result;
    }
    std::string table;
    if (!kDataTable(ktype, table)) {
        return result;
    }
    const bool done = chLogAnyFailure(
        [&] {
            // A start at or below CLICKHOUSE_MIN_DATE leaves the date>= condition out altogether.
            const bool bounded = start > ClickHouseConstants::CLICKHOUSE_MIN_DATE;
            const char* kColumns =
                "select toUInt32(date), open, high, low, close, amount, volume from {} where "
                "market='{}' and code='{}'";
            const std::string head = fmt::format(fmt::runtime(kColumns), table, market, code);
            std::string sql;
            if (end.isNull()) {
                sql = bounded ? fmt::format("{} and date>={} order by date", head, chSeconds(start))
                              : fmt::format("{} order by date", head);
            } else {
                sql = bounded ? fmt::format("{} and date>={} and date<{} order by date", head, chSeconds(start),
                                            chSeconds(end))
                              : fmt::format("{} and date<{} order by date", head, chSeconds(end));
            }
            selectInto(*m_client, sql, result, barRows);
        },
        [&](const char* what) {
            return what ? fmt::format("Failed _getKRecordList {}{} {} [{}, {}) error! {}", market, code, ktype, start,
                                      end, what)
                        : fmt::format("Failed _getKRecordList {}{} {} [{}, {}) Unknown error!", market, code, ktype,
                                      start, end);
        });
    // As the index form: a part is never the answer.
    if (!done) {
        result.clear();
    }
    return result;
}

TimeLineList ClickHouseKDataDriver::getTimeLineList(const std::string& market, const std::string& code,
                                                    const KQuery& query) {
    checkChStockKeys(market, code);
    if (query.queryType() == KQuery::DATE) {
        return _getTimeLineListByDate(market, code, query);
    }
    if (query.queryType() == KQuery::INDEX) {
        return _getTimeLineListByIndex(market, code, query);
    }
    // Any query type other than DATE or INDEX is logged and answers an empty list.
    ZEL_ERROR("Invalid queryType! {}{} {}", market, code, query);
    return {};
}

TransList ClickHouseKDataDriver::getTransList(const std::string& market, const std::string& code, const KQuery& query) {
    checkChStockKeys(market, code);
    if (query.queryType() == KQuery::DATE) {
        return _getTransListByDate(market, code, query);
    }
    if (query.queryType() == KQuery::INDEX) {
        return _getTransListByIndex(market, code, query);
    }
    ZEL_ERROR("Invalid queryType! {}{} {}", market, code, query);
    return {};
}

KRecordList ClickHouseKDataDriver::_getTimeLineListAsKRecord(const std::string& market, const std::string& code,
                                                             const KQuery& query) {
    if (query.queryType() == KQuery::DATE) {
        return _getTimeLineListByDateAsKRecord(market, code, query);
    }
    if (query.queryType() == KQuery::INDEX) {
        return _getTimeLineListByIndexAsKRecord(market, code, query);
    }
    ZEL_ERROR("Invalid queryType! {}{} {}", market, code, query);
    return {};
}

KRecordList ClickHouseKDataDriver::_getTransListAsKRecord(const std::string& market, const std::string& code,
                                                          const KQuery& query) {
    if (query.queryType() == KQuery::DATE) {
        return _getTransListByDateAsKRecord(market, code, query);
    }
    if (query.queryType() == KQuery::INDEX) {
        return _getTransListByIndexAsRecord(market, code, query);
    }
    ZEL_ERROR("Invalid queryType! {}{} {}", market, code, query);
    return {};
}

// The eight tick readers: a table, a statement form and a record form each.

TimeLineList ClickHouseKDataDriver::_getTimeLineListByDate(const std::string& market, const std::string& code,
                                                           const KQuery& query) {
    // Only this reader uses ByDateFull. The KRecord time-line date reader below uses ByDate, which
    // writes a lower bound of CLICKHOUSE_MIN_DATE where this one writes none.
    return readTicks<TimeLineList>(m_client.get(), "_getTimeLineListByDate", kTimeLine, TickQuery::ByDateFull, market,
                                   code, query, timeLinePoint);
}

TimeLineList ClickHouseKDataDriver::_getTimeLineListByIndex(const std::string& market, const std::string& code,
                                                            const KQuery& query) {
    return readTicks<TimeLineList>(m_client.get(), "_getTimeLineListByIndex", kTimeLine, TickQuery::ByIndex, market,
                                   code, query, timeLinePoint);
}

KRecordList ClickHouseKDataDriver::_getTimeLineListByDateAsKRecord(const std::string& market, const std::string& code,
                                                                   const KQuery& query) {
    return readTicks<KRecordList>(m_client.get(), "_getTimeLineListByDateAsKRecord", kTimeLine, TickQuery::ByDate,
                                  market, code, query, timeLineBar);
}

KRecordList ClickHouseKDataDriver::_getTimeLineListByIndexAsKRecord(const std::string& market, const std::string& code,
                                                                    const KQuery& query) {
    return readTicks<KRecordList>(m_client.get(), "_getTimeLineListByIndexAsKRecord", kTimeLine, TickQuery::ByIndex,
                                  market, code, query, timeLineBar);
}

TransList ClickHouseKDataDriver::_getTransListByDate(const std::string& market, const std::string& code,
                                                     const KQuery& query) {
    return readTicks<TransList>(m_client.get(), "_getTransListByDate", kTrans, TickQuery::ByDate, market, code, query,
                                transaction);
}

TransList ClickHouseKDataDriver::_getTransListByIndex(const std::string& market, const std::string& code,
                                                      const KQuery& query) {
    return readTicks<TransList>(m_client.get(), "_getTransListByIndex", kTrans, TickQuery::ByIndex, market, code, query,
                                transaction);
}

KRecordList ClickHouseKDataDriver::_getTransListByDateAsKRecord(const std::string& market, const std::string& code,
                                                                const KQuery& query) {
    return readTicks<KRecordList>(m_client.get(), "_getTransListByDateAsKRecord", kTrans, TickQuery::ByDate, market,
                                  code, query, transBar);
}

KRecordList ClickHouseKDataDriver::_getTransListByIndexAsRecord(const std::string& market, const std::string& code,
                                                                const KQuery& query) {
    return readTicks<KRecordList>(m_client.get(), "_getTransListByIndexAsRecord", kTrans, TickQuery::ByIndex, market,
                                  code, query, transBar);
}

std::unordered_map<std::string, KRecordList> ClickHouseKDataDriver::getAllKRecordList(const KQuery::KType& ktype,
                                                                                      const Datetime& start,
                                                                                      const std::atomic<bool>& stop) {
    // Time lines and transactions come back as bars built by timeLineBar and transBar; every other
    // K type is read as stored K-lines.
    if (ktype == KQuery::TIMELINE) {
        return _getAllTimeLineAsKRecordList(ktype, start, stop);
    }
    if (ktype == KQuery::TRANS) {
        return _getAllTransAsKRecordList(ktype, start, stop);
    }
    return _getAllKRecordList(ktype, start, stop);
}

std::unordered_map<std::string, KRecordList> ClickHouseKDataDriver::_getAllKRecordList(const KQuery::KType& ktype,
                                                                                       const Datetime& start,
                                                                                       const std::atomic<bool>& stop) {
    // The rows come sorted by market, code and date, which is what lets AllLoad look up the map
    // only when the key changes.
    return loadAll(m_client.get(),
                   "select toString(market), toString(code), toUInt32(date), open, high, low, close, amount, volume "
                   "from {} where date>={} order by (market, code, date)",
                   ktype, start, stop, [&](AllLoad& load, const clickhouse::Block& block) {
                       if (stop.load() || block.GetRowCount() == 0) {
                           return;
                       }
                       BarColumns bars(block, 2);
                       load.add(block, [&](size_t i) { return bars.record(i); });
                   });
}

std::unordered_map<std::string, KRecordList> ClickHouseKDataDriver::_getAllTimeLineAsKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    // The time-line rows have no direction column, so each bar's open stays 0.
    return loadAllTicks(m_client.get(),
                        "select toString(market), toString(code), toUInt32(date), price, vol from {} where "
                        "date>={} order by (market, code, date) asc",
                        ktype, start, stop, false, timeLineBar);
}

std::unordered_map<std::string, KRecordList> ClickHouseKDataDriver::_getAllTransAsKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    // Each transaction's buyorsell value is read as its direction and stored in the bar's open.
    return loadAllTicks(m_client.get(),
                        "select toString(market), toString(code), toUInt32(date), price, vol, buyorsell "
                        "from {} where date>={} order by (market, code, date) asc",
                        ktype, start, stop, true, transBar);
}

}  // namespace zel
