/*
 * Keeps a registry of extra K-line types built on a base type, and turns base bars into bars of
 * those types on request. A type is either fixed-count, merging every n consecutive base bars, or
 * phase-end, merging consecutive base bars that share a phase end computed from their date-time.
 * An m_bars of 0 marks the phase-end kind. getExtraKRecordList looks the type up, copies its entry
 * and dispatches on m_bars. The count and index-range functions build the full list through it,
 * and a type must be registered before it is queried.
 */
#include "plugin_periodix/src/KTypeExtra.h"

#include <algorithm>
#include <limits>

#include "utilities/TextEscape.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/Null.h"

namespace zel::extra {

// Registry keyed by the name as returned by upper; registration, lookups and counts all go through
// that form.
std::unordered_map<std::string, KTypeExtra> g_ktype_extra;

// Phase-end type: minutes is the period as given, and m_bars stays 0, which is what selects
// phaseEndRecords.
KTypeExtra::KTypeExtra(const std::string& ktype, const std::string& basetype, int32_t minutes,
                       const PhaseEndFunc& phaseEnd)
    : m_ktype(ktype), m_basetype(basetype), m_minutes(minutes), m_bars(0), getPhaseEnd(phaseEnd) {
    ZEL_CHECK(m_minutes > 0, "minutes must > 0!");
    ZEL_CHECK(getPhaseEnd, "getPhaseEnd is null!");
}

// Fixed-count type: the period is derived, e.g. a 5-minute base with bars 3 gives m_minutes 15.
// getPhaseEnd stays empty and the fixed-count path never calls it.
KTypeExtra::KTypeExtra(const std::string& ktype, const std::string& basetype, int32_t bars)
    : m_ktype(ktype), m_basetype(basetype), m_bars(bars) {
    ZEL_CHECK(bars > 0, "bars must > 0!");
    m_minutes = KQuery::getKTypeInMin(basetype) * bars;
}

namespace {

// Used as an index end meaning through the last bar; normalise caps it at the count.
constexpr int64_t kAllIndex = std::numeric_limits<int64_t>::max();

std::string upper(const std::string& ktype) {
    return KQuery::getKTypeName(ktype);
}

/// Open stays that of the first base bar; a NaN in `b` never replaces high or low.
void merge(KRecord& x, const KRecord& b) {
    // Bars are merged in time order, so close ends as the last merged bar's close while amount and
    // volume are summed. The date-time is left to the caller.
    x.close = b.close;
    if (b.high > x.high) {
        x.high = b.high;
    }
    if (b.low < x.low) {
        x.low = b.low;
    }
    x.amount += b.amount;
    x.volume += b.volume;
}

/// Compares each bar's phase end with the last group only: a function that is not monotone
/// starts a new group whenever its value changes.
KRecordList _groupByPhaseEnd(const PhaseEndFunc& getPhaseEnd, const KRecordList& base) {
    KRecordList groups;
    if (base.empty()) {
        return groups;
    }
    // The first bar opens the first group, dated by its phase end rather than its own date-time.
    groups.push_back(base.front());
    groups.back().datetime = getPhaseEnd(base.front().datetime);
    for (size_t i = 1; i < base.size(); ++i) {
        const Datetime key = getPhaseEnd(base[i].datetime);
        if (key == groups.back().datetime) {
            merge(groups.back(), base[i]);
        } else {
            groups.push_back(base[i]);
            groups.back().datetime = key;
        }
    }
    return groups;
}

/// Groups counted from the first bar of `base`; the last one may be short.
KRecordList _groupByBars(const KRecordList& base, int32_t n) {
    KRecordList groups;
    // Enough room for every group, including a short last one: 11 bars in groups of 5 make 3.
    groups.reserve(base.size() / static_cast<size_t>(n) + 1);
    for (size_t i = 0; i < base.size(); ++i) {
        if (i % static_cast<size_t>(n) == 0) {
            groups.push_back(base[i]);
        } else {
            merge(groups.back(), base[i]);
            // A group is dated by its latest bar, so a group of 5 carries the date-time of its
            // fifth bar.
            groups.back().datetime = base[i].datetime;
        }
    }
    return groups;
}

/// Negative positions count from the end; the end is capped at the count. Empty unless s < e.
bool normalise(int64_t s, int64_t e, size_t count, size_t& start, size_t& end) {
    // Example with count 10: s -3 becomes 7 and e -1 becomes 9, giving [7, 9); an s of -20 clamps
    // to 0. A start beyond the count is not capped but fails the start < end test.
    const auto c = static_cast<int64_t>(count);
    if (s < 0) {
        s = std::max<int64_t>(s + c, 0);
    }
    if (e < 0) {
        e = std::max<int64_t>(e + c, 0);
    }
    start = static_cast<size_t>(s);
    end = std::min(static_cast<size_t>(e), count);
    return start < end;
}

/// The groups from the first one dated at or after `start`.
KRecordList fromDate(KRecordList groups, const Datetime& start) {
    // The binary search needs groups sorted by date-time; both groupers keep base order.
    const auto first = std::lower_bound(groups.begin(), groups.end(), start,
                                        [](const KRecord& r, const Datetime& d) { return r.datetime < d; });
    groups.erase(groups.begin(), first);
    return groups;
}

/// `d` moved by `minutes`, held inside [Datetime::min(), Datetime::max()]: the host's arithmetic
/// throws outside it, and no base bar lies there. Null stays null.
Datetime shifted(const Datetime& d, int64_t minutes) {
    if (d.isNull()) {
        return d;
    }
    const int64_t delta = Minutes(minutes).ticks();
    // Compared by difference rather than by adding first, so the bound check itself cannot
    // overflow the tick count.
    if (delta < 0 && d.ticks() - Datetime::min().ticks() < -delta) {
        return Datetime::min();
    }
    if (delta > 0 && Datetime::max().ticks() - d.ticks() < delta) {
        return Datetime::max();
    }
    return d + Minutes(minutes);
}

KRecordList fixedCountRecords(const KTypeExtra& extra, const Stock& stock, const KQuery& query) {
    const int32_t n = extra.m_bars;
    // Base bars are read from the earliest date, so groups are counted from the stock's first bar
    // and their boundaries do not move with the query's start; groups dated before the start are
    // dropped afterwards.
    if (query.queryType() == KQuery::DATE) {
        const KRecordList base =
            stock.getKRecordList(KQuery(Datetime::min(), query.endDatetime(), extra.m_basetype, query.recoverType()));
        return fromDate(_groupByBars(base, n), query.startDatetime());
    }
    if (query.queryType() == KQuery::INDEX) {
        const size_t count = stock.getCount(extra.m_basetype);
        // Rounds up so a short last group counts: 12 bars in groups of 5 make 3 groups.
        const size_t groups = (count + static_cast<size_t>(n) - 1) / static_cast<size_t>(n);
        size_t s = 0;
        size_t e = 0;
        if (!normalise(query.start(), query.end(), groups, s, e)) {
            return {};
        }
        // Group indices scale to base indices: with n 5, groups [2, 3) read base bars [10, 15), of
        // which 12 exist, so the last group holds 2 bars.
        const KRecordList base = stock.getKRecordList(
            KQuery(static_cast<int64_t>(s * n), static_cast<int64_t>(e * n), extra.m_basetype, query.recoverType()));
        return _groupByBars(base, n);
    }
    return {};
}

KRecordList phaseEndRecords(const KTypeExtra& extra, const Stock& stock, const KQuery& query) {
    const int64_t m = extra.m_minutes;
    if (query.queryType() == KQuery::DATE) {
        // The base window is widened by m minutes on each side, then groups dated before the start
        // are removed.
        const KRecordList base =
            stock.getKRecordList(KQuery(shifted(query.startDatetime(), -m), shifted(query.endDatetime(), m),
                                        extra.m_basetype, query.recoverType()));
        return fromDate(_groupByPhaseEnd(extra.getPhaseEnd, base), query.startDatetime());
    }
    if (query.queryType() == KQuery::INDEX) {
        // The number of groups is known only after grouping, so all base bars are read and the
        // index range is applied to the groups.
        const KRecordList base =
            stock.getKRecordList(KQuery(int64_t(0), kAllIndex, extra.m_basetype, query.recoverType()));
        if (base.empty()) {
            return {};
        }
        KRecordList groups = _groupByPhaseEnd(extra.getPhaseEnd, base);
        size_t s = 0;
        size_t e = 0;
        if (!normalise(query.start(), query.end(), groups.size(), s, e)) {
            return {};
        }
        return KRecordList(groups.begin() + static_cast<std::ptrdiff_t>(s),
                           groups.begin() + static_cast<std::ptrdiff_t>(e));
    }
    return {};
}

}  // namespace

void registerKTypeExtra(const std::string& ktype, const std::string& basetype, int n, const PhaseEndFunc& getPhaseEnd) {
    const std::string nktype = upper(ktype);
    // A base type cannot be registered as an extra type, and an extra type must build on a base
    // type.
    ZEL_CHECK(!KQuery::isBaseKType(nktype), "Invalid ktype: {}! It's bastktype.", escapeControlBytes(ktype));
    const std::string nbasetype = upper(basetype);
    ZEL_CHECK(KQuery::isBaseKType(nbasetype), "Invalid basetype: {}!", basetype);
    auto iter = g_ktype_extra.find(nktype);
    ZEL_CHECK(iter == g_ktype_extra.end(), "ktype: {} is already registered!", ktype);
    // The entry is built before the map is touched, so a failed check leaves it unchanged.
    KTypeExtra entry = getPhaseEnd ? KTypeExtra(nktype, nbasetype, n, getPhaseEnd) : KTypeExtra(nktype, nbasetype, n);
    g_ktype_extra.emplace(nktype, std::move(entry));
}

void releaseKExtra() {
    g_ktype_extra.clear();
}

bool isExtraKType(const std::string& ktype) {
    return g_ktype_extra.find(upper(ktype)) != g_ktype_extra.end();
}

std::vector<std::string> getExtraKTypeList() {
    std::vector<std::string> result;
    result.reserve(g_ktype_extra.size());
    for (const auto& entry : g_ktype_extra) {
        result.push_back(entry.first);
    }
    return result;
}

int getKTypeExtraMinutes(const std::string& ktype) {
    auto iter = g_ktype_extra.find(upper(ktype));
    // Zero for an unregistered type.
    return iter == g_ktype_extra.end() ? 0 : iter->second.m_minutes;
}

KRecordList getExtraKRecordList(const Stock& stock, const KQuery& query) {
    const std::string name = upper(query.kType());
    auto iter = g_ktype_extra.find(name);
    // An unknown type is logged and yields an empty list instead of throwing.
    if (iter == g_ktype_extra.end()) {
        ZEL_ERROR("Invalid extra ktype: {}!", escapeControlBytes(name));
        return {};
    }
    // A copy: the phase-end function runs on the caller's data without the registry.
    const KTypeExtra extra = iter->second;
    return extra.m_bars > 0 ? fixedCountRecords(extra, stock, query) : phaseEndRecords(extra, stock, query);
}

size_t getStockExtraCount(const Stock& stock, const std::string& ktype) {
    // Builds the whole list over all base bars, without recovery, and counts it.
    return getExtraKRecordList(stock, KQuery(int64_t(0), kAllIndex, upper(ktype), KQuery::NO_RECOVER)).size();
}

bool getStockExtraIndexRange(const Stock& stock, const KQuery& query, size_t& start, size_t& end) {
    if (query.queryType() == KQuery::DATE) {
        // Both outputs are zeroed first, so every false return leaves them at 0.
        start = 0;
        end = 0;
        // Positions found in this list, built over all base bars, are indices into the full extra
        // list.
        const KRecordList list =
            getExtraKRecordList(stock, KQuery(int64_t(0), kAllIndex, upper(query.kType()), KQuery::NO_RECOVER));
        if (list.empty()) {
            return false;
        }
        auto byDate = [](const KRecord& r, const Datetime& d) { return r.datetime < d; };
        const auto lo = std::lower_bound(list.begin(), list.end(), query.startDatetime(), byDate);
        if (lo == list.end()) {
            return false;
        }
        // The null end sorts after every date-time, so it selects to the last bar.
        const auto hi = std::lower_bound(lo, list.end(), query.endDatetime(), byDate);
        // Empty when the end falls at or before the start.
        if (lo >= hi) {
            return false;
        }
        start = static_cast<size_t>(lo - list.begin());
        end = static_cast<size_t>(hi - list.begin());
        return true;
    }
    if (query.queryType() == KQuery::INDEX) {
        start = 0;
        end = 0;
        const size_t count = getStockExtraCount(stock, query.kType());
        if (count == 0) {
            return false;
        }
        size_t s = 0;
        size_t e = 0;
        // Same rules as in the queries: with count 10, a start of -3 and the full end give [7,
        // 10).
        if (!normalise(query.start(), query.end(), count, s, e)) {
            return false;
        }
        start = s;
        end = e;
        return true;
    }
    return false;
}

}  // namespace zel::extra
