/*
 * Lays out base-information tables (stock weights and history finance) in one shared-memory
 * segment: a row per table, then every table's entries back to back, then every entry's records.
 * build hands the segment two callbacks. layout sums the size with overflow-checked arithmetic,
 * and fill writes rows, entries and records into the mapped memory in the same order. Stale
 * segments are cleared before building, and the destructor resets the segment.
 */
#include "plugin_mirrorhub/src/ipc/BaseInfoShmBuilder.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <numeric>

#include <fmt/format.h>

#include "plugin_mirrorhub/src/ipc/ShmLayout.h"
#include "plugin_mirrorhub/src/ipc/ShmSegment.h"
#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

// A table counts as finance only by the exact name "FINANCE"; every other name is handled as a
// weight table.
bool isFinance(const BaseInfoShmBuildTable& t) {
    return t.name == "FINANCE";
}

size_t entryCount(const BaseInfoShmBuildTable& t) {
    return isFinance(t) ? t.finance_entries.size() : t.weight_entries.size();
}

}  // namespace

BaseInfoShmBuilder::BaseInfoShmBuilder(const std::string& prefix) : m_segment(prefix) {}

BaseInfoShmBuilder::~BaseInfoShmBuilder() {
    reset();
}

void BaseInfoShmBuilder::removeSegment(const std::string& name) {
    shmseg::removeSegment(name);
}

void BaseInfoShmBuilder::reset() {
    m_segment.reset();
}

std::string BaseInfoShmBuilder::build(uint64_t epoch, const std::vector<BaseInfoShmBuildTable>& tables) {
    // This runs before the empty check, so even a call with no tables reaches the stale-segment
    // cleanup.
    m_segment.removeStaleBeforeFirstBuild();
    if (tables.empty()) {
        return std::string();
    }
    try {
        const uint64_t T = tables.size();
        uint64_t E = 0, recordBytes = 0, weightEntries = 0, financeEntries = 0;
        // Size = T table rows + E entries + all records. For example, one weight table with two
        // stocks of 3 and 4 weights gives E = 2 and 7 weight records. fill reads the E that layout
        // accumulates, so layout has to run first and only once.
        auto layout = [&] {
            for (const auto& t : tables) {
                E += entryCount(t);
                if (isFinance(t)) {
                    financeEntries += t.finance_entries.size();
                    for (const auto& e : t.finance_entries) {
                        recordBytes = shmseg::checkedAdd(
                            recordBytes, shmseg::checkedMul(e.finances.size(), financeRecordSize(t.width)));
                    }
                } else {
                    weightEntries += t.weight_entries.size();
                    for (const auto& e : t.weight_entries) {
                        recordBytes = shmseg::checkedAdd(recordBytes, kWeightRecordSize * e.weights.size());
                    }
                }
            }
            return shmseg::checkedAdd(shmRowOffset(T) + sizeof(ShmBaseInfoEntry) * E, recordBytes);
        };
        auto fill = [&](unsigned char* base) {
            // Entries begin right after the T rows, and records right after all E entries; both
            // offsets advance through every table in order.
            uint64_t entryOffset = shmRowOffset(T);
            uint64_t recordOffset = entryOffset + sizeof(ShmBaseInfoEntry) * E;
            uint64_t mismatches = 0;
            uint32_t financeWidth = 0;
            std::vector<size_t> order;
            for (size_t j = 0; j < tables.size(); ++j) {
                const auto& t = tables[j];
                auto* row = reinterpret_cast<ShmTableEntry*>(base + shmRowOffset(j));
                putShmKey(row->name, t.name);
                row->entry_offset = entryOffset;
                // The row's entry_offset is the first of this table's entries, since putEntry
                // advances the offset only afterwards.
                row->entry_count = static_cast<uint32_t>(entryCount(t));
                row->width = t.width;
                auto putEntry = [&](const std::string& code, uint64_t count) {
                    auto* entry = reinterpret_cast<ShmBaseInfoEntry*>(base + entryOffset);
                    putShmKey(entry->market_code, code);
                    entry->offset = recordOffset;
                    entry->count = count;
                    entry->width = t.width;
                    entryOffset += sizeof(ShmBaseInfoEntry);
                };
                if (isFinance(t)) {
                    financeWidth = t.width;
                    const uint64_t size = financeRecordSize(t.width);
                    for (const auto& e : t.finance_entries) {
                        putEntry(e.market_code, e.finances.size());
                        // The index vector is reused for each entry and stably sorted by report
                        // date. Records are written in date order, with equal dates kept in input
                        // order, and the input itself is not reordered.
                        order.resize(e.finances.size());
                        std::iota(order.begin(), order.end(), size_t(0));
                        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                            return e.finances[a].reportDate.ticks() < e.finances[b].reportDate.ticks();
                        });
                        for (size_t idx : order) {
                            const auto& f = e.finances[idx];
                            auto* rec = base + recordOffset;
                            const uint64_t report = f.reportDate.number(), file = f.fileDate.number();
                            // Fields are copied to their offsets within the record, whose size
                            // depends on the width. Values take 4 bytes each: with width 10, 12
                            // values copy 10 and 8 values copy 8, and either case counts one
                            // mismatch.
                            std::memcpy(rec + offsetof(ShmFinanceRecord, report_date), &report, 8);
                            std::memcpy(rec + offsetof(ShmFinanceRecord, file_date), &file, 8);
                            const size_t n = std::min<size_t>(f.values.size(), t.width);
                            if (n) {
                                std::memcpy(rec + offsetof(ShmFinanceRecord, values), f.values.data(), 4 * n);
                            }
                            mismatches += f.values.size() != t.width;
                            recordOffset += size;
                        }
                    }
                } else {
                    for (const auto& e : t.weight_entries) {
                        putEntry(e.market_code, e.weights.size());
                        for (const auto& w : e.weights) {
                            // Each weight record is built whole and copied, with the cursor
                            // stepping by kWeightRecordSize.
                            const ShmWeightRecord rec{w.datetime().number(), w.countAsGift(), w.countForSell(),
                                                      w.priceForSell(), w.bonus(), w.countOfIncreasement(),
                                                      w.totalCount(), w.freeCount(), w.suogu()};
                            std::memcpy(base + recordOffset, &rec, sizeof rec);
                            recordOffset += kWeightRecordSize;
                        }
                    }
                }
            }
            // One summary warning per build; the width it shows is that of the last finance table
            // filled.
            if (mismatches) {
                ZEL_WARN("History finance snapshot: {} records' value count mismatches table width ({}), "
                         "truncated/zero-filled!",
                         mismatches, financeWidth);
            }
        };
        const auto rows = static_cast<uint32_t>(T);
        const std::string name = m_segment.build(epoch, kBaseInfoShmMagic, kBaseInfoShmVersion, rows, layout, fill);
        // An empty name from the segment means the build failed, and it is returned as it is.
        if (!name.empty()) {
            ZEL_INFO("Built base info shm segment: {} (stock weight: {} entries, history finance: {} entries)", name,
                     weightEntries, financeEntries);
        }
        return name;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed build base info shm segment: {}", e.what());
    } catch (...) {
        ZEL_ERROR("Failed build base info shm segment: unknown error!");
    }
    return std::string();
}

}  // namespace zel::ipc
