/*
 * Reads weight and finance records out of a mapped base-information segment. open maps the segment
 * through ShmSegmentView and builds one TableIndex per row, holding that table's entry array,
 * entry count and record stride. Every query then looks its table up by upper-cased name, finds
 * the market's entry, checks with runFits that the entry's run lies inside the segment, and
 * decodes records by copying bytes out with memcpy. Single-stock queries return a date range of
 * one run, while the whole-table queries go through readEveryRun; an exception while decoding
 * becomes a false return.
 */
#include "plugin_mirrorhub/src/ipc/BaseInfoShmReader.h"

#include <cstring>
#include <exception>
#include <limits>

#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

// Weight and finance dates are both stored as the host's date number, so both decode through this
// one conversion.
Datetime fromNumber(uint64_t number) {
    return Datetime(number);
}

// The record is copied into a local struct first, so no field is read through a pointer into the
// mapping, whose alignment is not known.
StockWeight readWeight(const unsigned char* p) {
    ShmWeightRecord r;
    std::memcpy(&r, p, sizeof r);
    return StockWeight(fromNumber(r.date), r.countAsGift, r.countForSell, r.priceForSell, r.bonus,
                       r.countOfIncreasement, r.totalCount, r.freeCount, r.suogu);
}

// Reads only the first 8 bytes of a weight record as its date, so the binary search can compare
// dates without decoding whole records.
uint64_t weightDate(const unsigned char* p) {
    uint64_t d;
    std::memcpy(&d, p, 8);
    return d;
}

// Every market's run of one table into map, each record read by read(record, table). A market
// that stands twice keeps its first run; an entry whose run does not fit the segment fails the
// whole read.
template <class Value, class Read>
bool readEveryRun(const BaseInfoShmReader::Impl* impl, const char* upperTable,
                  std::unordered_map<std::string, std::vector<Value>>& map, Read read) {
    // Cleared first so only this call's runs end up in map; after a false return it can still hold
    // the runs read before the failing entry.
    map.clear();
    const BaseInfoShmReader::Impl::TableIndex* t = impl ? impl->table(upperTable) : nullptr;
    if (!t) {
        return false;
    }
    try {
        for (uint32_t k = 0; k < t->count; ++k) {
            const ShmBaseInfoEntry* e = &t->entries[k];
            // Checked before the duplicate test, so a repeated market whose run overruns the
            // segment still fails the whole read.
            if (!impl->runFits(*t, e)) {
                return false;
            }
            // try_emplace leaves inserted false for a key already present, which is how a market
            // that stands twice keeps its first run.
            auto [it, inserted] = map.try_emplace(shmKeyText(e->market_code));
            if (!inserted) {
                continue;
            }
            const unsigned char* run = impl->run(e);
            // count is known to fit the segment by now, so reserving it bounds the allocation by
            // the mapping's size.
            it->second.reserve(e->count);
            for (uint64_t i = 0; i < e->count; ++i) {
                // Record i starts at i times the table's record_size; for FINANCE that stride
                // depends on the width, so the table is passed to read.
                it->second.push_back(read(run + i * t->record_size, *t));
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

BaseInfoShmReader::BaseInfoShmReader() = default;
BaseInfoShmReader::~BaseInfoShmReader() = default;

void BaseInfoShmReader::close() {
    // Dropping the Impl releases the view and the table index together, after which isOpen is
    // false.
    m_impl.reset();
}

bool BaseInfoShmReader::open(const std::string& name) {
    // Closing first means a failed open leaves the reader closed rather than still serving the
    // previous segment.
    close();
    try {
        auto impl = std::make_unique<Impl>();
        // The view is given the expected magic, version and entry size; a false return leaves
        // m_impl null.
        if (!impl->view.open(name, kBaseInfoShmMagic, kBaseInfoShmVersion, sizeof(ShmBaseInfoEntry))) {
            return false;
        }
        for (const ShmSegmentView::Row& row : impl->view.rows()) {
            Impl::TableIndex t;
            t.name = row.name;
            t.width = reinterpret_cast<const ShmTableEntry*>(row.row)->width;
            // Weight records have a fixed size, while a finance record's size comes from its
            // width, so the stride is worked out per table here.
            t.record_size = t.name == "FINANCE" ? financeRecordSize(t.width) : kWeightRecordSize;
            t.entries = reinterpret_cast<const ShmBaseInfoEntry*>(row.entries);
            t.count = row.count;
            impl->tables.push_back(std::move(t));
        }
        // m_impl is set only after every row is indexed, so a throw part-way never leaves a
        // half-built index visible.
        m_impl = std::move(impl);
        return true;
    } catch (const std::exception& e) {
        ZEL_WARN("Failed open base info shm cache {}: {}", name, e.what());
    } catch (...) {
        ZEL_WARN("Failed open base info shm cache: {}!", name);
    }
    return false;
}

const std::string& BaseInfoShmReader::name() const {
    // A function-local static gives a closed reader a reference that stays valid after return.
    static const std::string s_empty;
    return m_impl ? m_impl->view.name() : s_empty;
}

uint64_t BaseInfoShmReader::epoch() const {
    return m_impl ? m_impl->view.epoch() : 0;
}

uint64_t BaseInfoShmReader::coveredCount() const {
    return m_impl ? m_impl->view.coveredCount() : 0;
}

bool BaseInfoShmReader::coversTable(const std::string& table) const {
    // The name goes through upperShmKey before the row lookup, matching the upper-cased names the
    // table index stores.
    return m_impl && m_impl->view.row(upperShmKey(table)) != nullptr;
}

uint32_t BaseInfoShmReader::financeValueCount() const {
    const Impl::TableIndex* t = m_impl ? m_impl->table("FINANCE") : nullptr;
    return t ? t->width : 0;
}

const BaseInfoShmReader::Impl::TableIndex* BaseInfoShmReader::Impl::table(const char* upperName) const {
    // Linear scan with an exact compare: the caller must pass an already upper-cased name.
    for (const auto& t : tables) {
        if (t.name == upperName) {
            return &t;
        }
    }
    return nullptr;
}

HistoryFinanceInfo BaseInfoShmReader::Impl::readFinanceRecord(const ShmFinanceRecord* record, uint32_t width) {
    const auto* p = reinterpret_cast<const unsigned char*>(record);
    uint64_t report, file;
    std::memcpy(&report, p + offsetof(ShmFinanceRecord, report_date), 8);
    std::memcpy(&file, p + offsetof(ShmFinanceRecord, file_date), 8);
    HistoryFinanceInfo info;
    info.reportDate = fromNumber(report);
    info.fileDate = fromNumber(file);
    // values takes exactly width elements and is filled with 4 bytes per value, so width 3 copies
    // 12 bytes.
    info.values.resize(width);
    // With width 0 the copy is skipped, so data() of an empty vector never reaches memcpy.
    if (width) {
        std::memcpy(info.values.data(), p + offsetof(ShmFinanceRecord, values), 4 * size_t(width));
    }
    return info;
}

bool BaseInfoShmReader::tryGetWeightList(const std::string& market_code, const Datetime& start, const Datetime& end,
                                         std::vector<StockWeight>& list) const {
    // Cleared up front so every false return leaves list empty.
    list.clear();
    const Impl::TableIndex* t = m_impl ? m_impl->table("WEIGHT") : nullptr;
    const ShmBaseInfoEntry* e = t ? m_impl->findEntry(*t, market_code) : nullptr;
    // No table, no entry for the market, or a run that overruns the segment all give false; the
    // out-of-range read is never attempted.
    if (!e || !m_impl->runFits(*t, e)) {
        return false;
    }
    try {
        // Null bounds open the range: a null start becomes 0 and a null end the largest u64.
        const uint64_t lower = start.isNull() ? 0 : start.number();
        const uint64_t upper = end.isNull() ? std::numeric_limits<uint64_t>::max() : end.number();
        const unsigned char* run = m_impl->run(e);
        uint64_t lo = 0, hi = e->count;
        // Lower-bound search for the first record dated at or after lower; it relies on each run
        // being ascending by date. With dates 100, 200, 300 and lower 150 it ends at lo 1.
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (weightDate(run + mid * kWeightRecordSize) < lower) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // count minus lo is the most records the scan can take, so push_back never reallocates.
        list.reserve(e->count - lo);
        // Stops at the first date not below upper, so end is exclusive: with upper 300 the example
        // above returns only the record dated 200.
        for (uint64_t i = lo; i < e->count && weightDate(run + i * kWeightRecordSize) < upper; ++i) {
            list.push_back(readWeight(run + i * kWeightRecordSize));
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool BaseInfoShmReader::tryGetHistoryFinance(const std::string& market_code, const Datetime& start,
                                             const Datetime& end, std::vector<HistoryFinanceInfo>& list) const {
    list.clear();
    const Impl::TableIndex* t = m_impl ? m_impl->table("FINANCE") : nullptr;
    const ShmBaseInfoEntry* e = t ? m_impl->findEntry(*t, market_code) : nullptr;
    if (!e || !m_impl->runFits(*t, e)) {
        return false;
    }
    // An empty or reversed range reads nothing but still counts as found, unlike a missing market.
    if (end.ticks() <= start.ticks()) {
        return true;
    }
    try {
        // Bounds are compared by day only, and every record in the run is tested, so no date order
        // within the run is assumed.
        const uint64_t lowerDay = start.ymd();
        // upperDay is exclusive, so a report dated on end's day is left out; a null end stands for
        // the largest day.
        const uint64_t upperDay = end.isNull() ? Datetime::max().ymd() : end.ymd();
        const unsigned char* run = m_impl->run(e);
        list.reserve(e->count);
        for (uint64_t i = 0; i < e->count; ++i) {
            const auto* rec = reinterpret_cast<const ShmFinanceRecord*>(run + i * t->record_size);
            uint64_t report;
            // The first 8 bytes of a finance record are taken as its report date.
            std::memcpy(&report, rec, 8);
            const uint64_t day = fromNumber(report).ymd();
            if (day >= lowerDay && day < upperDay) {
                list.push_back(Impl::readFinanceRecord(rec, t->width));
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool BaseInfoShmReader::tryGetAllWeightList(std::unordered_map<std::string, std::vector<StockWeight>>& map) const {
    // Weight records have a fixed layout, so the table argument is ignored.
    return readEveryRun(m_impl.get(), "WEIGHT", map, [](const unsigned char* record, const Impl::TableIndex&) {
        return readWeight(record);
    });
}

bool BaseInfoShmReader::tryGetAllHistoryFinance(
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>>& map) const {
    // Finance records need the table's width to know how many values to copy.
    return readEveryRun(m_impl.get(), "FINANCE", map, [](const unsigned char* record, const Impl::TableIndex& t) {
        return Impl::readFinanceRecord(reinterpret_cast<const ShmFinanceRecord*>(record), t.width);
    });
}

}  // namespace zel::ipc
