#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin_mirrorhub/src/ipc/ShmLayout.h"
#include "plugin_mirrorhub/src/ipc/ShmSegmentView.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"

namespace zel::ipc {

// Maps a K-data segment read-only and answers single-stock questions from it,
// lock-free, copying under each entry's sequence counter. Every answer is
// complete or a miss (false); lookups never throw and never log.
class KDataShmReader {
public:
    struct Impl {
        ShmSegmentView view;

        static bool dateRange(const KRecord* records, uint64_t n, const KQuery& query, uint64_t& start,
                              uint64_t& end);

        const ShmStockEntry* lookup(const std::string& market_code, const std::string& ktype) const;
        bool runFits(const ShmStockEntry* entry) const {
            return view.runFits(entry->offset, shmseq::loadCapacity(entry), kKRecordSlotSize);
        }
        const KRecord* run(const ShmStockEntry* entry) const {
            return reinterpret_cast<const KRecord*>(view.base() + entry->offset);
        }
    };

    KDataShmReader();
    ~KDataShmReader();
    KDataShmReader(const KDataShmReader&) = delete;
    KDataShmReader& operator=(const KDataShmReader&) = delete;

    bool open(const std::string& name);
    void close();
    // True while a segment is mapped.
    bool isOpen() const {
        return m_impl != nullptr;
    }

    const std::string& name() const;
    uint64_t epoch() const;
    uint64_t coveredCount() const;
    bool coversKType(const std::string& ktype) const;

    bool tryGetCount(const std::string& market_code, const std::string& ktype, uint64_t& count) const;
    // A view into the mapping: valid while this reader stays open.
    bool tryGetKRecordView(const std::string& market_code, const std::string& ktype, uint64_t start, uint64_t end,
                           const KRecord*& records, uint64_t& length) const;
    bool tryGetIndexRangeByDate(const std::string& market_code, const KQuery& query, uint64_t& start,
                                uint64_t& end) const;
    bool tryGetKRecordList(const std::string& market_code, const KQuery& query, std::vector<KRecord>& list) const;

private:
    bool tryReadSegment(const std::string& market_code, const KQuery& query, std::vector<KRecord>& list) const;

    std::unique_ptr<Impl> m_impl;
};

}  // namespace zel::ipc
