#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin_mirrorhub/src/ipc/ShmLayout.h"
#include "plugin_mirrorhub/src/ipc/ShmSegment.h"
#include "zelmar/KRecord.h"

namespace zel::ipc {

struct KDataShmBuildEntry {
    std::string market_code;
    std::vector<KRecord> records;  // ascending by date-time
    uint64_t reserve = 0;          // free slots kept for real-time appends
};

struct KDataShmBuildKType {
    std::string ktype;
    std::vector<KDataShmBuildEntry> entries;  // ascending by market_code, no repeats
};

// Builds and publishes K-data segments "{prefix}_{epoch:016x}" and owns the live
// one. Not locked: the owner serialises build, reset and destruction against
// getMirrorTarget and against every use of the pointers it handed out.
//
// The real-time writer changes an entry only through shmseq::beginWrite,
// storeRecord, storeCount and endWrite (ShmLayout.h).
class KDataShmBuilder {
public:
    struct MirrorTarget {
        ShmStockEntry* entry = nullptr;
        KRecord* records = nullptr;
    };

    explicit KDataShmBuilder(const std::string& prefix);
    ~KDataShmBuilder();

    KDataShmBuilder(const KDataShmBuilder&) = delete;
    KDataShmBuilder& operator=(const KDataShmBuilder&) = delete;

    // The new segment's name, or empty when nothing was built (the previous
    // segment then stays live). Never throws.
    std::string build(uint64_t epoch, const std::vector<KDataShmBuildKType>& ktypes);

    // The K type is upper-cased, the market code is not.
    bool getMirrorTarget(const std::string& market_code, const std::string& ktype, ShmStockEntry*& entry,
                         KRecord*& records) const;

    void reset();

    const std::string& name() const {
        return m_segment.name();
    }
    // The live segment's epoch: the one given to build, or a later one when
    // another process held that name. 0 when there is none.
    uint64_t epoch() const {
        return m_segment.epoch();
    }

    static void removeSegment(const std::string& name);

private:
    ShmSegment m_segment;
    std::unordered_map<std::string, MirrorTarget> m_mirror;
};

}  // namespace zel::ipc
