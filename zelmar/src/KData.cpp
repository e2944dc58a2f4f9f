/*
 * KData is a handle on a shared KDataImp. The buffer imp either borrows a slice of the stock's
 * shared record list, kept as a start pointer and a size, or owns a list it is given. A null stock
 * gives a KData with no imp at all. getKData widens a span of dates to whole calendar periods of
 * the coarser of the two K types, then builds a new query on the same stock. Two KData compare
 * equal when they share one imp or have the same stock and query.
 */
#include "zelmar/KData.h"

#include <algorithm>

#include "zelmar/Exception.h"
#include "zelmar/src/TextUtil.h"

namespace zel {

KDataImp::KDataImp(const Stock& stock, const KQuery& query) : m_stock(stock), m_query(query) {}

KDataImp::~KDataImp() = default;

KDataPrivatedBufferImp::KDataPrivatedBufferImp(const Stock& stock, const KQuery& query) : KDataImp(stock, query) {
    // Range and records under one lock of the stock: a live bar cannot come in between. The
    // stock never changes a list it has handed out, so sharing it is as good as a copy.
    size_t end = 0;
    // sharedKRecords sets m_start and end to the query's slice of the returned list. If no list
    // comes back, the pointer and size keep the values the class starts them with.
    m_records = stock.sharedKRecords(query, m_start, end);
    if (m_records) {
        m_first = m_records->data() + m_start;
        m_size = end - m_start;
    }
}

KDataPrivatedBufferImp::KDataPrivatedBufferImp(const Stock& stock, const KQuery& query, KRecordList records)
    : KDataImp(stock, query) {
    // m_first is taken from the heap-held list. Moving the shared_ptr afterwards does not move the
    // vector's elements, so the pointer stays valid for as long as m_records holds the list.
    auto own = std::make_shared<const KRecordList>(std::move(records));
    m_first = own->data();
    m_size = own->size();
    m_records = std::move(own);
}

KDataPrivatedBufferImp::~KDataPrivatedBufferImp() = default;

KData::KData(const Stock& stock, const KQuery& query) {
    // A null stock leaves m_imp empty, and getStock and getQuery then return default objects.
    if (!stock.isNull()) {
        m_imp = std::make_shared<KDataPrivatedBufferImp>(stock, query);
    }
}

KData::KData(std::shared_ptr<KDataImp> imp) : m_imp(std::move(imp)) {}

const KRecord& KData::operator[](size_t pos) const {
    // pos counts from the first record of this KData's own slice, not from the start of the
    // stock's whole list.
    ZEL_CHECK(pos < size(), "index out of range! pos: {}, size: {}", pos, size());
    return m_imp->data()[pos];
}

const KRecord& KData::front() const {
    ZEL_CHECK(!empty(), "KData is empty!");
    return m_imp->data()[0];
}

const KRecord& KData::back() const {
    ZEL_CHECK(!empty(), "KData is empty!");
    // With the slice start s and size n, this is the record at s+n-1 in the stock's list.
    return m_imp->data()[m_imp->size() - 1];
}

DatetimeList KData::getDatetimeList() const {
    DatetimeList dates;
    dates.reserve(size());
    const KRecord* records = m_imp ? m_imp->data() : nullptr;
    for (size_t i = 0; i < size(); ++i) {
        dates.push_back(records[i].datetime);
    }
    return dates;
}

Stock KData::getStock() const {
    return m_imp ? m_imp->getStock() : Stock();
}

KQuery KData::getQuery() const {
    return m_imp ? m_imp->getQuery() : KQuery();
}

namespace {

// The enumerators are in ascending order of length, and std::max in getOtherQueryByDate relies on
// that order to pick the coarser period.
enum class Period { day, week, month, quarter, halfyear, year };

// The calendar period a K type's bars fit in: shorter-than-day types share the day.
Period periodOf(const KQuery::KType& ktype) {
    // Upper-casing lets "week" match WEEK. The base minute and hour types fall through to the day.
    const std::string kt = detail::upperCopy(ktype);
    if (kt == KQuery::WEEK) {
        return Period::week;
    }
    if (kt == KQuery::MONTH) {
        return Period::month;
    }
    if (kt == KQuery::QUARTER) {
        return Period::quarter;
    }
    if (kt == KQuery::HALFYEAR) {
        return Period::halfyear;
    }
    if (kt == KQuery::YEAR) {
        return Period::year;
    }
    if (KQuery::isBaseKType(kt)) {
        return Period::day;
    }
    // An extra K type: rated by its length.
    const int64_t seconds = KQuery::getKTypeInSeconds(kt);
    if (seconds <= KQuery::getKTypeInSeconds(KQuery::DAY)) {
        return Period::day;
    }
    if (seconds <= KQuery::getKTypeInSeconds(KQuery::WEEK)) {
        return Period::week;
    }
    if (seconds <= KQuery::getKTypeInSeconds(KQuery::MONTH)) {
        return Period::month;
    }
    if (seconds <= KQuery::getKTypeInSeconds(KQuery::QUARTER)) {
        return Period::quarter;
    }
    if (seconds <= KQuery::getKTypeInSeconds(KQuery::HALFYEAR)) {
        return Period::halfyear;
    }
    return Period::year;
}

Datetime periodStart(Period p, const Datetime& d) {
    switch (p) {
        case Period::day: return d.startOfDay();
        case Period::week: return d.startOfWeek();
        case Period::month: return d.startOfMonth();
        case Period::quarter: return d.startOfQuarter();
        case Period::halfyear: return d.startOfHalfyear();
        case Period::year: return d.startOfYear();
    }
    // Reached only for a value outside the enumerators; it falls back to the day.
    return d.startOfDay();
}

// 00:00 of the period's last day. For the day this is the day itself: endOfDay() is 23:59:59,
// and one day past that would take in the next day's bars.
Datetime periodLastDay(Period p, const Datetime& d) {
    switch (p) {
        case Period::day: return d.startOfDay();
        case Period::week: return d.endOfWeek();
        case Period::month: return d.endOfMonth();
        case Period::quarter: return d.endOfQuarter();
        case Period::halfyear: return d.endOfHalfyear();
        case Period::year: return d.endOfYear();
    }
    return d.startOfDay();
}

}  // namespace

KQuery KData::getOtherQueryByDate(const Datetime& start, const Datetime& end, const KQuery::KType& ktype) const {
    const KQuery own = getQuery();
    // Example: the own query is WEEK and ktype is DAY, so p is the week. The new query then runs
    // from 00:00 of the start's week to the day after the end's week ends, which is exclusive. It
    // always keeps the own recover type.
    const Period p = std::max(periodOf(own.kType()), periodOf(ktype));
    return KQuery(periodStart(p, start), periodLastDay(p, end) + TimeDelta(1), detail::upperCopy(ktype),
                  own.recoverType());
}

KData KData::getKData(const KQuery::KType& ktype) const {
    // An empty KData returns a default KData, with no stock or query to carry over.
    if (empty()) {
        return KData();
    }
    return KData(getStock(), getOtherQueryByDate(front().datetime, back().datetime, ktype));
}

bool KData::operator==(const KData& other) const {
    if (!m_imp || !other.m_imp) {
        // If either side has no imp, they are equal only when both have none.
        return m_imp == other.m_imp;
    }
    // Separate buffers still compare equal on the same stock and query. This includes one built
    // from a given list of records, whatever those records hold.
    return m_imp == other.m_imp ||
           (m_imp->getStock() == other.m_imp->getStock() && m_imp->getQuery() == other.m_imp->getQuery());
}

}  // namespace zel
