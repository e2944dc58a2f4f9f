#include "plugin_clickhouse/src/ClickHouseKDataDriver.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include <boost/lexical_cast.hpp>
#include <fmt/format.h>

#include "common_clickhouse/ClickHouseConstants.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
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
Datetime clampToChRange(const Datetime& d) {
    return std::clamp(d, ClickHouseConstants::CLICKHOUSE_MIN_DATE, ClickHouseConstants::CLICKHOUSE_MAX_DATE);
}

uint64_t chSeconds(const Datetime& d) {
    return static_cast<uint64_t>(clampToChRange(d).timestampUTC() / 1000000);
}

Datetime fromChSeconds(uint32_t seconds) {
    return Datetime::fromTimestampUTC(static_cast<int64_t>(seconds) * 1000000);
}

/// Row 0 of column 0 of the first block that has rows.
struct SingleValueReader {
    uint64_t& value;
    void operator()(const Block& block) const {
        if (block.GetRowCount() == 0) {
            return;
        }
        auto column = block[0]->As<ColumnUInt64>();
        ZEL_ASSERT(column);
        value = column->At(0);
    }
};

struct KRecordReader {
    KRecordList& out;
    void operator()(const Block& block) const {
        const size_t rows = block.GetRowCount();
        if (rows == 0) {
            return;
        }
        auto date = block[0]->As<ColumnUInt32>();
        ZEL_ASSERT(date);
        auto open = block[1]->As<ColumnUInt32>();
        ZEL_ASSERT(open);
        auto high = block[2]->As<ColumnUInt32>();
        ZEL_ASSERT(high);
        auto low = block[3]->As<ColumnUInt32>();
        ZEL_ASSERT(low);
        auto close = block[4]->As<ColumnUInt32>();
        ZEL_ASSERT(close);
        auto amount = block[5]->As<ColumnUInt64>();
        ZEL_ASSERT(amount);
        auto volume = block[6]->As<ColumnUInt64>();
        ZEL_ASSERT(volume);
        out.reserve(out.size() + rows);
        for (size_t i = 0; i < rows; i++) {
            out.emplace_back(fromChSeconds((*date)[i]), double((*open)[i]) / 1000.0, double((*high)[i]) / 1000.0,
                             double((*low)[i]) / 1000.0, double((*close)[i]) / 1000.0,
                             double((*amount)[i]) / 10000.0, double((*volume)[i]) / 1000.0);
        }
    }
};

// Time-line rows: date, price, vol. Transaction rows add buyorsell. Each reader builds one
// record form from them.
template <typename Make>
struct TickReader {
    bool withDirection;
    Make make;
    void operator()(const Block& block) const {
        const size_t rows = block.GetRowCount();
        if (rows == 0) {
            return;
        }
        auto date = block[0]->As<ColumnUInt32>();
        ZEL_ASSERT(date);
        auto price = block[1]->As<ColumnUInt32>();
        ZEL_ASSERT(price);
        auto vol = block[2]->As<ColumnUInt32>();
        ZEL_ASSERT(vol);
        std::shared_ptr<const ColumnUInt8> direct;
        if (withDirection) {
            direct = block[3]->As<ColumnUInt8>();
            ZEL_ASSERT(direct);
        }
        for (size_t i = 0; i < rows; i++) {
            make(fromChSeconds((*date)[i]), double((*price)[i]) / 1000.0, double((*vol)[i]),
                 direct ? int((*direct)[i]) : 0);
        }
    }
};

template <typename Make>
TickReader<Make> tickReader(bool withDirection, Make make) {
    return TickReader<Make>{withDirection, std::move(make)};
}

// Where a select's rows land: a retried select delivers its whole result again, so the rows
// of the failed attempt are dropped first.
template <typename List, typename Reader>
void selectInto(ClickHouseConnect& client, const std::string& sql, List& out, const Reader& reader) {
    client.select(sql, [&](const Block& block) { reader(block); }, [&] { out.clear(); });
}

uint64_t selectCount(ClickHouseConnect& client, const std::string& sql) {
    uint64_t value = 0;
    client.select(sql, SingleValueReader{value}, [&] { value = 0; });
    return value;
}

/// The statements of one tick table.
struct TickTable {
    const char* countSql;
    const char* ascSql;
    const char* descSql;
    const char* fromSql;
    const char* rangeSql;
    const char* allSql;   // no date bound (time lines by date only)
    const char* untilSql; // end bound only (time lines by date only)
};

const TickTable kTimeLine{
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

const TickTable kTrans{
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
std::string tickDateSql(const TickTable& table, const std::string& market, const std::string& code,
                        const KQuery& query, bool fullForms) {
    const Datetime& start = query.startDatetime();
    const Datetime& end = query.endDatetime();
    if (start.isNull() || (!end.isNull() && end <= start)) {
        return {};
    }
    if (!end.isNull() && end <= ClickHouseConstants::CLICKHOUSE_MIN_DATE) {
        return {};
    }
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
    int64_t start = query.start();
    int64_t end = query.end();
    const int64_t count = static_cast<int64_t>(selectCount(client, fmt::format(fmt::runtime(table.countSql), market, code)));
    if (start < 0) {
        start = std::max<int64_t>(start + count, 0);
    }
    if (end == Null<int64_t>()) {
        end = count;
    } else if (end < 0) {
        end += count;
        if (end < 0) {
            return {};
        }
    }
    if (end <= start || start >= count) {
        return {};
    }
    const int64_t n = end - start;
    return start < count / 2 ? fmt::format(fmt::runtime(table.ascSql), market, code, start, n)
                             : fmt::format(fmt::runtime(table.descSql), market, code, count - start, n);
}

/// Runs a reader's statements; a failure is logged with the reader's name and the records
/// read so far stay.
template <typename Body>
void guardedRead(const char* reader, const std::string& market, const std::string& code, const KQuery& query,
                 Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed {} {}{} {} error! {}", reader, market, code, query, e.what());
    } catch (...) {
        ZEL_ERROR("Failed {} {}{} {} Unknown error!", reader, market, code, query);
    }
}

void addTimeLineBar(KRecordList& out, const Datetime& d, double price, double vol, int) {
    out.emplace_back(d, 0.0, 0.0, 0.0, price, 0.0, vol);
}

void addTransBar(KRecordList& out, const Datetime& d, double price, double vol, int direction) {
    out.emplace_back(d, double(direction), 0.0, 0.0, price, 0.0, vol);
}

/// One load of every stock: rows arrive ordered by market, code and date, so a stock's rows
/// form one run and the map is searched only where the key changes.
struct AllLoad {
    std::unordered_map<std::string, KRecordList> result;
    const std::atomic<bool>& stop;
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
        result.clear();
        last = nullptr;
        lastKey.clear();
    }
};

struct AllKRecordReader {
    AllLoad& load;
    void operator()(const Block& block) const {
        if (load.stop.load()) {
            return;
        }
        const size_t rows = block.GetRowCount();
        if (rows == 0) {
            return;
        }
        auto market = block[0]->As<ColumnString>();
        ZEL_ASSERT(market);
        auto code = block[1]->As<ColumnString>();
        ZEL_ASSERT(code);
        auto date = block[2]->As<ColumnUInt32>();
        ZEL_ASSERT(date);
        auto open = block[3]->As<ColumnUInt32>();
        ZEL_ASSERT(open);
        auto high = block[4]->As<ColumnUInt32>();
        ZEL_ASSERT(high);
        auto low = block[5]->As<ColumnUInt32>();
        ZEL_ASSERT(low);
        auto close = block[6]->As<ColumnUInt32>();
        ZEL_ASSERT(close);
        auto amount = block[7]->As<ColumnUInt64>();
        ZEL_ASSERT(amount);
        auto volume = block[8]->As<ColumnUInt64>();
        ZEL_ASSERT(volume);
        std::string key;
        key.reserve(24);
        for (size_t i = 0; i < rows && !load.stop.load(); i++) {
            key.clear();
            key.append((*market)[i]).append((*code)[i]);
            load.entry(key).emplace_back(fromChSeconds((*date)[i]), double((*open)[i]) / 1000.0,
                                         double((*high)[i]) / 1000.0, double((*low)[i]) / 1000.0,
                                         double((*close)[i]) / 1000.0, double((*amount)[i]) / 10000.0,
                                         double((*volume)[i]) / 1000.0);
        }
    }
};

struct AllTickReader {
    AllLoad& load;
    bool withDirection;
    void operator()(const Block& block) const {
        if (load.stop.load()) {
            return;
        }
        const size_t rows = block.GetRowCount();
        if (rows == 0) {
            return;
        }
        auto market = block[0]->As<ColumnString>();
        ZEL_ASSERT(market);
        auto code = block[1]->As<ColumnString>();
        ZEL_ASSERT(code);
        auto date = block[2]->As<ColumnUInt32>();
        ZEL_ASSERT(date);
        auto price = block[3]->As<ColumnUInt32>();
        ZEL_ASSERT(price);
        auto vol = block[4]->As<ColumnUInt32>();
        ZEL_ASSERT(vol);
        std::shared_ptr<const ColumnUInt8> direct;
        if (withDirection) {
            direct = block[5]->As<ColumnUInt8>();
            ZEL_ASSERT(direct);
        }
        std::string key;
        key.reserve(24);
        for (size_t i = 0; i < rows && !load.stop.load(); i++) {
            key.clear();
            key.append((*market)[i]).append((*code)[i]);
            load.entry(key).emplace_back(fromChSeconds((*date)[i]), direct ? double((*direct)[i]) : 0.0, 0.0, 0.0,
                                         double((*price)[i]) / 1000.0, 0.0, double((*vol)[i]));
        }
    }
};

template <typename Reader>
std::unordered_map<std::string, KRecordList> loadAll(ClickHouseConnect* client, const char* sqlFormat,
                                                     const KQuery::KType& ktype, const Datetime& start,
                                                     const std::atomic<bool>& stop, bool withDirection) {
    AllLoad load{{}, stop, nullptr, {}};
    if (stop.load() || start.isNull()) {
        return {};
    }
    try {
        ZEL_CHECK(client, "Not initialized!");
        const std::string sql =
            fmt::format(fmt::runtime(sqlFormat), ClickHouseKDataDriver::_getTableName(ktype), chSeconds(start));
        Reader reader = [&] {
            if constexpr (std::is_same_v<Reader, AllTickReader>) {
                return Reader{load, withDirection};
            } else {
                (void)withDirection;
                return Reader{load};
            }
        }();
        client->select(sql, reader, [&] { load.restart(); });
    } catch (const std::exception& e) {
        ZEL_ERROR("fetch data error! {}", e.what());
    } catch (...) {
        ZEL_ERROR("fetch data error! Unknown error!");
    }
    return std::move(load.result);
}

}  // namespace

ClickHouseKDataDriver::ClickHouseKDataDriver() : KDataDriver("clickhouse") {}

ClickHouseKDataDriver::~ClickHouseKDataDriver() = default;

std::shared_ptr<KDataDriver> ClickHouseKDataDriver::_clone() {
    return std::make_shared<ClickHouseKDataDriver>();
}

bool ClickHouseKDataDriver::_init() {
    ZEL_CHECK(!m_client, "Maybe repeat initialization!");
    static const std::pair<const char*, const char*> kKeys[] = {
        {"host", "localhost"}, {"usr", "default"}, {"pwd", ""}, {"db", "zel_data"}, {"port", "9000"}};
    Parameter connectParam;
    for (const auto& [key, fallback] : kKeys) {
        if (!m_params.have(key)) {
            m_params.set<std::string>(key, fallback);
        }
        const std::string value = m_params.get<std::string>(key);
        if (std::string(key) == "port") {
            connectParam.set<int>("port", static_cast<int>(boost::lexical_cast<unsigned int>(value)));
        } else {
            connectParam.set<std::string>(key, value);
        }
    }
    m_client = std::make_unique<ClickHouseConnect>(connectParam);
    return true;
}

std::string ClickHouseKDataDriver::_getTableName(const KQuery::KType& ktype) {
    if (ktype == KQuery::TIMELINE) {
        return "timeline";
    }
    if (ktype == KQuery::TRANS) {
        return "transdata";
    }
    std::string name = fmt::format("{}_k", KQuery::getKTypeName(ktype));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!isValidChIdentifier(name, name.size())) {
        ZEL_THROW("Invalid ktype: {}", ktype);
    }
    return name;
}

size_t ClickHouseKDataDriver::getCount(const std::string& market, const std::string& code,
                                       const KQuery::KType& ktype) {
    checkChStockKeys(market, code);
    try {
        if (!m_client) {
            return 0;
        }
        return selectCount(*m_client, fmt::format("select count(1) from {} where market='{}' and code='{}'",
                                                  _getTableName(ktype), market, code));
    } catch (const std::exception&) {
        // A count the server cannot give reads as no records; the caller sees an empty stock.
        return 0;
    }
}

bool ClickHouseKDataDriver::getIndexRangeByDate(const std::string& market, const std::string& code,
                                                const KQuery& query, size_t& start, size_t& end) {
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
    try {
        ZEL_CHECK(m_client, "Not initialized!");
        uint64_t startIx = 0;
        uint64_t endIx = 0;
        // An open end counts every row: the bounds are clamped like those of a date read.
        const Datetime endDate =
            query.endDatetime().isNull() ? ClickHouseConstants::CLICKHOUSE_MAX_DATE : query.endDatetime();
        m_client->select(
            fmt::format("select COUNT(CASE WHEN date <{} THEN 1 END) AS startix, COUNT(CASE WHEN date <{} THEN 1 END) "
                        "AS endix from {} where market='{}' and code='{}'",
                        chSeconds(query.startDatetime()), chSeconds(endDate), table, market, code),
            [&](const clickhouse::Block& block) {
                if (block.GetRowCount() == 0) {
                    return;
                }
                auto s = block[0]->As<ColumnUInt64>();
                ZEL_ASSERT(s);
                auto e = block[1]->As<ColumnUInt64>();
                ZEL_ASSERT(e);
                startIx = s->At(0);
                endIx = e->At(0);
            });
        start = startIx;
        end = endIx;
        return true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed getIndexRangeByDate {}{} {}! error: {}", market, code, query, e.what());
    } catch (...) {
        ZEL_ERROR("Failed getIndexRangeByDate {}{} {}! Unknown error!", market, code, query);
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
    const size_t end = query.end() == Null<int64_t>() ? SIZE_MAX : static_cast<size_t>(query.end());
    return _getKRecordList(market, code, query.kType(), start, end);
}

KRecordList ClickHouseKDataDriver::_getKRecordList(const std::string& market, const std::string& code,
                                                   const KQuery::KType& ktype, size_t start, size_t end) {
    KRecordList result;
    if (start >= end) {
        return result;
    }
    try {
        const size_t count = getCount(market, code, ktype);
        if (count == 0 || start >= count || !m_client) {
            return result;
        }
        const size_t n = (end == SIZE_MAX ? count : end) - start;
        const std::string table = _getTableName(ktype);
        const std::string sql =
            start < count / 2
                ? fmt::format("select toUInt32(date), open, high, low, close, amount, volume from {} where "
                              "market='{}' and code='{}' order by date limit {}, {}",
                              table, market, code, start, n)
                : fmt::format("select * from (select toUInt32(date) as date, open, high, low, close, amount, volume "
                              "from {} where market='{}' and code='{}' order by date desc limit {}) a order by date "
                              "limit 0, {}",
                              table, market, code, count - start, n);
        selectInto(*m_client, sql, result, KRecordReader{result});
    } catch (const std::exception&) {
        // The records read so far are the answer; the host treats a short list as the end.
    }
    return result;
}

KRecordList ClickHouseKDataDriver::_getKRecordList(const std::string& market, const std::string& code,
                                                   const KQuery::KType& ktype, const Datetime& start,
                                                   const Datetime& end) {
    KRecordList result;
    if (start.isNull() || (!end.isNull() && start >= end)) {
        return result;
    }
    if (!end.isNull() && end <= ClickHouseConstants::CLICKHOUSE_MIN_DATE) {
        return result;
    }
    try {
        if (!m_client) {
            return result;
        }
        const std::string table = _getTableName(ktype);
        const bool bounded = start > ClickHouseConstants::CLICKHOUSE_MIN_DATE;
        const char* kColumns = "select toUInt32(date), open, high, low, close, amount, volume from {} where market='{}' "
                               "and code='{}'";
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
        selectInto(*m_client, sql, result, KRecordReader{result});
    } catch (const std::exception&) {
        // As the index form: what was read is the answer.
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
    ZEL_ERROR("Invalid queryType! {}{} {}", market, code, query);
    return {};
}

TransList ClickHouseKDataDriver::getTransList(const std::string& market, const std::string& code,
                                              const KQuery& query) {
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

// The eight tick readers: a statement (date or index form) and a record form.

TimeLineList ClickHouseKDataDriver::_getTimeLineListByDate(const std::string& market, const std::string& code,
                                                           const KQuery& query) {
    TimeLineList out;
    guardedRead("_getTimeLineListByDate", market, code, query, [&] {
        const std::string sql = tickDateSql(kTimeLine, market, code, query, true);
        if (sql.empty()) return;
        ZEL_CHECK(m_client, "Not initialized!");
        selectInto(*m_client, sql, out, tickReader(false, [&](const Datetime& d, double p, double v, int) {
                       out.emplace_back(d, p, v);
                   }));
    });
    return out;
}

TimeLineList ClickHouseKDataDriver::_getTimeLineListByIndex(const std::string& market, const std::string& code,
                                                            const KQuery& query) {
    TimeLineList out;
    guardedRead("_getTimeLineListByIndex", market, code, query, [&] {
        ZEL_CHECK(m_client, "Not initialized!");
        const std::string sql = tickIndexSql(*m_client, kTimeLine, market, code, query);
        if (sql.empty()) return;
        selectInto(*m_client, sql, out, tickReader(false, [&](const Datetime& d, double p, double v, int) {
                       out.emplace_back(d, p, v);
                   }));
    });
    return out;
}

KRecordList ClickHouseKDataDriver::_getTimeLineListByDateAsKRecord(const std::string& market,
                                                                   const std::string& code, const KQuery& query) {
    KRecordList out;
    guardedRead("_getTimeLineListByDateAsKRecord", market, code, query, [&] {
        const std::string sql = tickDateSql(kTimeLine, market, code, query, false);
        if (sql.empty()) return;
        ZEL_CHECK(m_client, "Not initialized!");
        selectInto(*m_client, sql, out, tickReader(false, [&](const Datetime& d, double p, double v, int dir) {
                       addTimeLineBar(out, d, p, v, dir);
                   }));
    });
    return out;
}

KRecordList ClickHouseKDataDriver::_getTimeLineListByIndexAsKRecord(const std::string& market,
                                                                    const std::string& code, const KQuery& query) {
    KRecordList out;
    guardedRead("_getTimeLineListByIndexAsKRecord", market, code, query, [&] {
        ZEL_CHECK(m_client, "Not initialized!");
        const std::string sql = tickIndexSql(*m_client, kTimeLine, market, code, query);
        if (sql.empty()) return;
        selectInto(*m_client, sql, out, tickReader(false, [&](const Datetime& d, double p, double v, int dir) {
                       addTimeLineBar(out, d, p, v, dir);
                   }));
    });
    return out;
}

TransList ClickHouseKDataDriver::_getTransListByDate(const std::string& market, const std::string& code,
                                                     const KQuery& query) {
    TransList out;
    guardedRead("_getTransListByDate", market, code, query, [&] {
        const std::string sql = tickDateSql(kTrans, market, code, query, false);
        if (sql.empty()) return;
        ZEL_CHECK(m_client, "Not initialized!");
        selectInto(*m_client, sql, out, tickReader(true, [&](const Datetime& d, double p, double v, int dir) {
                       out.emplace_back(d, p, v, dir);
                   }));
    });
    return out;
}

TransList ClickHouseKDataDriver::_getTransListByIndex(const std::string& market, const std::string& code,
                                                      const KQuery& query) {
    TransList out;
    guardedRead("_getTransListByIndex", market, code, query, [&] {
        ZEL_CHECK(m_client, "Not initialized!");
        const std::string sql = tickIndexSql(*m_client, kTrans, market, code, query);
        if (sql.empty()) return;
        selectInto(*m_client, sql, out, tickReader(true, [&](const Datetime& d, double p, double v, int dir) {
                       out.emplace_back(d, p, v, dir);
                   }));
    });
    return out;
}

KRecordList ClickHouseKDataDriver::_getTransListByDateAsKRecord(const std::string& market, const std::string& code,
                                                                const KQuery& query) {
    KRecordList out;
    guardedRead("_getTransListByDateAsKRecord", market, code, query, [&] {
        const std::string sql = tickDateSql(kTrans, market, code, query, false);
        if (sql.empty()) return;
        ZEL_CHECK(m_client, "Not initialized!");
        selectInto(*m_client, sql, out, tickReader(true, [&](const Datetime& d, double p, double v, int dir) {
                       addTransBar(out, d, p, v, dir);
                   }));
    });
    return out;
}

KRecordList ClickHouseKDataDriver::_getTransListByIndexAsRecord(const std::string& market, const std::string& code,
                                                                const KQuery& query) {
    KRecordList out;
    guardedRead("_getTransListByIndexAsRecord", market, code, query, [&] {
        ZEL_CHECK(m_client, "Not initialized!");
        const std::string sql = tickIndexSql(*m_client, kTrans, market, code, query);
        if (sql.empty()) return;
        selectInto(*m_client, sql, out, tickReader(true, [&](const Datetime& d, double p, double v, int dir) {
                       addTransBar(out, d, p, v, dir);
                   }));
    });
    return out;
}

std::unordered_map<std::string, KRecordList> ClickHouseKDataDriver::getAllKRecordList(const KQuery::KType& ktype,
                                                                                     const Datetime& start,
                                                                                     const std::atomic<bool>& stop) {
    if (ktype == KQuery::TIMELINE) {
        return _getAllTimeLineAsKRecordList(ktype, start, stop);
    }
    if (ktype == KQuery::TRANS) {
        return _getAllTransAsKRecordList(ktype, start, stop);
    }
    return _getAllKRecordList(ktype, start, stop);
}

std::unordered_map<std::string, KRecordList> ClickHouseKDataDriver::_getAllKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    return loadAll<AllKRecordReader>(
        m_client.get(),
        "select toString(market), toString(code), toUInt32(date), open, high, low, close, amount, volume from {} "
        "where date>={} order by (market, code, date)",
        ktype, start, stop, false);
}

std::unordered_map<std::string, KRecordList> ClickHouseKDataDriver::_getAllTimeLineAsKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    return loadAll<AllTickReader>(m_client.get(),
                                  "select toString(market), toString(code), toUInt32(date), price, vol from {} where "
                                  "date>={} order by (market, code, date) asc",
                                  ktype, start, stop, false);
}

std::unordered_map<std::string, KRecordList> ClickHouseKDataDriver::_getAllTransAsKRecordList(
    const KQuery::KType& ktype, const Datetime& start, const std::atomic<bool>& stop) {
    return loadAll<AllTickReader>(m_client.get(),
                                  "select toString(market), toString(code), toUInt32(date), price, vol, buyorsell "
                                  "from {} where date>={} order by (market, code, date) asc",
                                  ktype, start, stop, true);
}

}  // namespace zel
