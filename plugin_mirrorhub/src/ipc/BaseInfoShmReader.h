/*
 * Declares the read-only base-information reader and its Impl, which pairs the mapped
 * ShmSegmentView with a per-table index built when open succeeds. Impl's helpers findEntry,
 * runFits and run are what each query uses to locate a market's run and confirm it stays inside
 * the segment before reading it. Impl is public, and the source file's free helper readEveryRun
 * takes it directly.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin_mirrorhub/src/ipc/ShmLayout.h"
#include "plugin_mirrorhub/src/ipc/ShmSegmentView.h"
#include "zelmar/BaseInfo.h"
#include "zelmar/Datetime.h"

namespace zel::ipc {

// Maps a base-information segment read-only and answers weight and finance
// questions from it. A published segment never changes: no counter, no retry.
class BaseInfoShmReader {
public:
    struct Impl {
        // One per segment row; entries points into the mapping, so an index is only good while
        // view stays open.
        struct TableIndex {
            std::string name;  // upper-cased
            // Values per finance record; read for every table but used for the record size only by
            // FINANCE.
            uint32_t width = 0;
            // Byte stride between consecutive records of a run.
            uint64_t record_size = 0;
            const ShmBaseInfoEntry* entries = nullptr;
            uint32_t count = 0;
        };

        ShmSegmentView view;
        std::vector<TableIndex> tables;

        static HistoryFinanceInfo readFinanceRecord(const ShmFinanceRecord* record, uint32_t width);

        const TableIndex* table(const char* upperName) const;
        // Delegates to the view's static lookup over this table's entry array, which the builder
        // keeps ascending by market_code.
        const ShmBaseInfoEntry* findEntry(const TableIndex& t, const std::string& market_code) const {
            return ShmSegmentView::findEntry(t.entries, t.count, market_code);
        }
        // Must hold before run() is read: the offset, count and stride together are checked
        // against the segment.
        bool runFits(const TableIndex& t, const ShmBaseInfoEntry* e) const {
            return view.runFits(e->offset, e->count, t.record_size);
        }
        // Plain pointer arithmetic with no bounds check of its own, which is why runFits comes
        // first.
        const unsigned char* run(const ShmBaseInfoEntry* e) const {
            return view.base() + e->offset;
        }
    };

    BaseInfoShmReader();
    ~BaseInfoShmReader();
    BaseInfoShmReader(const BaseInfoShmReader&) = delete;
    BaseInfoShmReader& operator=(const BaseInfoShmReader&) = delete;

    bool open(const std::string& name);
    void close();
    // True while a segment is mapped.
    bool isOpen() const {
        return m_impl != nullptr;
    }

    const std::string& name() const;
    uint64_t epoch() const;
    uint64_t coveredCount() const;
    bool coversTable(const std::string& table) const;
    uint32_t financeValueCount() const;

    bool tryGetWeightList(const std::string& market_code, const Datetime& start, const Datetime& end,
                          std::vector<StockWeight>& list) const;
    bool tryGetHistoryFinance(const std::string& market_code, const Datetime& start, const Datetime& end,
                              std::vector<HistoryFinanceInfo>& list) const;
    bool tryGetAllWeightList(std::unordered_map<std::string, std::vector<StockWeight>>& map) const;
    bool tryGetAllHistoryFinance(std::unordered_map<std::string, std::vector<HistoryFinanceInfo>>& map) const;

private:
    // Null while closed; every accessor and query tests it before touching the segment.
    std::unique_ptr<Impl> m_impl;
};

}  // namespace zel::ipc
