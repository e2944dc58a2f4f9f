/*
 * Reads the base data (stocks with their type info, stock types, markets with trading periods,
 * holidays, weight rows, history finance blobs, the latest finance row and bond values) from
 * ClickHouse tables through a connection pool built by _init. Every reader goes through runSelect,
 * which takes a connection and hands each result block to a callback that appends rows to a local
 * result. A restart callback resets that result, so rows read before the restart are not kept
 * twice. Most readers run inside logFailure; the two history finance readers catch exceptions
 * themselves and return what they have read. Readers given a market and code check them with
 * checkChStockKeys before formatting them into SQL.
 */
#include "plugin_clickhouse/src/ClickHouseBaseInfoDriver.h"

#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseConstants.h"
#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "utilities/TextEscape.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel {

namespace {

using clickhouse::ColumnFloat64;
using clickhouse::ColumnInt32;
using clickhouse::ColumnInt64;
using clickhouse::ColumnString;

/// A YYYYMMDD column value, widened with its sign.
Datetime dayOf(int32_t ymd) {
    // The YYYYMMDD number goes straight to the Datetime constructor, e.g. 20240301.
    return Datetime(static_cast<uint64_t>(static_cast<int64_t>(ymd)));
}

// Clamps a query bound into the ClickHouse date range and returns it as YYYYMMDD. A null lower
// bound becomes the minimum date and a null upper bound the maximum, so a fully open range spans
// the whole table.
uint64_t dayBound(const Datetime& d, bool lower) {
    if (lower) {
        return (d.isNull() || d < ClickHouseConstants::CLICKHOUSE_MIN_DATE ? ClickHouseConstants::CLICKHOUSE_MIN_DATE
                                                                          : d)
            .ymd();
    }
    return (d.isNull() || d > ClickHouseConstants::CLICKHOUSE_MAX_DATE ? ClickHouseConstants::CLICKHOUSE_MAX_DATE : d)
        .ymd();
}

// Copies a column view into an owned string, because a string_view does not own its characters.
std::string str(std::string_view v) {
    return std::string(v);
}

/// Remembers the list of the previous row's key, so the map is searched only when the stock
/// changes; it lives across the blocks of one statement.
template <typename Map>
struct KeptList {
    // KeptList holds a reference, so the map must outlive it.
    Map& map;
    // Points at the list mapped to key; in the unordered_map used here, element pointers stay
    // valid when later inserts rehash, so the pointer holds until reset clears the map.
    typename Map::mapped_type* list = nullptr;
    std::string key;

    // Searches the map only when the key differs from the previous one. Rows sorted by market and
    // code hit the cached pointer, so 500 consecutive rows of one stock cost a single lookup.
    typename Map::mapped_type& at(const std::string& k) {
        if (!list || key != k) {
            list = &map[k];
            key = k;
        }
        return *list;
    }
    // Clears the pointer and key along with the map, because the pointer would dangle once the map
    // is cleared.
    void reset() {
        map.clear();
        list = nullptr;
        key.clear();
    }
};

/// The error policy of the operations that log: the exception's text alone.
template <typename Body>
void logFailure(Body&& body) {
    chLogFailure(body, [](const char* what) { return std::string(what); });
}

// From first: a date column, then eight Float64 columns. Columns 1, 2 and 5 are divided by 10000,
// columns 3 and 4 by 1000, and 6 to 8 are kept as read, e.g. 5000 in column first + 1 gives 0.5.
StockWeight weightOf(const clickhouse::Block& b, size_t first, size_t i) {
    auto date = column<ColumnInt32>(b, first);
    auto f = [&](size_t k) { return (*column<ColumnFloat64>(b, first + k))[i]; };
    return StockWeight(dayOf((*date)[i]), f(1) / 10000.0, f(2) / 10000.0, f(3) / 1000.0, f(4) / 1000.0,
                       f(5) / 10000.0, f(6), f(7), f(8));
}

// From first: file date, report date, then a string of raw float bytes; values gets size / 4
// floats, e.g. 10 bytes give two floats and the last two bytes are dropped.
HistoryFinanceInfo financeOf(const clickhouse::Block& b, size_t first, size_t i) {
    HistoryFinanceInfo info;
    info.fileDate = dayOf((*column<ColumnInt32>(b, first))[i]);
    info.reportDate = dayOf((*column<ColumnInt32>(b, first + 1))[i]);
    std::string_view bytes = (*column<ColumnString>(b, first + 2))[i];
    info.values.resize(bytes.size() / sizeof(float));
    // Fewer than four bytes leave values empty, and its data() may then be null.
    if (!info.values.empty()) {
        // memcpy copies the bytes in host byte order and needs no float alignment in the string.
        std::memcpy(info.values.data(), bytes.data(), info.values.size() * sizeof(float));
    }
    return info;
}

}  // namespace

// Only names the driver "clickhouse"; no connection exists until _init builds the pool.
ClickHouseBaseInfoDriver::ClickHouseBaseInfoDriver() : BaseInfoDriver("clickhouse") {}

ClickHouseBaseInfoDriver::~ClickHouseBaseInfoDriver() = default;

bool ClickHouseBaseInfoDriver::_init() {
    // A second _init would replace the pool, so it is refused.
    ZEL_CHECK(!m_pool, "Maybe repeat initialization!");
    const Parameter connectParam = chConnectParam(m_params, {"zel_base"});
    m_pool = std::make_unique<ResourcePool<ClickHouseConnect>>(connectParam, 0, 100);
    ZEL_CHECK(m_pool, "Failed malloc ConnectPool!");
    return true;
}

// Every reader reaches the database only through here; the callback sees each block of the result
// in turn.
void ClickHouseBaseInfoDriver::runSelect(const std::string& sql, const ClickHouseConnect::SelectCallback& callback,
                                       const ClickHouseConnect::RestartCallback& onRestart) {
    // This check covers every reader that does not test m_pool itself.
    ZEL_CHECK(m_pool, "The driver is not initialized!");
    auto conn = m_pool->getWaitFor(0);
    conn->select(sql, callback, onRestart);
}

// Reads all twelve columns by position in SELECT order; the two dates are Int32 YYYYMMDD values
// widened through int64_t.
std::vector<StockInfo> ClickHouseBaseInfoDriver::getAllStockInfo() {
    std::vector<StockInfo> result;
    logFailure([&] {
        // An inner join with ON: the comma join of the same rows fails on old servers.
        runSelect(
            "select a.market, a.code, a.name, a.type, a.valid, a.startDate, a.endDate, b.tick, b.tickValue, "
            "b.precision, b.minTradeNumber, b.maxTradeNumber from stock a INNER JOIN stocktypeinfo b ON a.type = b.type",
            [&](const clickhouse::Block& b) {
                for (size_t i = 0; i < b.GetRowCount(); i++) {
                    StockInfo info;
                    info.market = str((*column<ColumnString>(b, 0))[i]);
                    info.code = str((*column<ColumnString>(b, 1))[i]);
                    info.name = str((*column<ColumnString>(b, 2))[i]);
                    info.type = static_cast<uint32_t>((*column<ColumnInt32>(b, 3))[i]);
                    info.valid = static_cast<uint32_t>((*column<ColumnInt32>(b, 4))[i]);
                    info.startDate = static_cast<uint64_t>(int64_t((*column<ColumnInt32>(b, 5))[i]));
                    info.endDate = static_cast<uint64_t>(int64_t((*column<ColumnInt32>(b, 6))[i]));
                    info.tick = (*column<ColumnFloat64>(b, 7))[i];
                    info.tickValue = (*column<ColumnFloat64>(b, 8))[i];
                    info.precision = static_cast<uint32_t>((*column<ColumnInt32>(b, 9))[i]);
                    info.minTradeNumber = (*column<ColumnFloat64>(b, 10))[i];
                    info.maxTradeNumber = (*column<ColumnFloat64>(b, 11))[i];
                    result.push_back(std::move(info));
                }
            },
            [&] { result.clear(); });
    });
    return result;
}

StockInfo ClickHouseBaseInfoDriver::getStockInfo(std::string market, const std::string& code) {
    // Checked before market and code are formatted into the SQL text below.
    checkChStockKeys(market, code);
    StockInfo result;
    result.market = market;
    result.code = code;
    // fresh keeps market and code with every other field at its default, so a restart clears the
    // fields read so far but keeps the keys.
    const StockInfo fresh = result;
    logFailure([&] {
        runSelect(fmt::format("select a.name, a.type, a.valid, a.startDate, a.endDate, b.tick, b.tickValue, "
                            "b.precision, b.minTradeNumber, b.maxTradeNumber from stock a INNER JOIN stocktypeinfo b "
                            "ON a.type = b.type where a.market = '{}' and a.code = '{}'",
                            market, code),
                [&](const clickhouse::Block& b) {
                    // An empty block leaves the result untouched; a missing stock yields a
                    // StockInfo with only market and code set. Only row 0 of a block is read.
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    result.name = str((*column<ColumnString>(b, 0))[0]);
                    result.type = static_cast<uint32_t>((*column<ColumnInt32>(b, 1))[0]);
                    result.valid = static_cast<uint32_t>((*column<ColumnInt32>(b, 2))[0]);
                    result.startDate = static_cast<uint64_t>(int64_t((*column<ColumnInt32>(b, 3))[0]));
                    result.endDate = static_cast<uint64_t>(int64_t((*column<ColumnInt32>(b, 4))[0]));
                    result.tick = (*column<ColumnFloat64>(b, 5))[0];
                    result.tickValue = (*column<ColumnFloat64>(b, 6))[0];
                    result.precision = static_cast<uint32_t>((*column<ColumnInt32>(b, 7))[0]);
                    result.minTradeNumber = (*column<ColumnFloat64>(b, 8))[0];
                    result.maxTradeNumber = (*column<ColumnFloat64>(b, 9))[0];
                },
                [&] { result = fresh; });
    });
    return result;
}

std::vector<StockTypeInfo> ClickHouseBaseInfoDriver::getAllStockTypeInfo() {
    std::vector<StockTypeInfo> result;
    logFailure([&] {
        runSelect(
            "SELECT type,precision,tickValue,tick,minTradeNumber,maxTradeNumber,description FROM stocktypeinfo",
            [&](const clickhouse::Block& b) {
                for (size_t i = 0; i < b.GetRowCount(); i++) {
                    // The constructor receives type, description, tick, tickValue, precision,
                    // minTradeNumber, maxTradeNumber, hence the column order 0, 6, 3, 2, 1, 4, 5
                    // against the SELECT order.
                    result.emplace_back(static_cast<uint32_t>((*column<ColumnInt32>(b, 0))[i]),
                                        str((*column<ColumnString>(b, 6))[i]), (*column<ColumnFloat64>(b, 3))[i],
                                        (*column<ColumnFloat64>(b, 2))[i], (*column<ColumnInt32>(b, 1))[i],
                                        (*column<ColumnFloat64>(b, 4))[i], (*column<ColumnFloat64>(b, 5))[i]);
                }
            },
            [&] { result.clear(); });
    });
    return result;
}

StockTypeInfo ClickHouseBaseInfoDriver::getStockTypeInfo(uint32_t type) {
    StockTypeInfo result;
    logFailure([&] {
        runSelect(fmt::format("SELECT precision,tickValue,tick,minTradeNumber,maxTradeNumber,description FROM "
                            "stocktypeinfo where type ={}",
                            type),
                [&](const clickhouse::Block& b) {
                    // A block of zero or several rows leaves result as it is, so a missing type
                    // gives a default StockTypeInfo.
                    if (b.GetRowCount() != 1) {
                        return;
                    }
                    result = StockTypeInfo(type, str((*column<ColumnString>(b, 5))[0]),
                                           (*column<ColumnFloat64>(b, 2))[0], (*column<ColumnFloat64>(b, 1))[0],
                                           (*column<ColumnInt32>(b, 0))[0], (*column<ColumnFloat64>(b, 3))[0],
                                           (*column<ColumnFloat64>(b, 4))[0]);
                },
                [&] { result = StockTypeInfo(); });
    });
    return result;
}

// Turns HHMM into a TimeDelta: 930 gives 9 hours 30 minutes. Any value above 2399 maps to 24 hours
// and fails the hour check, and 1275 fails the minute check with 75; both throw.
TimeDelta ClickHouseBaseInfoDriver::_transTimeDelta(uint64_t time) {
    const int64_t hours = time > 2399 ? 24 : static_cast<int64_t>(time / 100);
    ZEL_CHECK(hours >= 0 && hours <= 23, "Invalid time: {}!", time);
    const int64_t mins = static_cast<int64_t>(time % 100);
    ZEL_CHECK(mins >= 0 && mins <= 59, "Invalid time: {}!", time);
    return TimeDelta(0, hours, mins);
}

namespace {

/// The market row whose columns start at first (market name, description, ...).
MarketInfo marketOf(const clickhouse::Block& b, const std::string& market, size_t first, size_t i) {
    // A negative Int32 becomes a huge uint64_t through the casts, lands above 2399 and makes
    // _transTimeDelta throw.
    auto t = [&](size_t k) {
        return ClickHouseBaseInfoDriver::_transTimeDelta(
            static_cast<uint64_t>(int64_t((*column<ColumnInt32>(b, first + k))[i])));
    };
    // The period times come first, from the last to the first.
    const TimeDelta closeTime2 = t(7), openTime2 = t(6), closeTime1 = t(5), openTime1 = t(4);
    const Datetime lastDate = dayOf((*column<ColumnInt32>(b, first + 3))[i]);
    // Arguments: market, then name, description and code from columns first to first + 2,
    // lastDate, then the two periods in order.
    return MarketInfo(market, str((*column<ColumnString>(b, first))[i]), str((*column<ColumnString>(b, first + 1))[i]),
                      str((*column<ColumnString>(b, first + 2))[i]), lastDate, openTime1, closeTime1, openTime2,
                      closeTime2);
}

}  // namespace

std::vector<MarketInfo> ClickHouseBaseInfoDriver::getAllMarketInfo() {
    std::vector<MarketInfo> result;
    logFailure([&] {
        runSelect("select market, name, description, code, lastDate, openTime1, closeTime1, openTime2, closeTime2 "
                "from market",
                [&](const clickhouse::Block& b) {
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        // Column 0 is the market key; marketOf reads the remaining fields from
                        // column 1 onward.
                        result.push_back(marketOf(b, str((*column<ColumnString>(b, 0))[i]), 1, i));
                    }
                },
                [&] { result.clear(); });
    });
    return result;
}

MarketInfo ClickHouseBaseInfoDriver::getMarketInfo(const std::string& market) {
    MarketInfo result;
    // The market alone is checked before it is formatted into the SQL; escapeControlBytes keeps
    // the error text printable.
    ZEL_CHECK(isValidChIdentifier(market, 4), "market '{}' is not a valid identifier!",
              escapeControlBytes(market));
    logFailure([&] {
        runSelect(fmt::format("select name, description, code, lastDate, openTime1, closeTime1, openTime2, closeTime2 "
                            "from market where market='{}'",
                            market),
                [&](const clickhouse::Block& b) {
                    // A block of zero or several rows leaves result default-constructed.
                    if (b.GetRowCount() == 1) {
                        result = marketOf(b, market, 0, 0);
                    }
                },
                [&] { result = MarketInfo(); });
    });
    return result;
}

std::unordered_set<Datetime> ClickHouseBaseInfoDriver::getAllHolidays() {
    std::unordered_set<Datetime> result;
    logFailure([&] {
        runSelect(
            "select date from holiday",
            [&](const clickhouse::Block& b) {
                for (size_t i = 0; i < b.GetRowCount(); i++) {
                    // The set collapses duplicate dates into one entry.
                    result.insert(dayOf((*column<ColumnInt32>(b, 0))[i]));
                }
            },
            [&] { result.clear(); });
    });
    return result;
}

StockWeightList ClickHouseBaseInfoDriver::getStockWeightList(const std::string& market, const std::string& code,
                                                             Datetime start, Datetime end) {
    checkChStockKeys(market, code);
    StockWeightList result;
    logFailure([&] {
        runSelect(fmt::format("select date, countAsGift,countForSell,priceForSell,bonus,countOfIncreasement,"
                            "totalCount,freeCount,suogu from stkweight where market='{}' and code='{}' and date>={} "
                            "and date<{} order by date asc",
                            market, code, dayBound(start, true), dayBound(end, false)),
                [&](const clickhouse::Block& b) {
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        result.push_back(weightOf(b, 0, i));
                    }
                },
                [&] { result.clear(); });
    });
    return result;
}

std::unordered_map<std::string, StockWeightList> ClickHouseBaseInfoDriver::getAllStockWeightList() {
    std::unordered_map<std::string, StockWeightList> result;
    // kept carries the last key and its list across blocks of the same statement.
    KeptList<decltype(result)> kept{result, nullptr, {}};
    logFailure([&] {
        runSelect("select market,code,date,countAsGift,countForSell,priceForSell,bonus,countOfIncreasement,"
                "totalCount,freeCount,suogu from stkweight order by (market,code,date) asc",
                [&](const clickhouse::Block& b) {
                    std::string key;
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        // The key is market and code joined with no separator, e.g. "SH" and
                        // "600000" give "SH600000".
                        key.assign((*column<ColumnString>(b, 0))[i]).append((*column<ColumnString>(b, 1))[i]);
                        kept.at(key).push_back(weightOf(b, 2, i));
                    }
                },
                [&] { kept.reset(); });
    });
    return result;
}

std::vector<std::pair<size_t, std::string>> ClickHouseBaseInfoDriver::getHistoryFinanceField() {
    std::vector<std::pair<size_t, std::string>> result;
    logFailure([&] {
        runSelect(
            "select id, name from historyfinancefield",
            [&](const clickhouse::Block& b) {
                for (size_t i = 0; i < b.GetRowCount(); i++) {
                    // The Int32 id is widened through int64_t before it becomes size_t.
                    result.emplace_back(static_cast<size_t>(int64_t((*column<ColumnInt32>(b, 0))[i])),
                                        str((*column<ColumnString>(b, 1))[i]));
                }
            },
            [&] { result.clear(); });
    });
    return result;
}

std::vector<HistoryFinanceInfo> ClickHouseBaseInfoDriver::getHistoryFinance(const std::string& market,
                                                                          const std::string& code, Datetime start,
                                                                          Datetime end) {
    checkChStockKeys(market, code);
    std::vector<HistoryFinanceInfo> result;
    // A range whose start is not before its end returns an empty list without querying; start
    // equal to end counts as empty.
    if (!(start < end)) {
        return result;
    }
    // The missing pool is logged here because the catch below logs nothing.
    if (!m_pool) {
        ZEL_ERROR("The driver is not initialized!");
        return result;
    }
    try {
        runSelect(fmt::format("select file_date, report_date, values from historyfinance where market='{}' and "
                            "code='{}' and report_date >= {} and report_date < {} order by report_date asc",
                            market, code, dayBound(start, true), dayBound(end, false)),
                [&](const clickhouse::Block& b) {
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        result.push_back(financeOf(b, 0, i));
                    }
                },
                [&] { result.clear(); });
    } catch (const std::exception&) {
        // This reader reports nothing: a short list is the answer.
    }
    return result;
}

std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> ClickHouseBaseInfoDriver::getAllHistoryFinance(
    const std::atomic<bool>& stop) {
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> result;
    if (!m_pool) {
        ZEL_ERROR("The driver is not initialized!");
        return result;
    }
    KeptList<decltype(result)> kept{result, nullptr, {}};
    try {
        runSelect("select market, code, file_date, report_date, values from historyfinance order by (market, code, "
                "report_date) asc",
                [&](const clickhouse::Block& b) {
                    // Once stop is set, later blocks are skipped and the loop leaves the current
                    // block mid-way, so the map keeps a partial result.
                    if (stop.load()) {
                        return;
                    }
                    std::string key;
                    // The reservation avoids regrowth for keys up to ten characters.
                    key.reserve(10);
                    for (size_t i = 0; i < b.GetRowCount() && !stop.load(); i++) {
                        key.assign((*column<ColumnString>(b, 0))[i]).append((*column<ColumnString>(b, 1))[i]);
                        kept.at(key).push_back(financeOf(b, 2, i));
                    }
                },
                [&] { kept.reset(); });
    } catch (const std::exception&) {
        // As getHistoryFinance: what was read is the answer.
    }
    return result;
}

Parameter ClickHouseBaseInfoDriver::getFinanceInfo(const std::string& market, const std::string& code) {
    checkChStockKeys(market, code);
    // kNames[k] names column 2 + k, so this list and the SELECT columns from f.province onward
    // must stay in the same order.
    static const char* kNames[] = {
        "province",      "industry",      "zongguben",     "liutongguben",      "guojiagu",       "faqirenfarengu",
        "farengu",       "bgu",           "hgu",           "zhigonggu",         "zongzichan",     "liudongzichan",
        "gudingzichan",  "wuxingzichan",  "gudongrenshu",  "liudongfuzhai",     "changqifuzhai",  "zibengongjijin",
        "jingzichan",    "zhuyingshouru", "zhuyinglirun",  "yingshouzhangkuan", "yingyelirun",    "touzishouyu",
        "jingyingxianjinliu", "zongxianjinliu", "cunhuo",  "lirunzonghe",       "shuihoulirun",   "jinglirun",
        "weifenpeilirun", "meigujingzichan", "baoliu2"};
    Parameter result;
    logFailure([&] {
        std::string sql =
            "select f.updated_date, f.ipo_date, f.province,"
            "f.industry, f.zongguben, f.liutongguben, f.guojiagu, f.faqirenfarengu,"
            "f.farengu, f.bgu, f.hgu, f.zhigonggu, f.zongzichan, f.liudongzichan,"
            "f.gudingzichan, f.wuxingzichan, f.gudongrenshu, f.liudongfuzhai,"
            "f.changqifuzhai, f.zibengongjijin, f.jingzichan, f.zhuyingshouru,"
            "f.zhuyinglirun, f.yingshouzhangkuan, f.yingyelirun, f.touzishouyu,"
            "f.jingyingxianjinliu, f.zongxianjinliu, f.cunhuo, f.lirunzonghe,"
            "f.shuihoulirun, f.jinglirun, f.weifenpeilirun, f.meigujingzichan,"
            "f.baoliu2 from stkfinance f where f.market='";
        // market and code, already checked, are appended as text; DESC with limit 1 keeps only the
        // newest row by updated_date.
        sql.append(market).append("' and f.code = '").append(code).append("' order by updated_date DESC limit 1");
        runSelect(
            sql,
            [&](const clickhouse::Block& b) {
                if (b.GetRowCount() != 1) {
                    return;
                }
                // Both dates are stored as YYYYMMDD ints, not as Datetime.
                result.set<int>("updated_date", (*column<ColumnInt32>(b, 0))[0]);
                result.set<int>("ipo_date", (*column<ColumnInt32>(b, 1))[0]);
                for (size_t k = 0; k < std::size(kNames); k++) {
                    result.set<double>(kNames[k], (*column<ColumnFloat64>(b, 2 + k))[0]);
                }
            },
            [&] { result = Parameter(); });
        // These run after runSelect returns, so they survive a restart reset; if runSelect throws
        // they are skipped and the result has no market or code.
        result.set<std::string>("market", market);
        result.set<std::string>("code", code);
    });
    return result;
}

std::vector<ZhBond10> ClickHouseBaseInfoDriver::getAllZhBond10() {
    std::vector<ZhBond10> result;
    logFailure([&] {
        runSelect(
            "select date, value from zh_bond10 order by date",
            [&](const clickhouse::Block& b) {
                for (size_t i = 0; i < b.GetRowCount(); i++) {
                    // The Int64 value is divided by 10000, e.g. 27500 gives 2.75.
                    result.emplace_back(dayOf((*column<ColumnInt32>(b, 0))[i]),
                                        double((*column<ColumnInt64>(b, 1))[i]) / 10000.0);
                }
            },
            [&] { result.clear(); });
    });
    return result;
}

}  // namespace zel
