/*
 * Lays out one shared-memory segment of K-data: a table of K-type rows, then the stock entries of
 * every K type back to back, then each entry's record run with room for its reserve. build sizes
 * the segment with checked 64-bit arithmetic, hands a size lambda and a fill lambda to ShmSegment,
 * and only when a named segment comes back swaps in a map from "market_code|KTYPE" to pointers
 * into it. getMirrorTarget answers from that map, and reset clears the map before the segment it
 * points into.
 */
#include "plugin_mirrorhub/src/ipc/KDataShmBuilder.h"

#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "plugin_mirrorhub/src/ipc/ShmSegment.h"
#include "zelmar/Log.h"

namespace zel::ipc {

KDataShmBuilder::KDataShmBuilder(const std::string& prefix) : m_segment(prefix) {}

KDataShmBuilder::~KDataShmBuilder() {
    reset();
}

void KDataShmBuilder::removeSegment(const std::string& name) {
    shmseg::removeSegment(name);
}

void KDataShmBuilder::reset() {
    m_mirror.clear();
    m_segment.reset();
}

bool KDataShmBuilder::getMirrorTarget(const std::string& market_code, const std::string& ktype, ShmStockEntry*& entry,
                                      KRecord*& records) const {
    if (m_mirror.empty()) {
        return false;
    }
    const auto it = m_mirror.find(market_code + "|" + upperShmKey(ktype));
    if (it == m_mirror.end()) {
        return false;
    }
    entry = it->second.entry;
    records = it->second.records;
    return true;
}

std::string KDataShmBuilder::build(uint64_t epoch, const std::vector<KDataShmBuildKType>& ktypes) {
    // Called before the empty check, so it runs even when this call builds nothing.
    m_segment.removeStaleBeforeFirstBuild();
    uint64_t recordCount = 0;
    for (const auto& kt : ktypes) {
        for (const auto& e : kt.entries) {
            recordCount += e.records.size();
        }
    }
    // Nothing to publish, e.g. two K types whose entries all hold no records; the live segment and
    // its map are left alone.
    if (ktypes.empty() || recordCount == 0) {
        return std::string();
    }
    try {
        const uint64_t T = ktypes.size();
        uint64_t E = 0, C = 0;
        // Sizes in 64 bits with overflow checks: reserves come from configuration.
        auto layout = [&] {
            for (const auto& kt : ktypes) {
                E += kt.entries.size();
                for (const auto& e : kt.entries) {
                    C = shmseg::checkedAdd(C, shmseg::checkedAdd(e.records.size(), e.reserve));
                }
            }
            // Example: T=2 and three entries of 10+5, 0+8 and 4+0 slots give E=3, C=27, and the
            // size is shmRowOffset(2) + 3*sizeof(ShmStockEntry) + 27*kKRecordSlotSize.
            const uint64_t recordsStart = shmRowOffset(T) + sizeof(ShmStockEntry) * E;
            return shmseg::checkedAdd(recordsStart, shmseg::checkedMul(kKRecordSlotSize, C));
        };
        std::unordered_map<std::string, MirrorTarget> mirror;
        auto fill = [&](unsigned char* base) {
            mirror.reserve(E);
            uint64_t entryOffset = shmRowOffset(T);
            uint64_t recordOffset = entryOffset + sizeof(ShmStockEntry) * E;
            for (size_t i = 0; i < ktypes.size(); ++i) {
                const auto& kt = ktypes[i];
                auto* row = reinterpret_cast<ShmKTypeEntry*>(base + shmRowOffset(i));
                putShmKey(row->ktype, kt.ktype);
                row->entry_offset = entryOffset;
                row->entry_count = static_cast<uint32_t>(kt.entries.size());
                const std::string upper = upperShmKey(kt.ktype);
                for (const auto& e : kt.entries) {
                    auto* entry = reinterpret_cast<ShmStockEntry*>(base + entryOffset);
                    putShmKey(entry->market_code, e.market_code);
                    entry->offset = recordOffset;
                    entry->count = e.records.size();
                    entry->capacity = e.records.size() + e.reserve;
                    entry->seq = 0;
                    auto* run = reinterpret_cast<KRecord*>(base + recordOffset);
                    if (!e.records.empty()) {
                        // Only count records are copied; the reserve slots up to capacity are left
                        // as the segment provides them.
                        std::memcpy(static_cast<void*>(run), e.records.data(), kKRecordSlotSize * e.records.size());
                    }
                    // Keyed with the upper-cased K type, the same key getMirrorTarget builds.
                    mirror.emplace(e.market_code + "|" + upper, MirrorTarget{entry, run});
                    entryOffset += sizeof(ShmStockEntry);
                    // Advances by capacity, not count, so each run keeps its reserve slots in
                    // front of the next run.
                    recordOffset += kKRecordSlotSize * entry->capacity;
                }
            }
        };
        const auto rows = static_cast<uint32_t>(T);
        const std::string name = m_segment.build(epoch, kKDataShmMagic, kKDataShmVersion, rows, layout, fill);
        if (!name.empty()) {
            // Swapped only on success; on an empty name the old map still matches the segment that
            // stays live.
            m_mirror.swap(mirror);
            ZEL_INFO("Built kdata shm segment: {} ({} ktypes, {} entries, {} records, capacity {})", name, T, E,
                     recordCount, C);
        }
        return name;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed build kdata shm segment: {}", e.what());
    } catch (...) {
        ZEL_ERROR("Failed build kdata shm segment: unknown error!");
    }
    return std::string();
}

}  // namespace zel::ipc
