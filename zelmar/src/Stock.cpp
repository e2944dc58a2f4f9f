/*
 * Stock is a handle to shared per-stock data: copies of a Stock share one Data, and a
 * default-constructed Stock has none, so every accessor falls back to an empty or default value.
 * Data holds fields derived once from StockInfo, read without locking, and mutable record lists
 * guarded by a shared_mutex, with K records keyed by upper-case K type. Queries select a [start,
 * end) slice by index or by date through selectRange. sharedKRecords hands out a whole list and
 * marks it, so the next write copies it first. Setters replace lists whole under the unique lock,
 * and realtimeUpdate notifies the IPC sink after unlocking.
 */
#include "zelmar/Stock.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "zelmar/KData.h"
#include "zelmar/Null.h"
#include "zelmar/Services.h"
#include "zelmar/StockManager.h"
#include "zelmar/ipc/ShmHooks.h"
#include "zelmar/src/IndexRange.h"
#include "zelmar/src/TextUtil.h"

namespace zel {

namespace {

const std::string& emptyText() {
    // Returned when there is no data, so the string accessors can hand out const references
    // without a temporary.
    static const std::string text;
    return text;
}

const StockInfo& nullInfo() {
    // A default StockInfo whose fields the numeric accessors read for a null stock.
    static const StockInfo info;
    return info;
}

// 0 and 99999999 are the stock information's "no date".
Datetime dateFromInfo(uint64_t ymd) {
    if (ymd == 0 || ymd == 99999999ULL) {
        return Datetime();
    }
    // A std::exception thrown by Datetime for any other value also becomes the null Datetime, so
    // building Data never fails on a bad date.
    try {
        return Datetime(ymd);
    } catch (const std::exception&) {
        return Datetime();
    }
}

// [start, end) of a list of `count` records that the query selects; false (and 0, 0) when empty.
template <class Records>
bool selectRange(const Records& records, const KQuery& query, size_t& start, size_t& end) {
    start = 0;
    end = 0;
    if (query.queryType() == KQuery::INDEX) {
        // Index queries are decided entirely by detail::indexRange on the record count.
        return detail::indexRange(query.start(), query.end(), records.size(), start, end);
    }
    if (query.queryType() != KQuery::DATE) {
        // Any query type other than INDEX and DATE selects nothing.
        return false;
    }
    // lower_bound needs the records sorted by datetime; the start date is inclusive and the end
    // date exclusive.
    auto byDate = [](const auto& record, const Datetime& d) { return record.datetime < d; };
    const auto first = std::lower_bound(records.begin(), records.end(), query.startDatetime(), byDate);
    const Datetime last = query.endDatetime();
    // A null end date leaves the range open to the last record; e.g. records on days 1, 2, 3, 4
    // with start day 2 and end day 4 give first at index 1 and stop at index 3, so [1, 3).
    const auto stop = last.isNull() ? records.end() : std::lower_bound(first, records.end(), last, byDate);
    // stop is searched from first and never lies before it, so equality means no record falls in
    // the range, including when the end date is at or before the start date.
    if (first >= stop) {
        return false;
    }
    start = static_cast<size_t>(first - records.begin());
    end = static_cast<size_t>(stop - records.begin());
    return true;
}

template <class Records>
Records selectRecords(const Records& records, const KQuery& query) {
    size_t start = 0;
    size_t end = 0;
    if (!selectRange(records, query, start, end)) {
        return {};
    }
    // Copies the slice, so the result shares no storage with the stock.
    return Records(records.begin() + static_cast<std::ptrdiff_t>(start),
                   records.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

struct Stock::Data {
    explicit Data(const StockInfo& i)
        : info(i),
          marketCode(i.market + i.code),
          codeKey(std::hash<std::string>{}(marketCode)),
          start(dateFromInfo(i.startDate)),
          last(dateFromInfo(i.endDate)) {}

    // A K type's records. K data share the list instead of copying it; a list that has been
    // handed out is never changed again: the next live bar writes a new one, so every K data
    // keeps the records it was made with.
    struct Records {
        // Starts as an empty list, so an entry created by operator[] is never null.
        std::shared_ptr<KRecordList> list = std::make_shared<KRecordList>();
        // Set under the shared lock by the readers that take the list, so atomic.
        mutable std::atomic<bool> handedOut{false};
    };

    const KRecordList* records(const std::string& ktype) const {
        auto it = kRecords.find(ktype);
        // The raw pointer stays valid only while the caller holds the mutex.
        return it == kRecords.end() ? nullptr : it->second.list.get();
    }

    /// The list the next change may write in place; the caller holds the unique lock.
    KRecordList& writable(const std::string& ktype) {
        // operator[] creates an empty entry for an unseen K type, which is why the unique lock is
        // needed here.
        Records& r = kRecords[ktype];
        // Once sharedKRecords has handed this list out, the first write clones it and clears the
        // mark, so later writes go to the private copy in place until the next hand-out; relaxed
        // order suffices because the stock's mutex orders it.
        if (r.handedOut.load(std::memory_order_relaxed)) {
            r.list = std::make_shared<KRecordList>(*r.list);
            r.handedOut.store(false, std::memory_order_relaxed);
        }
        return *r.list;
    }

    // Written once at construction, read without the lock.
    const StockInfo info;
    const std::string marketCode;
    const uint64_t codeKey;  // a hash of marketCode: distinct data with other codes differ in it
    const Datetime start;
    const Datetime last;

    // Guards every field below it; the const fields above are read without it.
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Records> kRecords;  // by upper-case K type
    TimeLineList timeLine;
    TransList trans;
    StockWeightList weights;
    std::vector<HistoryFinanceInfo> finance;
    // K types whose records count as loaded into the buffer; getKRecordListFromBuffer and
    // isPreload answer only for types set true here.
    std::unordered_map<std::string, bool> preload;
    // Datetime of the latest accepted realtimeUpdate, per upper-case K type.
    std::unordered_map<std::string, Datetime> lastUpdate;
};

Stock::Stock() = default;
Stock::~Stock() = default;

// Each Stock built from information gets its own Data, so two such stocks share no records and
// compare equal only through their market codes.
Stock::Stock(const StockInfo& info) : m_data(std::make_shared<Data>(info)) {}

const std::string& Stock::market() const {
    return m_data ? m_data->info.market : emptyText();
}
const std::string& Stock::code() const {
    return m_data ? m_data->info.code : emptyText();
}
const std::string& Stock::market_code() const {
    return m_data ? m_data->marketCode : emptyText();
}
const std::string& Stock::name() const {
    return m_data ? m_data->info.name : emptyText();
}
uint32_t Stock::type() const {
    // Reads the field from nullInfo when there is no data, so a null stock reports StockInfo's
    // default values.
    return (m_data ? m_data->info : nullInfo()).type;
}
bool Stock::valid() const {
    // Requires both data and a nonzero valid flag in the information.
    return m_data && m_data->info.valid != 0;
}
Datetime Stock::startDatetime() const {
    return m_data ? m_data->start : Datetime();
}
Datetime Stock::lastDatetime() const {
    return m_data ? m_data->last : Datetime();
}
int Stock::precision() const {
    return static_cast<int>((m_data ? m_data->info : nullInfo()).precision);
}
double Stock::tick() const {
    return (m_data ? m_data->info : nullInfo()).tick;
}
double Stock::tickValue() const {
    return (m_data ? m_data->info : nullInfo()).tickValue;
}
double Stock::minTradeNumber() const {
    return (m_data ? m_data->info : nullInfo()).minTradeNumber;
}
double Stock::maxTradeNumber() const {
    return (m_data ? m_data->info : nullInfo()).maxTradeNumber;
}

size_t Stock::getCount(const KQuery::KType& ktype) const {
    if (!m_data) {
        return 0;
    }
    std::shared_lock lock(m_data->mutex);
    // The K type is upper-cased on every lookup, so "day" and "DAY" name the same list.
    const KRecordList* list = m_data->records(detail::upperCopy(ktype));
    return list ? list->size() : 0;
}

bool Stock::getIndexRange(const KQuery& query, size_t& start, size_t& end) const {
    start = 0;
    end = 0;
    if (!m_data) {
        return false;
    }
    std::shared_lock lock(m_data->mutex);
    const KRecordList* list = m_data->records(detail::upperCopy(query.kType()));
    // False with 0, 0 both when the K type has no list and when the query selects nothing.
    return list && selectRange(*list, query, start, end);
}

KRecordList Stock::getKRecordList(const KQuery& query) const {
    if (!m_data) {
        return {};
    }
    std::shared_lock lock(m_data->mutex);
    const KRecordList* list = m_data->records(detail::upperCopy(query.kType()));
    // A copy of the selected slice; later updates to the stock do not change it.
    return list ? selectRecords(*list, query) : KRecordList();
}

std::shared_ptr<const KRecordList> Stock::sharedKRecords(const KQuery& query, size_t& start, size_t& end) const {
    start = 0;
    end = 0;
    if (!m_data) {
        return nullptr;
    }
    std::shared_lock lock(m_data->mutex);
    auto it = m_data->kRecords.find(detail::upperCopy(query.kType()));
    // start and end locate the query's slice within the whole list that is returned.
    if (it == m_data->kRecords.end() || !selectRange(*it->second.list, query, start, end)) {
        return nullptr;
    }
    // Marked under the shared lock, hence the atomic; the next writable call for this K type then
    // copies the list before changing it.
    it->second.handedOut.store(true, std::memory_order_relaxed);
    return it->second.list;
}

DatetimeList Stock::getDatetimeList(const KQuery& query) const {
    // The dates come from a copied slice, so this costs a full copy of the selected records.
    KRecordList records = getKRecordList(query);
    DatetimeList dates;
    dates.reserve(records.size());
    for (const auto& r : records) {
        dates.push_back(r.datetime);
    }
    return dates;
}

TimeLineList Stock::getTimeLineList(const KQuery& query) const {
    if (!m_data) {
        return {};
    }
    std::shared_lock lock(m_data->mutex);
    // Time-line and trans records are selected by the same index or date rule, using their
    // datetime member.
    return selectRecords(m_data->timeLine, query);
}

TransList Stock::getTransList(const KQuery& query) const {
    if (!m_data) {
        return {};
    }
    std::shared_lock lock(m_data->mutex);
    return selectRecords(m_data->trans, query);
}

KData Stock::getKData(const KQuery& query) const {
    // The KData constructor does the loading; nothing here takes the stock's lock.
    return KData(*this, query);
}

StockWeightList Stock::getWeight(const Datetime& start, const Datetime& end) const {
    StockWeightList result;
    if (!m_data) {
        return result;
    }
    std::shared_lock lock(m_data->mutex);
    for (const auto& w : m_data->weights) {
        // Start inclusive, end exclusive, a null end leaves the range open; weights are scanned in
        // stored order, so no sorting is assumed.
        if (w.datetime() >= start && (end.isNull() || w.datetime() < end)) {
            result.push_back(w);
        }
    }
    return result;
}

std::vector<HistoryFinanceInfo> Stock::getHistoryFinance() const {
    if (!m_data) {
        return {};
    }
    std::shared_lock lock(m_data->mutex);
    return m_data->finance;
}

KRecordList Stock::getKRecordListFromBuffer(const KQuery::KType& ktype) const {
    if (!m_data) {
        return {};
    }
    // Called before this stock's lock is taken, and even when the K type turns out not to be
    // preloaded.
    standin::callBufferReadHook(market_code(), ktype);
    const std::string kt = detail::upperCopy(ktype);
    std::shared_lock lock(m_data->mutex);
    auto it = m_data->preload.find(kt);
    // A K type never set, or set false by setPreload, yields an empty list even when records
    // exist.
    if (it == m_data->preload.end() || !it->second) {
        return {};
    }
    const KRecordList* list = m_data->records(kt);
    // The whole list as a copy, with no query applied.
    return list ? *list : KRecordList();
}

bool Stock::isPreload(const KQuery::KType& ktype) const {
    if (!m_data) {
        return false;
    }
    std::shared_lock lock(m_data->mutex);
    auto it = m_data->preload.find(detail::upperCopy(ktype));
    return it != m_data->preload.end() && it->second;
}

bool Stock::isBuffer(const KQuery::KType& ktype) const {
    // Gives the same answer as isPreload for every K type.
    return isPreload(ktype);
}

void Stock::realtimeUpdate(const KRecord& record, const KQuery::KType& ktype) {
    // A record with a null datetime is dropped before any lock or notification.
    if (!m_data || record.datetime.isNull()) {
        return;
    }
    const std::string kt = detail::upperCopy(ktype);
    {
        std::unique_lock lock(m_data->mutex);
        KRecordList& list = m_data->writable(kt);
        // A newer bar is appended, the same bar is merged and an older one is ignored; e.g. with a
        // last bar at 10:00, a 10:01 record appends, a second 10:01 record merges into it, and a
        // 09:59 record changes nothing.
        if (list.empty() || list.back().datetime < record.datetime) {
            list.push_back(record);
        } else if (list.back().datetime == record.datetime) {
            KRecord& last = list.back();
            // Merging keeps the widest high and low seen for the bar, while close, amount and
            // volume are overwritten, not added.
            last.high = std::max(last.high, record.high);
            last.low = std::min(last.low, record.low);
            last.close = record.close;
            last.amount = record.amount;
            last.volume = record.volume;
        } else {
            // An older record leaves lastUpdate untouched and sends no notification.
            return;
        }
        // Set for both appended and merged records.
        m_data->lastUpdate[kt] = record.datetime;
    }
    // Outside the stock's lock: the sink may read this stock back.
    ipc::detail::notifyRealtimeUpdate(m_data->marketCode, kt, record);
}

Datetime Stock::getLastUpdateTime(const KQuery::KType& ktype) const {
    if (!m_data) {
        return Datetime();
    }
    std::shared_lock lock(m_data->mutex);
    auto it = m_data->lastUpdate.find(detail::upperCopy(ktype));
    return it == m_data->lastUpdate.end() ? Datetime() : it->second;
}

// The stand-in's own way to decide: the same shared data is the same stock; distinct
// data (a stock made again from its information) is the same stock when the market codes
// match, which the codes' hashes mostly rule out without reading the texts. A search of a
// list of stocks compares one stock with every entry, so this must cost about what a host's
// comparison of identities costs.
bool Stock::operator==(const Stock& other) const {
    if (m_data == other.m_data) {
        return true;
    }
    if (!m_data || !other.m_data) {
        // With exactly one side null, they are equal only when the other stock's market code is
        // empty.
        return market_code() == other.market_code();
    }
    // The hash comparison is a cheap early-out; equal hashes still need the string comparison.
    return m_data->codeKey == other.m_data->codeKey && m_data->marketCode == other.m_data->marketCode;
}

void Stock::setKRecordList(const KQuery::KType& ktype, KRecordList records) {
    if (!m_data) {
        return;
    }
    std::unique_lock lock(m_data->mutex);
    Data::Records& r = m_data->kRecords[detail::upperCopy(ktype)];
    // Installs a fresh list instead of writing into the old one, so K data already holding the old
    // list keep it unchanged.
    r.list = std::make_shared<KRecordList>(std::move(records));
    // The new list has not been handed out yet, so writes may go in place until the next
    // sharedKRecords.
    r.handedOut.store(false, std::memory_order_relaxed);
}

void Stock::setTimeLineList(TimeLineList records) {
    if (!m_data) {
        return;
    }
    std::unique_lock lock(m_data->mutex);
    // Replaces the whole list; date selection assumes it is sorted by datetime, which is not
    // checked here.
    m_data->timeLine = std::move(records);
}

void Stock::setTransList(TransList records) {
    if (!m_data) {
        return;
    }
    std::unique_lock lock(m_data->mutex);
    m_data->trans = std::move(records);
}

void Stock::setWeightList(StockWeightList weights) {
    if (!m_data) {
        return;
    }
    std::unique_lock lock(m_data->mutex);
    m_data->weights = std::move(weights);
}

void Stock::setHistoryFinance(std::vector<HistoryFinanceInfo> finance) {
    if (!m_data) {
        return;
    }
    std::unique_lock lock(m_data->mutex);
    m_data->finance = std::move(finance);
}

void Stock::setPreload(const KQuery::KType& ktype, bool preload) {
    if (!m_data) {
        return;
    }
    std::unique_lock lock(m_data->mutex);
    // Keyed upper-case like the records, so isPreload finds it whatever case the caller uses.
    m_data->preload[detail::upperCopy(ktype)] = preload;
}

std::ostream& operator<<(std::ostream& os, const Stock& stock) {
    if (stock.isNull()) {
        return os << "Stock()";
    }
    return os << "Stock(" << stock.market_code() << " " << stock.name() << ")";
}

Stock getStock(const std::string& market_code) {
    // Delegates to the manager singleton; an unknown code gives a null Stock.
    return StockManager::instance().getStock(market_code);
}

}  // namespace zel
