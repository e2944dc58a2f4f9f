#include "plugin_mirrorhub/src/ipc/BaseInfoShmReader.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <limits>

#include "plugin_mirrorhub/src/ipc/ShmSegment.h"
#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

std::string _upper(const char* s, size_t n) {
    std::string r(s, n);
    for (auto& c : r) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return r;
}

std::string _keyText(const char* key) {
    return std::string(key, strnlen(key, kShmKeyBytes));
}

Datetime _fromNumber(uint64_t number) {
    return Datetime(number);
}

StockWeight _readWeight(const unsigned char* p) {
    ShmWeightRecord r;
    std::memcpy(&r, p, sizeof r);
    return StockWeight(_fromNumber(r.date), r.countAsGift, r.countForSell, r.priceForSell, r.bonus,
                       r.countOfIncreasement, r.totalCount, r.freeCount, r.suogu);
}

uint64_t _weightDate(const unsigned char* p) {
    uint64_t d;
    std::memcpy(&d, p, 8);
    return d;
}

}  // namespace

BaseInfoShmReader::BaseInfoShmReader() = default;
BaseInfoShmReader::~BaseInfoShmReader() = default;

void BaseInfoShmReader::close() {
    m_impl.reset();
}

bool BaseInfoShmReader::open(const std::string& name) {
    close();
    try {
        auto impl = std::make_unique<Impl>();
        if (!shmseg::openSegment(name, sizeof(ShmBaseInfoHeader), impl->shm, impl->region)) {
            return false;
        }
        const auto* base = static_cast<const unsigned char*>(impl->region.get_address());
        const uint64_t mapped = impl->region.get_size();
        const auto* header = reinterpret_cast<const ShmBaseInfoHeader*>(base);
        if (shmseq::ref(header->magic).load(std::memory_order_acquire) != kBaseInfoShmMagic ||
            header->version != kBaseInfoShmVersion || header->total_size == 0 || header->total_size > mapped) {
            return false;
        }
        const uint64_t total = header->total_size;
        uint64_t covered = 0;
        for (uint64_t k = 0; k < header->table_count; ++k) {
            if (32 * (k + 2) > total) {
                return false;
            }
            const auto* row = reinterpret_cast<const ShmTableEntry*>(base + 32 * (k + 1));
            const uint64_t off = row->entry_offset;
            if (off < 32 || off >= total || off % 8 != 0 ||
                (total - off) / sizeof(ShmBaseInfoEntry) < row->entry_count) {
                return false;
            }
            const auto* entries = reinterpret_cast<const ShmBaseInfoEntry*>(base + off);
            for (uint32_t i = 1; i < row->entry_count; ++i) {
                if (std::memcmp(entries[i - 1].market_code, entries[i].market_code, kShmKeyBytes) >= 0) {
                    return false;
                }
            }
            Impl::TableIndex t;
            t.name = _upper(row->name, strnlen(row->name, kShmKeyBytes));
            t.width = row->width;
            t.record_size = t.name == "FINANCE" ? financeRecordSize(row->width) : kWeightRecordSize;
            t.entries = entries;
            t.count = row->entry_count;
            impl->tables.push_back(std::move(t));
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
        ZEL_WARN("Failed open base info shm cache {}: {}", name, e.what());
    } catch (...) {
        ZEL_WARN("Failed open base info shm cache: {}!", name);
    }
    return false;
}

const std::string& BaseInfoShmReader::name() const {
    static const std::string s_empty;
    return m_impl ? m_impl->name : s_empty;
}

uint64_t BaseInfoShmReader::epoch() const {
    return m_impl ? m_impl->epoch : 0;
}

uint64_t BaseInfoShmReader::coveredCount() const {
    return m_impl ? m_impl->covered_count : 0;
}

bool BaseInfoShmReader::coversTable(const std::string& table) const {
    if (!m_impl) {
        return false;
    }
    const std::string upper = _upper(table.data(), table.size());
    for (const auto& t : m_impl->tables) {
        if (t.name == upper) {
            return true;
        }
    }
    return false;
}

uint32_t BaseInfoShmReader::financeValueCount() const {
    const Impl::TableIndex* t = m_impl ? m_impl->table("FINANCE") : nullptr;
    return t ? t->width : 0;
}

const BaseInfoShmReader::Impl::TableIndex* BaseInfoShmReader::Impl::table(const char* upperName) const {
    for (const auto& t : tables) {
        if (t.name == upperName) {
            return &t;
        }
    }
    return nullptr;
}

const ShmBaseInfoEntry* BaseInfoShmReader::Impl::findEntry(const TableIndex& t, const std::string& market_code) const {
    if (market_code.size() > kShmKeyBytes - 1) {
        return nullptr;
    }
    char key[kShmKeyBytes] = {};
    std::memcpy(key, market_code.data(), market_code.size());
    uint32_t lo = 0, hi = t.count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (std::memcmp(t.entries[mid].market_code, key, kShmKeyBytes) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < t.count && std::memcmp(t.entries[lo].market_code, key, kShmKeyBytes) == 0) {
        return &t.entries[lo];
    }
    return nullptr;
}

bool BaseInfoShmReader::Impl::runFits(const TableIndex& t, const ShmBaseInfoEntry* e) const {
    return e->offset % 8 == 0 && e->count != 0 && t.record_size != 0 && e->offset < total_size &&
           (total_size - e->offset) / t.record_size >= e->count;
}

HistoryFinanceInfo BaseInfoShmReader::Impl::readFinanceRecord(const ShmFinanceRecord* record, uint32_t width) {
    const auto* p = reinterpret_cast<const unsigned char*>(record);
    uint64_t report, file;
    std::memcpy(&report, p + offsetof(ShmFinanceRecord, report_date), 8);
    std::memcpy(&file, p + offsetof(ShmFinanceRecord, file_date), 8);
    HistoryFinanceInfo info;
    info.reportDate = _fromNumber(report);
    info.fileDate = _fromNumber(file);
    info.values.resize(width);
    if (width) {
        std::memcpy(info.values.data(), p + offsetof(ShmFinanceRecord, values), 4 * size_t(width));
    }
    return info;
}

bool BaseInfoShmReader::tryGetWeightList(const std::string& market_code, const Datetime& start, const Datetime& end,
                                         std::vector<StockWeight>& list) const {
    list.clear();
    const Impl::TableIndex* t = m_impl ? m_impl->table("WEIGHT") : nullptr;
    const ShmBaseInfoEntry* e = t ? m_impl->findEntry(*t, market_code) : nullptr;
    if (!e || !m_impl->runFits(*t, e)) {
        return false;
    }
    try {
        const uint64_t lower = start.isNull() ? 0 : start.number();
        const uint64_t upper = end.isNull() ? std::numeric_limits<uint64_t>::max() : end.number();
        const unsigned char* run = m_impl->base + e->offset;
        uint64_t lo = 0, hi = e->count;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (_weightDate(run + mid * kWeightRecordSize) < lower) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        list.reserve(e->count - lo);
        for (uint64_t i = lo; i < e->count && _weightDate(run + i * kWeightRecordSize) < upper; ++i) {
            list.push_back(_readWeight(run + i * kWeightRecordSize));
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
    if (end.ticks() <= start.ticks()) {
        return true;
    }
    try {
        const uint64_t lowerDay = start.ymd();
        const uint64_t upperDay = end.isNull() ? Datetime::max().ymd() : end.ymd();
        const unsigned char* run = m_impl->base + e->offset;
        list.reserve(e->count);
        for (uint64_t i = 0; i < e->count; ++i) {
            const auto* rec = reinterpret_cast<const ShmFinanceRecord*>(run + i * t->record_size);
            uint64_t report;
            std::memcpy(&report, rec, 8);
            const uint64_t day = _fromNumber(report).ymd();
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
    map.clear();
    const Impl::TableIndex* t = m_impl ? m_impl->table("WEIGHT") : nullptr;
    if (!t) {
        return false;
    }
    try {
        for (uint32_t k = 0; k < t->count; ++k) {
            const ShmBaseInfoEntry* e = &t->entries[k];
            if (!m_impl->runFits(*t, e)) {
                return false;
            }
            auto [it, inserted] = map.try_emplace(_keyText(e->market_code));
            if (!inserted) {
                continue;
            }
            const unsigned char* run = m_impl->base + e->offset;
            it->second.reserve(e->count);
            for (uint64_t i = 0; i < e->count; ++i) {
                it->second.push_back(_readWeight(run + i * kWeightRecordSize));
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool BaseInfoShmReader::tryGetAllHistoryFinance(
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>>& map) const {
    map.clear();
    const Impl::TableIndex* t = m_impl ? m_impl->table("FINANCE") : nullptr;
    if (!t) {
        return false;
    }
    try {
        for (uint32_t k = 0; k < t->count; ++k) {
            const ShmBaseInfoEntry* e = &t->entries[k];
            if (!m_impl->runFits(*t, e)) {
                return false;
            }
            auto [it, inserted] = map.try_emplace(_keyText(e->market_code));
            if (!inserted) {
                continue;
            }
            const unsigned char* run = m_impl->base + e->offset;
            it->second.reserve(e->count);
            for (uint64_t i = 0; i < e->count; ++i) {
                it->second.push_back(
                    Impl::readFinanceRecord(reinterpret_cast<const ShmFinanceRecord*>(run + i * t->record_size),
                                            t->width));
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace zel::ipc
