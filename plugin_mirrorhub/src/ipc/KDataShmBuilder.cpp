#include "plugin_mirrorhub/src/ipc/KDataShmBuilder.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "plugin_mirrorhub/src/ipc/ShmSegment.h"
#include "zelmar/Log.h"

namespace bip = boost::interprocess;

namespace zel::ipc {

namespace {

std::string _upper(const std::string& s) {
    std::string r = s;
    for (auto& c : r) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return r;
}

}  // namespace

KDataShmBuilder::KDataShmBuilder(const std::string& prefix) : m_prefix(prefix) {}

KDataShmBuilder::~KDataShmBuilder() {
    reset();
}

void KDataShmBuilder::removeSegment(const std::string& name) {
    shmseg::removeSegment(name);
}

void KDataShmBuilder::reset() {
    bip::mapped_region().swap(m_region);
    bip::shared_memory_object().swap(m_shm);
    m_mirror.clear();
    if (!m_name.empty()) {
        removeSegment(m_name);
        m_name.clear();
    }
}

bool KDataShmBuilder::getMirrorTarget(const std::string& market_code, const std::string& ktype, ShmStockEntry*& entry,
                                      KRecord*& records) const {
    if (m_mirror.empty()) {
        return false;
    }
    const auto it = m_mirror.find(market_code + "|" + _upper(ktype));
    if (it == m_mirror.end()) {
        return false;
    }
    entry = it->second.entry;
    records = it->second.records;
    return true;
}

std::string KDataShmBuilder::build(uint64_t epoch, const std::vector<KDataShmBuildKType>& ktypes) {
    if (m_name.empty()) {
        shmseg::removeStaleSegment(m_prefix);
    }
    uint64_t recordCount = 0;
    for (const auto& kt : ktypes) {
        for (const auto& e : kt.entries) {
            recordCount += e.records.size();
        }
    }
    if (ktypes.empty() || recordCount == 0) {
        return std::string();
    }
    const std::string name = fmt::format("{}_{:016x}", m_prefix, epoch);
    if (name.size() > kShmNameMaxLength) {
        ZEL_WARN("Shm segment name too long ({}), skip build!", name);
        return std::string();
    }

    bool created = false;
    try {
        // Sizes in 64 bits with overflow checks: reserves come from configuration.
        const uint64_t T = ktypes.size();
        uint64_t E = 0, C = 0;
        for (const auto& kt : ktypes) {
            E += kt.entries.size();
            for (const auto& e : kt.entries) {
                C = shmseg::checkedAdd(C, shmseg::checkedAdd(e.records.size(), e.reserve));
            }
        }
        const uint64_t entriesStart = 32 * (T + 1);
        const uint64_t recordsStart = entriesStart + sizeof(ShmStockEntry) * E;
        const uint64_t totalSize = shmseg::checkedAdd(recordsStart, shmseg::checkedMul(kKRecordSlotSize, C));

        removeSegment(name);
        bip::shared_memory_object shm;
        bip::mapped_region region;
        shmseg::createSegment(name, totalSize, shm, region, created);

        auto* base = static_cast<unsigned char*>(region.get_address());
        std::memset(base, 0, totalSize);
        auto* header = reinterpret_cast<ShmKDataHeader*>(base);
        header->version = kKDataShmVersion;
        header->epoch = epoch;
        header->total_size = totalSize;
        header->ktype_count = static_cast<uint32_t>(T);

        std::unordered_map<std::string, MirrorTarget> mirror;
        mirror.reserve(E);
        uint64_t entryOffset = entriesStart;
        uint64_t recordOffset = recordsStart;
        for (size_t i = 0; i < ktypes.size(); ++i) {
            const auto& kt = ktypes[i];
            auto* row = reinterpret_cast<ShmKTypeEntry*>(base + 32 + 32 * i);
            putShmKey(row->ktype, kt.ktype);
            row->entry_offset = entryOffset;
            row->entry_count = static_cast<uint32_t>(kt.entries.size());
            const std::string upper = _upper(kt.ktype);
            for (const auto& e : kt.entries) {
                auto* entry = reinterpret_cast<ShmStockEntry*>(base + entryOffset);
                putShmKey(entry->market_code, e.market_code);
                entry->offset = recordOffset;
                entry->count = e.records.size();
                entry->capacity = e.records.size() + e.reserve;
                entry->seq = 0;
                auto* run = reinterpret_cast<KRecord*>(base + recordOffset);
                if (!e.records.empty()) {
                    std::memcpy(static_cast<void*>(run), e.records.data(), kKRecordSlotSize * e.records.size());
                }
                mirror.emplace(e.market_code + "|" + upper, MirrorTarget{entry, run});
                entryOffset += sizeof(ShmStockEntry);
                recordOffset += kKRecordSlotSize * entry->capacity;
            }
        }
        shmseg::publishMagic(region, kKDataShmMagic);

        const std::string previous = m_name;
        m_shm.swap(shm);
        m_region.swap(region);
        m_mirror.swap(mirror);
        m_name = name;
        bip::mapped_region().swap(region);  // the previous mapping goes now
        bip::shared_memory_object().swap(shm);

        shmseg::writeStateFile(m_prefix, name);
        if (!previous.empty() && previous != name) {
            removeSegment(previous);
        }
        ZEL_INFO("Built kdata shm segment: {} ({} ktypes, {} entries, {} records, capacity {})", name, T, E,
                 recordCount, C);
        return name;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed build kdata shm segment: {}", e.what());
    } catch (...) {
        ZEL_ERROR("Failed build kdata shm segment: unknown error!");
    }
    if (created && name != m_name) {
        removeSegment(name);
    }
    return std::string();
}

}  // namespace zel::ipc
