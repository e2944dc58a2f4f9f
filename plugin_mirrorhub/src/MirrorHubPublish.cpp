// The server's segments: the K-data and base-information segments built from the host's data
// and published, and the real-time updates mirrored into the live K-data segment (staged while
// a publish collects, then replayed into the new one).
#include "plugin_mirrorhub/src/MirrorHub.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "utilities/AsciiCase.h"
#include "utilities/WidenedInteger.h"
#include "zelmar/Log.h"
#include "zelmar/Stock.h"
#include "zelmar/StockManager.h"

namespace zel::ipc {

namespace {

// The longest key a segment holds; any K type name or market code longer than this is skipped
// during publish rather than cut short.
constexpr size_t kShmKeyMaxLength = 15;
// The minutes of a trading day: a K type of up to a day's length gets one reserve slot per bar
// of a day.
constexpr int32_t kTradingDayMinutes = 240;

// Wall-clock milliseconds used as the candidate epoch of a new segment; nextEpoch keeps epochs
// rising even if this clock steps back.
uint64_t nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Puts each K type's entries and each base-info table's entries in ascending market-code order
// before they reach a builder.
template <typename Entry>
void sortByMarketCode(std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.market_code < b.market_code; });
}

}  // namespace

// The flag is looked up under the lower-cased K type name; any exception from the lookup, such as
// a missing key, counts as disabled.
bool MirrorHub::preloadEnabled(const Parameter& preload, const std::string& ktype) {
    try {
        return preload.get<bool>(toAsciiLower(ktype));
    } catch (const std::exception&) {
        return false;
    }
}

// Slots reserved per entry for appended bars: one per bar of a trading day plus one. For example,
// 5 minutes gives 240/5+1 = 49 and 1 minute gives 241. A day of 240 minutes, any longer type, a
// non-positive minute count and TRANS all give 2.
uint64_t MirrorHub::reserveFor(const std::string& ktype, int32_t minutes) {
    if (ktype == KQuery::TRANS) {
        return 2;
    }
    if (minutes >= 1 && minutes <= kTradingDayMinutes) {
        return static_cast<uint64_t>(kTradingDayMinutes / minutes + 1);
    }
    return 2;
}

// Epochs strictly increase: now 1000 after last 1000 gives 1001, and now 999 after last 1005 gives
// 1006.
uint64_t MirrorHub::nextEpoch(uint64_t now, uint64_t last) {
    return now > last ? now : last + 1;
}

std::string MirrorHub::kdataShmName() const {
    std::shared_lock lock(m_kdataInfoMutex);
    return m_kdataShmName;
}

std::string MirrorHub::baseInfoShmName() const {
    std::shared_lock lock(m_baseInfoMutex);
    return m_baseInfoShmName;
}

// ---- publishing -------------------------------------------------------------

void MirrorHub::replayStaged() {
    // The queue is swapped out under the lock and replayed without it, then checked again until a
    // swap finds it empty. The final swap with a fresh vector also releases the queue's capacity.
    for (;;) {
        std::vector<StagedUpdate> batch;
        {
            std::lock_guard lock(m_stagingMutex);
            batch.swap(m_staged);
            if (batch.empty()) {
                std::vector<StagedUpdate>().swap(m_staged);
                return;
            }
        }
        for (const auto& u : batch) {
            _mirrorUpdate(u.market_code, u.ktype, u.record);
        }
    }
}

// Turns staging off under the staging mutex, then replays the queue into the live segment only
// when mirroring is already on. The abandon path in _publishKDataShm takes m_mirrorMutex before
// calling.
void MirrorHub::abandonStaging() {
    {
        std::lock_guard lock(m_stagingMutex);
        m_staging = false;
    }
    if (m_mirrorEnabled.load()) {
        replayStaged();
    }
}

// Publishes are serialized by m_kdataPublishMutex. The mirror lock is deferred until the host data
// is collected, so real-time updates keep being staged during the slow collect instead of
// blocking.
bool MirrorHub::_publishKDataShm() {
    std::lock_guard publishLock(m_kdataPublishMutex);
    std::unique_lock mirrorLock(m_mirrorMutex, std::defer_lock);
    bool ownsStaging = false;
    // Updates that arrive while the host data is collected are queued and
    // replayed into the new segment (or into the live one when nothing is built).
    auto abandon = [&] {
        // Turns staging off only if this call turned it on; it first takes the mirror lock unless
        // it already holds it.
        if (ownsStaging) {
            if (!mirrorLock.owns_lock()) {
                mirrorLock.lock();
            }
            abandonStaging();
        }
        return false;
    };
    try {
        bool expected = false;
        // ownsStaging is true only when this call switched staging from off to on.
        ownsStaging = m_staging.compare_exchange_strong(expected, true);

        StockManager& sm = StockManager::instance();
        const Parameter preload = sm.getPreloadParameter();
        std::vector<std::string> ktypes;
        for (const auto& name : KQuery::getBaseKTypeList()) {
            if (name.size() > kShmKeyMaxLength) {
                ZEL_WARN("Ktype {} too long for shm cache, skip publish it!", name);
                continue;
            }
            if (preloadEnabled(preload, name)) {
                ktypes.push_back(name);
            }
        }
        if (ktypes.empty()) {
            return abandon();
        }
        const StockList stocks = sm.getStockList();
        if (stocks.empty()) {
            return abandon();
        }
        std::vector<KDataShmBuildKType> build;
        uint64_t total = 0;
        bool warnedLongCode = false;
        for (const std::string& ktype : ktypes) {
            // A stock whose record count reaches the "<ktype>_max" limit is left out entirely;
            // with a limit of 5000, a stock with 5000 records is skipped.
            const int64_t limit = getWidenedInt64(preload, toAsciiLower(ktype) + "_max");
            const uint64_t reserve = reserveFor(ktype, KQuery::getKTypeInMin(ktype));
            KDataShmBuildKType kt{ktype, {}};
            for (const Stock& stk : stocks) {
                if (stk.market_code().size() > kShmKeyMaxLength) {
                    if (!warnedLongCode) {
                        warnedLongCode = true;
                        ZEL_WARN("Stock {} market_code too long for shm cache, skip publish it!", stk.market_code());
                    }
                    continue;
                }
                KRecordList records = stk.getKRecordListFromBuffer(ktype);
                // Stocks with no buffered records of this K type get no entry.
                if (records.empty() || static_cast<int64_t>(records.size()) >= limit) {
                    continue;
                }
                total += records.size();
                kt.entries.push_back(KDataShmBuildEntry{stk.market_code(), std::move(records), reserve});
            }
            sortByMarketCode(kt.entries);
            build.push_back(std::move(kt));
        }
        // With no record in any K type there is nothing to build; staged updates go back to the
        // live segment.
        if (total == 0) {
            return abandon();
        }

        // From here on the exclusive mirror lock holds off onRealtimeUpdate's shared-lock path, so
        // no update is mirrored while the builder switches segments.
        mirrorLock.lock();
        uint64_t epoch;
        {
            std::shared_lock lock(m_kdataInfoMutex);
            epoch = nextEpoch(nowMs(), m_kdataShmEpoch);
        }
        // The builder is created on the first publish and kept afterwards; _mirrorUpdate finds its
        // write targets through it.
        if (!m_kdataBuilder) {
            m_kdataBuilder = std::make_unique<KDataShmBuilder>(m_kdataPrefix);
        }
        const std::string name = m_kdataBuilder->build(epoch, build);
        // An empty name means the build failed; the previous segment remains the one published.
        if (name.empty()) {
            return abandon();
        }
        {
            std::unique_lock lock(m_kdataInfoMutex);
            m_kdataShmName = name;
            // The epoch is read back from the builder rather than taken from the local value
            // passed to build.
            m_kdataShmEpoch = m_kdataBuilder->epoch();
        }
        // Cleared under the staging mutex, so a caller of onRealtimeUpdate that passed the
        // unlocked check and waits on this mutex reads false on its recheck and takes the mirror
        // path.
        if (ownsStaging) {
            std::lock_guard lock(m_stagingMutex);
            m_staging = false;
        }
        // Replayed while still holding the mirror lock, so every staged update reaches the new
        // segment before any later live update.
        replayStaged();
        {
            std::lock_guard lock(m_warnMutex);
            // Clearing the warning state lets full reserve areas and staging overflow in the new
            // segment be reported once again.
            m_warnedKeys.clear();
            m_stagingOverflowWarned = false;
        }
        m_mirrorEnabled = true;
        m_progressCurrent = total;
        m_progressTotal = total;
        ZEL_INFO("Published kdata shm cache: {} ({} records)", name, total);
        return true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed publish kdata shm cache: {}", e.what());
    } catch (...) {
        ZEL_ERROR("Failed publish kdata shm cache: unknown error!");
    }
    return abandon();
}

// Weights are gathered from every stock; history finance is gathered only when complete is true.
bool MirrorHub::_publishBaseInfoShm(bool complete) {
    try {
        std::vector<BaseInfoShmBuildWeightEntry> weights;
        std::vector<BaseInfoShmBuildFinanceEntry> finances;
        for (const Stock& stk : StockManager::instance().getStockList()) {
            StockWeightList w = stk.getWeight(Datetime::min(), Datetime());
            if (!w.empty()) {
                weights.push_back({stk.market_code(), std::move(w)});
            }
            if (complete) {
                std::vector<HistoryFinanceInfo> f = stk.getHistoryFinance();
                if (!f.empty()) {
                    finances.push_back({stk.market_code(), std::move(f)});
                }
            }
        }
        sortByMarketCode(weights);
        sortByMarketCode(finances);
        std::vector<BaseInfoShmBuildTable> tables;
        const size_t weightCount = weights.size(), financeCount = finances.size();
        if (!weights.empty()) {
            BaseInfoShmBuildTable t;
            t.name = "WEIGHT";
            t.weight_entries = std::move(weights);
            tables.push_back(std::move(t));
        }
        if (!finances.empty()) {
            BaseInfoShmBuildTable t;
            t.name = "FINANCE";
            // The finance table's width is the value count of the first record of its first entry,
            // which exists because only non-empty lists were added. The builder counts records of
            // any other width as mismatches.
            t.width = static_cast<uint32_t>(finances.front().finances.front().values.size());
            t.finance_entries = std::move(finances);
            tables.push_back(std::move(t));
        }
        // With neither table there is nothing to build, and no segment is made.
        if (tables.empty()) {
            return false;
        }
        // Stock data is collected outside this mutex; only the epoch choice and the build itself
        // are serialized.
        std::lock_guard buildLock(m_baseInfoBuildMutex);
        uint64_t epoch;
        {
            std::shared_lock lock(m_baseInfoMutex);
            epoch = nextEpoch(nowMs(), m_baseInfoShmEpoch);
        }
        if (!m_baseInfoBuilder) {
            m_baseInfoBuilder = std::make_unique<BaseInfoShmBuilder>(m_baseInfoPrefix);
        }
        const std::string name = m_baseInfoBuilder->build(epoch, tables);
        if (name.empty()) {
            return false;
        }
        {
            std::unique_lock lock(m_baseInfoMutex);
            m_baseInfoShmName = name;
            m_baseInfoShmEpoch = m_baseInfoBuilder->epoch();
        }
        ZEL_INFO("Published base info shm cache: {} (stock weight: {} entries, history finance: {} entries)", name,
                 weightCount, financeCount);
        // Only a complete publish calls releaseMirrorHubBaseInfoCache, and only after the new name
        // and epoch are stored.
        if (complete) {
            StockManager::instance().releaseMirrorHubBaseInfoCache();
        }
        return true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed publish base info shm cache: {}", e.what());
    } catch (...) {
        ZEL_ERROR("Failed publish base info shm cache: unknown error!");
    }
    return false;
}

// ---- mirror of real-time updates --------------------------------------------

void MirrorHub::onRealtimeUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record) {
    // A double check: the unlocked load is the fast path, and the flag is read again under
    // m_stagingMutex because publish clears it under that mutex. Once kStagingLimit updates are
    // queued, later ones are dropped with a single warning until the next successful publish. The
    // staging mutex is released before the warning mutex is taken.
    if (m_staging.load()) {
        std::unique_lock lock(m_stagingMutex);
        if (m_staging.load()) {
            if (m_staged.size() >= kStagingLimit) {
                lock.unlock();
                std::lock_guard warnLock(m_warnMutex);
                if (!m_stagingOverflowWarned) {
                    m_stagingOverflowWarned = true;
                    ZEL_WARN("Shm cache staging overflow (publish window too long?), drop updates!");
                }
            } else {
                m_staged.push_back(StagedUpdate{market_code, ktype, record});
            }
            return;
        }
    } else if (!m_mirrorEnabled.load()) {
        return;
    }
    // A shared lock lets updates mirror concurrently while blocking publish's exclusive lock;
    // mirroring is checked again once the lock is held.
    std::shared_lock lock(m_mirrorMutex);
    if (m_mirrorEnabled.load()) {
        _mirrorUpdate(market_code, ktype, record);
    }
}

void MirrorHub::_mirrorUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record) {
    // With no builder yet or an update without a datetime, there is nothing to write.
    if (!m_kdataBuilder || record.datetime.isNull()) {
        return;
    }
    ShmStockEntry* entry = nullptr;
    KRecord* records = nullptr;
    if (!m_kdataBuilder->getMirrorTarget(market_code, ktype, entry, records)) {
        return;
    }
    bool full = false;
    {
        // Striped writer locks: the entry's address divided by the entry size, modulo
        // kEntryWriterLocks, picks the lock, so writes to one entry are serialized and different
        // entries seldom contend.
        std::lock_guard writer(
            m_entryWriters[(reinterpret_cast<uintptr_t>(entry) / sizeof(ShmStockEntry)) % kEntryWriterLocks]);
        const uint64_t count = shmseq::loadCount(entry);
        // An entry with no bars has no last bar to compare with, so the update is ignored.
        if (count == 0) {
            return;
        }
        KRecord last = shmseq::loadRecord(records + count - 1);
        const int64_t lastTicks = last.datetime.ticks(), ticks = record.datetime.ticks();
        // Updates older than the last stored bar are dropped.
        if (lastTicks > ticks) {
            return;
        }
        // A bar with the same timestamp is merged into the last one. High and low widen, close,
        // amount and volume are replaced, and open is kept. For example, last high 10 and low 9
        // with a new high of 10.5 and low of 9.2 give high 10.5 and low 9.
        if (lastTicks == ticks) {
            if (record.high > last.high) {
                last.high = record.high;
            }
            if (record.low < last.low) {
                last.low = record.low;
            }
            last.close = record.close;
            last.amount = record.amount;
            last.volume = record.volume;
            const uint32_t c = shmseq::beginWrite(entry);
            shmseq::storeRecord(records + count - 1, last);
            shmseq::endWrite(entry, c);
            return;
        }
        // A newer bar is appended into the reserved slots. The record is stored before the count,
        // so the count never covers an unwritten slot. When capacity is used up the bar is not
        // stored.
        if (count >= shmseq::loadCapacity(entry)) {
            full = true;
        } else {
            const uint32_t c = shmseq::beginWrite(entry);
            shmseq::storeRecord(records + count, record);
            shmseq::storeCount(entry, count + 1);
            shmseq::endWrite(entry, c);
        }
    }
    if (full) {
        // The warning is issued after the writer lock is released, once per code and upper-cased K
        // type until the next publish clears the set.
        const std::string upper = upperShmKey(ktype);
        std::lock_guard warnLock(m_warnMutex);
        if (m_warnedKeys.insert(market_code + "|" + upper).second) {
            ZEL_WARN("Shm cache reserved area is full for {} {}, stop mirror append!", market_code, upper);
        }
    }
}

}  // namespace zel::ipc
