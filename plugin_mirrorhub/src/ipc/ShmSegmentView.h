#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "plugin_mirrorhub/src/ipc/ShmLayout.h"

namespace zel::ipc {

// A segment mapped read-only whose header and rows have been checked: both
// kinds begin with magic, version, epoch, total size and a row count, then one
// row per K type or table pointing at its entries, each entry led by its key.
class ShmSegmentView {
public:
    struct Row {
        const unsigned char* row = nullptr;      // the row itself, for fields of its kind
        std::string name;                        // upper-cased
        const unsigned char* entries = nullptr;  // entrySize bytes each, keys strictly ascending
        uint32_t count = 0;
    };

    ShmSegmentView() = default;
    ShmSegmentView(const ShmSegmentView&) = delete;
    ShmSegmentView& operator=(const ShmSegmentView&) = delete;

    // False, nothing kept, for an object smaller than a header, another magic or
    // version, a total size beyond the mapping, or a row whose entries do not lie
    // inside, 8-aligned and in ascending key order. Throws what mapping throws.
    bool open(const std::string& name, uint32_t magic, uint32_t version, uint64_t entrySize);

    const std::string& name() const {
        return m_name;
    }
    uint64_t epoch() const {
        return m_epoch;
    }
    // Entries over all rows.
    uint64_t coveredCount() const {
        return m_covered;
    }
    const unsigned char* base() const {
        return m_base;
    }
    const std::vector<Row>& rows() const {
        return m_rows;
    }
    // The row of this upper-cased name; null when absent.
    const Row* row(const std::string& upperName) const;

    // n records of size bytes at offset lie inside the segment, 8-aligned; false
    // for n or size 0.
    bool runFits(uint64_t offset, uint64_t n, uint64_t size) const {
        return offset % 8 == 0 && n != 0 && size != 0 && offset < m_totalSize && (m_totalSize - offset) / size >= n;
    }

    // Binary search of a row's entries by key; null for a key of more than 15 bytes.
    template <typename Entry>
    static const Entry* findEntry(const Entry* entries, uint32_t count, const std::string& key);

private:
    std::string m_name;
    uint64_t m_epoch = 0;
    uint64_t m_covered = 0;
    uint64_t m_totalSize = 0;
    const unsigned char* m_base = nullptr;
    std::vector<Row> m_rows;
    boost::interprocess::shared_memory_object m_shm;
    boost::interprocess::mapped_region m_region;
};

template <typename Entry>
const Entry* ShmSegmentView::findEntry(const Entry* entries, uint32_t count, const std::string& key) {
    if (key.size() > kShmKeyBytes - 1) {
        return nullptr;
    }
    char field[kShmKeyBytes] = {};
    std::memcpy(field, key.data(), key.size());
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (std::memcmp(entries[mid].market_code, field, kShmKeyBytes) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < count && std::memcmp(entries[lo].market_code, field, kShmKeyBytes) == 0) {
        return &entries[lo];
    }
    return nullptr;
}

}  // namespace zel::ipc
