/*
 * Reads K-data from a segment mapped by ShmSegmentView without locks. Each query finds its entry
 * through the K-type row and a search by market code, then runs under underSeq, which brackets the
 * work between two loads of the entry's sequence counter and retries while a writer is mid-update.
 * Impl holds the view; lookup and dateRange serve the view, count, date-range and list queries.
 * tryGetKRecordView hands out a pointer into the mapped run rather than a copy.
 */
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"

#include <sched.h>

#include <cstring>
#include <exception>

#include "plugin_mirrorhub/src/ipc/ShmRecordIterator.h"
#include "zelmar/Log.h"
#include "zelmar/Null.h"

namespace zel::ipc {

namespace {

// Every reader here treats an all-ones count as a miss.
constexpr uint64_t kNullCount = ~uint64_t(0);

// Runs f(count) between two counter loads, up to kReadTries times, until it
// reads a stable even counter. f returns false for a definite miss (no retry);
// retry() undoes a partial answer before the next try.
template <typename F, typename R>
bool underSeq(const ShmStockEntry* entry, F&& f, R&& retry) {
    // Each odd counter seen uses up a try; after kReadTries tries without a stable read the answer
    // is a miss.
    for (int t = 0; t < shmseq::kReadTries; ++t) {
        const uint32_t s1 = shmseq::loadSeq(entry);
        if (s1 & 1u) {
            ::sched_yield();
            continue;
        }
        const uint64_t count = shmseq::loadCount(entry);
        const uint64_t capacity = shmseq::loadCapacity(entry);
        // A count beyond the capacity or the all-ones value is a definite miss, not retried.
        if (count > capacity || count == kNullCount) {
            return false;
        }
        bool hit = f(count);
        // A counter that moved since s1 means f may have seen a torn count or records, so its
        // answer is dropped.
        if (shmseq::validate(entry, s1)) {
            return hit;
        }
        retry();
    }
    return false;
}

}  // namespace

KDataShmReader::KDataShmReader() = default;
KDataShmReader::~KDataShmReader() = default;

void KDataShmReader::close() {
    m_impl.reset();
}

bool KDataShmReader::open(const std::string& name) {
    // Closed first, so a failed open leaves the reader with no segment rather than the previous
    // one.
    close();
    try {
        auto impl = std::make_unique<Impl>();
        if (!impl->view.open(name, kKDataShmMagic, kKDataShmVersion, sizeof(ShmStockEntry))) {
            return false;
        }
        m_impl = std::move(impl);
        return true;
    } catch (const std::exception& e) {
        ZEL_WARN("Failed open kdata shm cache {}: {}", name, e.what());
    } catch (...) {
        ZEL_WARN("Failed open kdata shm cache: {}!", name);
    }
    return false;
}

const std::string& KDataShmReader::name() const {
    // A reference must be returned even with no segment open.
    static const std::string s_empty;
    return m_impl ? m_impl->view.name() : s_empty;
}

uint64_t KDataShmReader::epoch() const {
    return m_impl ? m_impl->view.epoch() : 0;
}

uint64_t KDataShmReader::coveredCount() const {
    return m_impl ? m_impl->view.coveredCount() : 0;
}

bool KDataShmReader::coversKType(const std::string& ktype) const {
    return m_impl && m_impl->view.row(upperShmKey(ktype)) != nullptr;
}

const ShmStockEntry* KDataShmReader::Impl::lookup(const std::string& market_code, const std::string& ktype) const {
    const ShmSegmentView::Row* row = view.row(upperShmKey(ktype));
    if (!row) {
        return nullptr;
    }
    return ShmSegmentView::findEntry(reinterpret_cast<const ShmStockEntry*>(row->entries), row->count, market_code);
}

bool KDataShmReader::Impl::dateRange(const KRecord* records, uint64_t n, const KQuery& query, uint64_t& start,
                                     uint64_t& end) {
    if (n == 0) {
        return false;
    }
    // The date-time is the first word of a record, its raw value a signed tick count.
    auto ticksAt = [records](uint64_t i) {
        return static_cast<int64_t>(shmseq::ref(*reinterpret_cast<const uint64_t*>(records + i)).load(
            std::memory_order_relaxed));
    };
    // First index in [from, n) whose ticks are not below value. Example: ticks 10,20,30,40 with
    // start 15 and end 40 give a=1, b=3, the records 20 and 30; the end is exclusive.
    auto lowerBound = [&](uint64_t from, int64_t value) {
        uint64_t lo = from, hi = n;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (ticksAt(mid) < value) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    };
    const uint64_t a = lowerBound(0, query.startDatetime().ticks());
    // Searched from a, since the end cannot lie before the start's position.
    const uint64_t b = lowerBound(a, query.endDatetime().ticks());
    if (a >= b) {
        return false;
    }
    start = a;
    end = b;
    return true;
}

bool KDataShmReader::tryGetCount(const std::string& market_code, const std::string& ktype, uint64_t& count) const {
    if (!m_impl) {
        return false;
    }
    const ShmStockEntry* entry = m_impl->lookup(market_code, ktype);
    if (!entry) {
        return false;
    }
    const uint64_t n = shmseq::loadCount(entry);
    // A single load outside underSeq; unlike the other queries, a zero count is a miss here.
    if (n == 0 || n == kNullCount || n > shmseq::loadCapacity(entry)) {
        return false;
    }
    count = n;
    return true;
}

bool KDataShmReader::tryGetKRecordView(const std::string& market_code, const std::string& ktype, uint64_t start,
                                       uint64_t end, const KRecord*& records, uint64_t& length) const {
    records = nullptr;
    length = 0;
    if (!m_impl) {
        return false;
    }
    const ShmStockEntry* entry = m_impl->lookup(market_code, ktype);
    if (!entry || !m_impl->runFits(entry) || start >= end) {
        return false;
    }
    uint64_t len = 0;
    const bool hit = underSeq(
        entry,
        [&](uint64_t count) {
            // Example: start 5, end 100 and count 20 give len 15.
            if (start >= count) {
                return false;
            }
            len = std::min(end, count) - start;
            return true;
        },
        [] {});
    if (hit) {
        // Only the length was read under the counter; the records behind the pointer are read by
        // the caller afterwards.
        records = m_impl->run(entry) + start;
        length = len;
    }
    return hit;
}

bool KDataShmReader::tryGetIndexRangeByDate(const std::string& market_code, const KQuery& query, uint64_t& start,
                                            uint64_t& end) const {
    start = 0;
    end = 0;
    // Only date queries have a date range to search.
    if (!m_impl || query.queryType() != KQuery::DATE) {
        return false;
    }
    const ShmStockEntry* entry = m_impl->lookup(market_code, query.kType());
    if (!entry || !m_impl->runFits(entry)) {
        return false;
    }
    const KRecord* run = m_impl->run(entry);
    uint64_t a = 0, b = 0;
    const bool hit = underSeq(
        entry, [&](uint64_t count) { return Impl::dateRange(run, count, query, a, b); }, [] {});
    if (hit) {
        start = a;
        end = b;
    }
    return hit;
}

bool KDataShmReader::tryGetKRecordList(const std::string& market_code, const KQuery& query,
                                       std::vector<KRecord>& list) const {
    // The list is emptied on every miss and holds exactly the answer on a hit: a
    // caller that reuses its list pays no construction of elements it already has,
    // and a fresh list is allocated once and filled straight from the segment.
    const bool hit = tryReadSegment(market_code, query, list);
    if (!hit) {
        list.clear();
    }
    return hit;
}

bool KDataShmReader::tryReadSegment(const std::string& market_code, const KQuery& query,
                                    std::vector<KRecord>& list) const {
    if (!m_impl) {
        return false;
    }
    const ShmStockEntry* entry = m_impl->lookup(market_code, query.kType());
    if (!entry || !m_impl->runFits(entry)) {
        return false;
    }
    // Negative indexes are a miss before any read.
    if (query.queryType() == KQuery::INDEX && (query.start() < 0 || query.end() < 0)) {
        return false;
    }
    const KRecord* run = m_impl->run(entry);
    return underSeq(
        entry,
        [&](uint64_t count) {
            if (count == 0) {
                return false;
            }
            uint64_t a = 0, b = 0;
            if (query.queryType() == KQuery::INDEX) {
                a = static_cast<uint64_t>(query.start());
                // The end is clipped to the count but the start is not: a start at or past the
                // count gives a >= b and so an empty list, which still counts as a hit.
                b = std::min(static_cast<uint64_t>(query.end()), count);
            } else if (query.queryType() == KQuery::DATE) {
                // A date range with no records, like a query type other than INDEX or DATE, leaves
                // a=b=0 and answers with an empty list as a hit.
                if (!Impl::dateRange(run, count, query, a, b)) {
                    a = b = 0;
                }
            }
            // Example: a=2, b=7 into a list of 9 cuts it to 5 and copies over them; into a list of
            // 3 it is cleared and appended.
            if (a < b && list.size() >= b - a) {
                // Records already there are overwritten by the bulk copy.
                list.resize(b - a);
                shmseq::copyRecords(list.data(), run + a, b - a);
            } else if (a < b) {
                // A fresh (or shorter) list is grown by copy-constructing each record from
                // the run, with no default construction to overwrite.
                list.clear();
                appendShmRecords(list, run + a, b - a);
            } else {
                list.clear();
            }
            return true;
        },
        [] {});
}

}  // namespace zel::ipc
