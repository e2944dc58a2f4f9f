/*
 * Maps a named segment read-only, checks its header and every row, and keeps the mapping with a
 * table of rows for lookup by upper-cased name. open builds the mapping and rows in locals and
 * moves them into the members only once every check has passed, so a failed open keeps whatever
 * was open before.
 */
#include "plugin_mirrorhub/src/ipc/ShmSegmentView.h"

#include "plugin_mirrorhub/src/ipc/ShmSegment.h"

namespace zel::ipc {

bool ShmSegmentView::open(const std::string& name, uint32_t magic, uint32_t version, uint64_t entrySize) {
    boost::interprocess::shared_memory_object shm;
    boost::interprocess::mapped_region region;
    if (!shmseg::openSegment(name, kShmHeaderSize, shm, region)) {
        return false;
    }
    const auto* base = static_cast<const unsigned char*>(region.get_address());
    const uint64_t mapped = region.get_size();
    const auto* header = reinterpret_cast<const ShmKDataHeader*>(base);
    // The acquire load pairs with publishMagic's release store, so the header fields written
    // before it are visible here.
    if (shmseq::ref(header->magic).load(std::memory_order_acquire) != magic || header->version != version ||
        header->total_size == 0 || header->total_size > mapped) {
        return false;
    }
    const uint64_t total = header->total_size;
    std::vector<Row> rows;
    uint64_t covered = 0;
    for (uint64_t i = 0; i < header->ktype_count; ++i) {
        // Row i must end inside the segment: row 0 needs total of at least 64.
        if (shmRowOffset(i + 1) > total) {
            return false;
        }
        const auto* row = reinterpret_cast<const ShmKTypeEntry*>(base + shmRowOffset(i));
        const uint64_t off = row->entry_offset;
        // Dividing instead of multiplying entry_count by entrySize keeps the bound check from
        // overflowing.
        if (off < kShmHeaderSize || off >= total || off % 8 != 0 || (total - off) / entrySize < row->entry_count) {
            return false;
        }
        const unsigned char* entries = base + off;
        for (uint32_t k = 1; k < row->entry_count; ++k) {
            // Keys must be strictly ascending, so duplicates fail too, because findEntry's binary
            // search relies on this order.
            if (std::memcmp(entries + (k - 1) * entrySize, entries + k * entrySize, kShmKeyBytes) >= 0) {
                return false;
            }
        }
        rows.push_back({reinterpret_cast<const unsigned char*>(row), upperShmKey(shmKeyText(row->ktype)), entries,
                        row->entry_count});
        covered += row->entry_count;
    }
    m_shm.swap(shm);
    m_region.swap(region);
    m_name = name;
    m_epoch = header->epoch;
    m_covered = covered;
    m_totalSize = total;
    m_base = base;
    m_rows = std::move(rows);
    return true;
}

const ShmSegmentView::Row* ShmSegmentView::row(const std::string& upperName) const {
    for (const auto& r : m_rows) {
        if (r.name == upperName) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace zel::ipc
