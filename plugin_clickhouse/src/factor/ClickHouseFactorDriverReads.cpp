// The factor store's value reads: stored values of the wide tables and of the special factors'
// tables, loaded back as indicators bound to each stock's K data.
#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseConstants.h"
#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseScales.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "plugin_clickhouse/src/factor/FactorStoreSupport.h"
#include "plugin_clickhouse/src/factor/WideTableClaim.h"
#include "utilities/AsciiCase.h"
#include "utilities/thread/algorithm.h"
#include "zelmar/Exception.h"
#include "zelmar/KData.h"
#include "zelmar/Log.h"
#include "zelmar/Null.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/indicator/imp/IPriceList.h"

namespace zel {

using namespace factorstore;
using chscale::fromUtcSeconds;
using chscale::utcSeconds;

namespace {

/// The stored values read, as one series per (name, market, code) in the order of its first
/// value; a series' values arrive in ascending date order, though not always adjacent (the wide
/// read appends each block column by column).
class StoredSeries {
public:
    struct Series {
        std::string name;
        std::string market;
        std::string code;
        DatetimeList dates;
        PriceList values;
    };

    /// The series of (name, market, code); rows of one stock come in runs, so the last one
    /// asked for is checked first.
    Series& of(const std::string& name, std::string_view market, std::string_view code) {
        if (m_last < m_series.size()) {
            const Series& last = m_series[m_last];
            if (last.market == market && last.code == code && last.name == name) {
                return touch(m_last);
            }
        }
        std::string key = name;
        key.append(1, '\0').append(market).append(1, '\0').append(code);
        auto [it, added] = m_index.emplace(std::move(key), m_series.size());
        if (added) {
            m_series.push_back({name, std::string(market), std::string(code), {}, {}});
        }
        m_last = it->second;
        return touch(m_last);
    }

    /// A read starts: what it appends can be taken back with undoRead.
    void beginRead() {
        m_readStart = m_series.size();
        m_touched.clear();
    }
    /// Drops what the current read appended: a repeated select delivers its blocks again.
    void undoRead() {
        for (const auto& [i, size] : m_touched) {
            m_series[i].dates.resize(size);
            m_series[i].values.resize(size);
        }
        if (m_series.size() > m_readStart) {
            for (auto it = m_index.begin(); it != m_index.end();) {
                it = it->second >= m_readStart ? m_index.erase(it) : std::next(it);
            }
            m_series.resize(m_readStart);
        }
        m_touched.clear();
        m_last = SIZE_MAX;
    }

    bool empty() const { return m_series.empty(); }
    const std::vector<Series>& all() const { return m_series; }

private:
    Series& touch(size_t i) {
        if (i < m_readStart) {
            m_touched.emplace(i, m_series[i].dates.size());  // kept from its first value of this read
        }
        return m_series[i];
    }

    std::vector<Series> m_series;
    std::unordered_map<std::string, size_t> m_index;
    std::map<size_t, size_t> m_touched;  // series of an earlier read -> its size before this read
    size_t m_readStart = 0;
    size_t m_last = SIZE_MAX;
};

/// A Nullable(Float64) result column: NULL reads as NaN.
class StoredValues {
public:
    StoredValues(const clickhouse::Block& b, size_t i)
        : m_column(column<clickhouse::ColumnNullable>(b, i)),
          m_values(m_column->Nested()->As<clickhouse::ColumnFloat64>()) {
        ZEL_CHECK(m_values, "column {} '{}' is {}, expected Nullable(Float64)", i, b.GetColumnName(i),
                  b.GetColumnType(i));
    }
    double operator[](size_t row) const { return m_column->IsNull(row) ? Null<double>() : m_values->At(row); }

private:
    std::shared_ptr<const clickhouse::ColumnNullable> m_column;
    std::shared_ptr<const clickhouse::ColumnFloat64> m_values;
};

/// The first and the last trading date of the stocks' markets for the query.
std::pair<Datetime, Datetime> getDatetimeStartAndLast(const StockList& stocks, const KQuery& query) {
    Datetime start = ClickHouseConstants::CLICKHOUSE_MAX_DATE;
    Datetime last = ClickHouseConstants::CLICKHOUSE_MIN_DATE;
    std::set<std::string> markets;
    for (const Stock& stock : stocks) {
        markets.insert(stock.market());
    }
    for (const std::string& market : markets) {
        const DatetimeList days = StockManager::instance().getTradingCalendar(query, market);
        if (days.empty()) {
            continue;
        }
        start = std::min(start, days.front());
        last = std::max(last, days.back());
    }
    return {start, last};
}

/// Makes ind carry the stored series as its values, with K data of the stock and the query as
/// its context: binding it to that stock's K data for the query then keeps these values.
void setIndicatorData(Indicator& ind, const Stock& stock, const KQuery& query, const DatetimeList& date_list,
                      const PriceList& value_list) {
    ZEL_ASSERT(date_list.size() == value_list.size());
    if (ClickHouseFactorDriver::isSpecialIndicator(ind)) {
        ind = PRICELIST();
        ind.getImp()->setParam<DatetimeList>("align_date_list", date_list);
        ind.getImp()->setParam<PriceList>("data", value_list);
    }
    KRecordList records;
    records.reserve(date_list.size());
    for (const Datetime& d : date_list) {
        records.emplace_back(d, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    }
    KData context(std::make_shared<KDataPrivatedBufferImp>(stock, query, std::move(records)));
    IndicatorImp& imp = *ind.getImp();
    imp._readyBuffer(date_list.size(), 1);
    imp.m_context = context;
    std::copy(value_list.begin(), value_list.end(), imp.data(0));
    imp.updateDiscard(false);
}

/// The names of the formulas in others that have a column among the wide table's columns.
std::set<std::string> storedColumns(const std::vector<std::string>& columns, const std::vector<Indicator>& others) {
    const std::set<std::string> values(columns.begin(), columns.end());
    std::set<std::string> wanted;
    for (const Indicator& ind : others) {
        if (!isKeyColumn(ind.name()) && values.count(ind.name())) {
            wanted.insert(ind.name());
        }
    }
    return wanted;
}

/// Runs one select of stored values into stored; a repeated select first drops what its failed
/// attempt appended.
void readInto(ClickHouseConnect& conn, StoredSeries& stored, const std::string& sql,
              const std::function<void(const clickhouse::Block&)>& read) {
    stored.beginRead();
    conn.select(sql, read, [&] { stored.undoRead(); });
}

auto keyColumns(const clickhouse::Block& b) {
    return std::make_tuple(column<clickhouse::ColumnString>(b, 0), column<clickhouse::ColumnString>(b, 1),
                           column<clickhouse::ColumnUInt64>(b, 2));
}

/// The wanted columns of the wide table for the stocks between the two dates (UTC seconds).
void readWideValues(ClickHouseConnect& conn, const std::string& table, const std::set<std::string>& wanted,
                    const StockList& stocks, int64_t start_s, int64_t last_s, StoredSeries& stored) {
    std::string stockList = "(";
    for (size_t i = 0; i < stocks.size(); i++) {
        stockList += fmt::format("{}('{}','{}')", i ? "," : "", escapeChString(stocks[i].market()),
                                 escapeChString(stocks[i].code()));
    }
    stockList += ")";
    std::string names;
    for (const std::string& name : wanted) {
        names += names.empty() ? name : ", " + name;
    }
    const std::string sql = fmt::format(
        "\n    SELECT \n        CAST(market As String),\n        code,\n        "
        "toUInt64(date),\n        {}\n    FROM zel_data.{}\n    WHERE (market, code) IN {}\n "
        "       AND date>={} AND date<={}\n    ORDER BY market, code, date;",
        toAsciiUpper(names), table, stockList, start_s, last_s);
    readInto(conn, stored, sql, [&](const clickhouse::Block& b) {
        if (b.GetRowCount() == 0) {
            return;
        }
        const auto [market, code, date] = keyColumns(b);
        const size_t rows = b.GetRowCount();
        DatetimeList rowDates(rows);
        for (size_t i = 0; i < rows; i++) {
            rowDates[i] = fromUtcSeconds(date->At(i));
        }
        size_t k = 3;
        for (const std::string& name : wanted) {
            const StoredValues values(b, k++);
            for (size_t i = 0; i < rows;) {
                // One run of rows of one stock at a time.
                const std::string_view m = market->At(i), c = code->At(i);
                StoredSeries::Series& series = stored.of(name, m, c);
                for (; i < rows && market->At(i) == m && code->At(i) == c; i++) {
                    series.dates.push_back(rowDates[i]);
                    series.values.push_back(values[i]);
                }
            }
        }
    });
}

/// One stock's values of the special factor name from its table, between the two dates.
void readSpecialValues(ClickHouseConnect& conn, const std::string& table, const std::string& name, const Stock& stock,
                       int64_t start_s, int64_t last_s, StoredSeries& stored) {
    const std::string sql = fmt::format(
        "\nSELECT \n    CAST(market As String),\n    code,\n    toUInt64(date),\n    value\nFROM "
        "zel_data.{}\nWHERE market='{}' AND code='{}'\n    AND date>={} AND date<={}\nORDER BY market, "
        "code, date;",
        table, escapeChString(stock.market()), escapeChString(stock.code()), start_s, last_s);
    readInto(conn, stored, sql, [&](const clickhouse::Block& b) {
        if (b.GetRowCount() == 0) {
            return;
        }
        const auto [market, code, date] = keyColumns(b);
        const auto values = column<clickhouse::ColumnFloat64>(b, 3);
        for (size_t i = 0; i < b.GetRowCount(); i++) {
            StoredSeries::Series& series = stored.of(name, market->At(i), code->At(i));
            series.dates.push_back(fromUtcSeconds(date->At(i)));
            series.values.push_back(values->At(i));
        }
    });
}

/// One list per stock with a copy of every indicator, unbound.
std::vector<std::vector<Indicator>> unboundCopies(const std::vector<Indicator>& indicators, size_t stockCount) {
    std::vector<std::vector<Indicator>> result(stockCount);
    for (auto& list : result) {
        list.reserve(indicators.size());
        for (const Indicator& ind : indicators) {
            list.emplace_back(ind.getImp() ? ind.getImp()->clone() : std::make_shared<IndicatorImp>());
        }
    }
    return result;
}

/// Puts each stored series in the place of its stock and its formula; a later duplicate of a
/// stock or a name overwrites an earlier one.
void putStoredValues(std::vector<std::vector<Indicator>>& result, const std::vector<Indicator>& indicators,
                     const StockList& stocks, const KQuery& query, const StoredSeries& stored) {
    std::unordered_map<std::string, size_t> stockPos;
    for (size_t i = 0; i < stocks.size(); i++) {
        stockPos[stocks[i].market_code()] = i;
    }
    std::unordered_map<std::string, size_t> indPos;
    for (size_t k = 0; k < indicators.size(); k++) {
        indPos[toAsciiUpper(indicators[k].name())] = k;
    }
    for (const StoredSeries::Series& series : stored.all()) {
        const auto s = stockPos.find(series.market + series.code);
        const auto k = indPos.find(series.name);
        if (s == stockPos.end() || k == indPos.end()) {
            continue;
        }
        Indicator ind = indicators[k->second].clone();
        setIndicatorData(ind, stocks[s->second], query, series.dates, series.values);
        result[s->second][k->second] = ind;
    }
}

/// Binds every stock's indicators to its K data for the query, one stock per pool task: aligned
/// to dates (or the "SH" calendar) with align, a stock without K data then getting all-null
/// values; with to_value each keeps only its first result.
void bindToKData(std::vector<std::vector<Indicator>>& result, const StockList& stocks, const KQuery& query, bool align,
                 bool fill_null, bool to_value, const DatetimeList& dates) {
    if (align) {
        const DatetimeList d = dates.empty() ? StockManager::instance().getTradingCalendar(query, "SH") : dates;
        const Indicator null = PRICELIST(PriceList(d.size(), Null<double>()), d, 0);
        global_parallel_for_index_void(0, stocks.size(), [&](size_t i) {
            const KData kd = stocks[i].getKData(query);
            for (Indicator& ind : result[i]) {
                if (kd.empty()) {
                    ind = null;
                } else {
                    ind = ALIGN(d, fill_null)(ind)(kd);
                    if (to_value) {
                        ind = ind.getResult(0);
                    }
                }
            }
        });
    } else {
        global_parallel_for_index_void(0, stocks.size(), [&](size_t i) {
            const KData kd = stocks[i].getKData(query);
            for (Indicator& ind : result[i]) {
                ind = ind(kd);
                if (to_value) {
                    ind = ind.getResult(0);
                }
            }
        });
    }
}

}  // namespace

std::vector<std::vector<Indicator>> ClickHouseFactorDriver::loadIndicatorValues(
    const std::vector<Indicator>& indicators, const StockList& stocks, const KQuery& query, bool align, bool fill_null,
    bool to_value, const DatetimeList& dates) {
    std::vector<std::vector<Indicator>> result;
    if (indicators.empty() || stocks.empty()) {
        return result;
    }
    for (size_t i = 0; i < stocks.size(); i++) {
        ZEL_CHECK(!stocks[i].isNull(), "The {} Stock is null! {}", i, stocks[i]);
    }

    chLogAnyFailure(
        [&] {
            std::vector<Indicator> specials;
            std::vector<Indicator> others;
            for (const Indicator& ind : indicators) {
                (isSpecialIndicator(ind) ? specials : others).push_back(ind);
            }
            // No claim and no lock: a load reads the wide table as it stands, and a save's swap
            // replaces it by renaming. Only a missing table, on the path that creates it, asks for
            // the claim, once and without waiting: a writer that holds it creates the table.
            ZEL_CHECK(KQuery::isValidKType(query.kType()), "Invalid ktype! {}", query.kType());
            const std::string table = wideTableName(query.kType());
            const std::vector<std::string> columns = wideTableColumns(*m_pool->getWaitFor(0), table);
            if (columns.empty() && query.kType() != KQuery::DAY) {
                if (const auto held = WideTableClaim::tryTake(m_connectParam, table, m_claimTimes)) {
                    prepareWideTable(*m_pool->getWaitFor(0), query.kType());
                }
            }
            const std::set<std::string> wanted = storedColumns(columns, others);
            const auto [start, last] = getDatetimeStartAndLast(stocks, query);
            const int64_t start_s = utcSeconds(start);
            const int64_t last_s = utcSeconds(last);

            StoredSeries stored;
            if (!wanted.empty()) {
                readWideValues(*m_pool->getWaitFor(0), table, wanted, stocks, start_s, last_s, stored);
            }
            // A special factor's table is created only when it is missing: a user who may only
            // read loads the values of the tables that exist.
            std::vector<std::pair<std::string, std::string>> specialTables;  // (name, table)
            for (const Indicator& ind : specials) {
                const std::string name = ind.name();
                if (!isValidName(name)) {
                    continue;
                }
                std::string special = priceListTableName(name, query.kType());
                if (!tableExists(*m_pool->getWaitFor(0), special)) {
                    special = _getPriceListTableName(name, query.kType());
                }
                specialTables.emplace_back(name, special);
            }
            for (const Stock& stock : stocks) {
                for (const auto& [name, special] : specialTables) {
                    readSpecialValues(*m_pool->getWaitFor(0), special, name, stock, start_s, last_s, stored);
                }
            }

            result = unboundCopies(indicators, stocks.size());
            if (stored.empty()) {
                return;
            }
            putStoredValues(result, indicators, stocks, query, stored);
            bindToKData(result, stocks, query, align, fill_null, to_value, dates);
        },
        failedText("loadIndicatorValues"));
    return result;
}

}  // namespace zel
