#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"

#include <sched.h>

#include <cctype>
#include <cstring>
#include <exception>

#include "plugin_mirrorhub/src/ipc/ShmSegment.h"
#include "zelmar/Log.h"
#include "zelmar/Null.h"

namespace zel::ipc {

namespace {

constexpr uint64_t kNullCount = ~uint64_t(0);

std::string _upper(const char* s, size_t n) {
    std::string r(s, n);
    for (auto& c : r) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return r;
}

// Runs f(count) between two counter loads, up to kReadTries times, until it
// reads a stable even counter. f returns false for a definite miss (no retry);
// retry() undoes a partial answer before the next try.
template <typename F, typename R>
bool _underSeq(const ShmStockEntry* entry, F&& f, R&& retry) {
    for (int t = 0; t < shmseq::kReadTries; ++t) {
        const uint32_t s1 = shmseq::loadSeq(entry);
        if (s1 & 1u) {
            ::sched_yield();
            continue;
        }
        const uint64_t count = shmseq::loadCount(entry);
        const uint64_t capacity = shmseq::loadCapacity(entry);
        if (count > capacity || count == kNullCount) {
            return false;
        }
        bool hit = f(count);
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
    close();
    try {
        auto impl = std::make_unique<Impl>();
        if (!shmseg::openSegment(name, sizeof(ShmKDataHeader), impl->shm, impl->region)) {
            return false;
        }
        const auto* base = static_cast<const unsigned char*>(impl->region.get_address());
        const uint64_t mapped = impl->region.get_size();
        const auto* header = reinterpret_cast<const ShmKDataHeader*>(base);
        if (shmseq::ref(header->magic).load(std::memory_order_acquire) != kKDataShmMagic ||
            header->version != kKDataShmVersion || header->total_size == 0 || header->total_size > mapped) {
            return false;
        }
        const uint64_t total = header->total_size;
        uint64_t covered = 0;
        for (uint64_t i = 0; i < header->ktype_count; ++i) {
            if (32 * (i + 2) > total) {
                return false;
            }
            const auto* row = reinterpret_cast<const ShmKTypeEntry*>(base + 32 * (i + 1));
            const uint64_t off = row->entry_offset;
            if (off < 32 || off >= total || off % 8 != 0 ||
                (total - off) / sizeof(ShmStockEntry) < row->entry_count) {
                return false;
            }
            const auto* entries = reinterpret_cast<const ShmStockEntry*>(base + off);
            for (uint32_t k = 1; k < row->entry_count; ++k) {
                if (std::memcmp(entries[k - 1].market_code, entries[k].market_code, kShmKeyBytes) >= 0) {
                    return false;
                }
            }
            impl->ktypes.push_back({_upper(row->ktype, strnlen(row->ktype, kShmKeyBytes)), entries, row->entry_count});
            covered += row->entry_count;
        }
        impl->name = name;
        impl->epoch = header->epoch;
        impl->covered_count = covered;
        impl->base = base;
        impl->total_size = total;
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
    static const std::string s_empty;
    return m_impl ? m_impl->name : s_empty;
}

uint64_t KDataShmReader::epoch() const {
    return m_impl ? m_impl->epoch : 0;
}

uint64_t KDataShmReader::coveredCount() const {
    return m_impl ? m_impl->covered_count : 0;
}

bool KDataShmReader::coversKType(const std::string& ktype) const {
    if (!m_impl) {
        return false;
    }
    const std::string upper = _upper(ktype.data(), ktype.size());
    for (const auto& k : m_impl->ktypes) {
        if (k.name == upper) {
            return true;
        }
    }
    return false;
}

const ShmStockEntry* KDataShmReader::Impl::findEntry(const KTypeIndex& index, const std::string& market_code) {
    if (market_code.size() > kShmKeyBytes - 1) {
        return nullptr;
    }
    char key[kShmKeyBytes] = {};
    std::memcpy(key, market_code.data(), market_code.size());
    uint32_t lo = 0, hi = index.count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (std::memcmp(index.entries[mid].market_code, key, kShmKeyBytes) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < index.count && std::memcmp(index.entries[lo].market_code, key, kShmKeyBytes) == 0) {
        return &index.entries[lo];
    }
    return nullptr;
}

const ShmStockEntry* KDataShmReader::Impl::lookup(const std::string& market_code, const std::string& ktype) const {
    const std::string upper = _upper(ktype.data(), ktype.size());
    for (const auto& k : ktypes) {
        if (k.name == upper) {
            return findEntry(k, market_code);
        }
    }
    return nullptr;
}

bool KDataShmReader::Impl::runFits(const ShmStockEntry* entry) const {
    const uint64_t off = entry->offset;
    const uint64_t cap = shmseq::loadCapacity(entry);
    return off % 8 == 0 && cap != 0 && off < total_size && (total_size - off) / kKRecordSlotSize >= cap;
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
    const bool hit = _underSeq(
        entry,
        [&](uint64_t count) {
            if (start >= count) {
                return false;
            }
            len = std::min(end, count) - start;
            return true;
        },
        [] {});
    if (hit) {
        records = m_impl->run(entry) + start;
        length = len;
    }
    return hit;
}

bool KDataShmReader::tryGetIndexRangeByDate(const std::string& market_code, const KQuery& query, uint64_t& start,
                                            uint64_t& end) const {
    start = 0;
    end = 0;
    if (!m_impl || query.queryType() != KQuery::DATE) {
        return false;
    }
    const ShmStockEntry* entry = m_impl->lookup(market_code, query.kType());
    if (!entry || !m_impl->runFits(entry)) {
        return false;
    }
    const KRecord* run = m_impl->run(entry);
    uint64_t a = 0, b = 0;
    const bool hit = _underSeq(
        entry, [&](uint64_t count) { return Impl::dateRange(run, count, query, a, b); }, [] {});
    if (hit) {
        start = a;
        end = b;
    }
    return hit;
}

bool KDataShmReader::tryGetKRecordList(const std::string& market_code, const KQuery& query,
                                       std::vector<KRecord>& list) const {
    // The list is emptied on every miss; on a hit it is resized to the answer, so
    // a caller that reuses its list pays no construction of elements it already has.
    const bool hit = _tryGetKRecordList(market_code, query, list);
    if (!hit) {
        list.clear();
    }
    return hit;
}

bool KDataShmReader::_tryGetKRecordList(const std::string& market_code, const KQuery& query,
                                        std::vector<KRecord>& list) const {
    if (!m_impl) {
        return false;
    }
    const ShmStockEntry* entry = m_impl->lookup(market_code, query.kType());
    if (!entry || !m_impl->runFits(entry)) {
        return false;
    }
    if (query.queryType() == KQuery::INDEX && (query.start() < 0 || query.end() < 0)) {
        return false;
    }
    const KRecord* run = m_impl->run(entry);
    return _underSeq(
        entry,
        [&](uint64_t count) {
            if (count == 0) {
                return false;
            }
            uint64_t a = 0, b = 0;
            if (query.queryType() == KQuery::INDEX) {
                a = static_cast<uint64_t>(query.start());
                b = std::min(static_cast<uint64_t>(query.end()), count);
            } else if (query.queryType() == KQuery::DATE) {
                if (!Impl::dateRange(run, count, query, a, b)) {
                    a = b = 0;
                }
            }
            if (a < b) {
                list.resize(b - a);
                shmseq::copyRecords(list.data(), run + a, b - a);
            } else {
                list.clear();
            }
            return true;
        },
        [] {});
}

}  // namespace zel::ipc
