#pragma once
// One security of the market model. Copies share the stock's data, so an update made through
// one copy (a real-time bar) is seen by every holder; the null stock holds no data.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/ostream.h>

#include "zelmar/BaseInfo.h"
#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"

namespace zel {

class KData;
class StockManager;

class Stock {
public:
    Stock();
    Stock(const Stock&) = default;
    Stock(Stock&&) noexcept = default;
    Stock& operator=(const Stock&) = default;
    Stock& operator=(Stock&&) noexcept = default;
    ~Stock();

    bool isNull() const noexcept {
        return !m_data;
    }

    const std::string& market() const;
    const std::string& code() const;
    /// Market then code, no separator; "" for the null stock.
    const std::string& market_code() const;

    const std::string& name() const;
    uint32_t type() const;
    bool valid() const;
    /// Null when the stock information gives no date (0 or 99999999).
    Datetime startDatetime() const;
    Datetime lastDatetime() const;
    int precision() const;
    double tick() const;
    double tickValue() const;
    double minTradeNumber() const;
    double maxTradeNumber() const;

    size_t getCount(const KQuery::KType& ktype = KQuery::DAY) const;
    /// The records [start, end) of the stock's whole list that the query selects; true when
    /// that range is not empty (start and end are 0 otherwise).
    bool getIndexRange(const KQuery& query, size_t& start, size_t& end) const;

    KRecordList getKRecordList(const KQuery& query) const;
    DatetimeList getDatetimeList(const KQuery& query) const;
    TimeLineList getTimeLineList(const KQuery& query) const;
    TransList getTransList(const KQuery& query) const;
    KData getKData(const KQuery& query) const;

    /// Weights dated in [start, end); a null end means no upper bound.
    StockWeightList getWeight(const Datetime& start = Datetime::min(), const Datetime& end = Datetime()) const;
    std::vector<HistoryFinanceInfo> getHistoryFinance() const;

    /// The records of the K type when the stock preloads it, else empty.
    KRecordList getKRecordListFromBuffer(const KQuery::KType& ktype) const;
    bool isPreload(const KQuery::KType& ktype) const;
    bool isBuffer(const KQuery::KType& ktype) const;

    /// Merges a live bar into the K type's records (same date-time as the last one: widen high
    /// and low, take close, amount and volume; later: append; earlier: ignored), then tells the
    /// registered mirror sink, outside the stock's own lock.
    void realtimeUpdate(const KRecord& record, const KQuery::KType& ktype = KQuery::DAY);
    /// Date-time of the last real-time update of the K type; null before any.
    Datetime getLastUpdateTime(const KQuery::KType& ktype) const;

    bool operator==(const Stock& other) const;
    bool operator!=(const Stock& other) const {
        return !(*this == other);
    }

    // Filling the model [stand-in only]. Records must be ascending by date-time.
    void setKRecordList(const KQuery::KType& ktype, KRecordList records);
    void setTimeLineList(TimeLineList records);
    void setTransList(TransList records);
    void setWeightList(StockWeightList weights);
    void setHistoryFinance(std::vector<HistoryFinanceInfo> finance);
    void setPreload(const KQuery::KType& ktype, bool preload);

    /// Writes "Stock(SH600000 name)", or "Stock()" for the null stock.
    friend std::ostream& operator<<(std::ostream& os, const Stock& stock);

private:
    friend class StockManager;
    friend class KDataPrivatedBufferImp;
    explicit Stock(const StockInfo& info);

    /// The whole record list of the query's K type, shared, and the range [start, end) the
    /// query selects; null (start = end = 0) when that range is empty. The list stays as it
    /// is while it is held. [stand-in only]
    std::shared_ptr<const KRecordList> sharedKRecords(const KQuery& query, size_t& start, size_t& end) const;

    struct Data;
    std::shared_ptr<Data> m_data;
};

/// The stock of the process-wide stock manager; the key is upper-cased; null when unknown.
Stock getStock(const std::string& market_code);

}  // namespace zel

template <>
struct fmt::formatter<zel::Stock> : fmt::ostream_formatter {};
