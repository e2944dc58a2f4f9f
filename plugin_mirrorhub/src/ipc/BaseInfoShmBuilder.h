#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin_mirrorhub/src/ipc/ShmSegment.h"
#include "zelmar/BaseInfo.h"

namespace zel::ipc {

struct BaseInfoShmBuildWeightEntry {
    std::string market_code;
    std::vector<StockWeight> weights;  // ascending by date
};

struct BaseInfoShmBuildFinanceEntry {
    std::string market_code;
    std::vector<HistoryFinanceInfo> finances;
};

struct BaseInfoShmBuildTable {
    std::string name;    // "FINANCE" is the finance table, any other name a weight table
    uint32_t width = 0;  // values per finance record
    std::vector<BaseInfoShmBuildWeightEntry> weight_entries;    // ascending by market_code
    std::vector<BaseInfoShmBuildFinanceEntry> finance_entries;  // ascending by market_code
};

// Builds and publishes base-information segments "{prefix}_{epoch:016x}"; a
// published segment is never written again. Not locked: the owner serialises it.
class BaseInfoShmBuilder {
public:
    explicit BaseInfoShmBuilder(const std::string& prefix);
    ~BaseInfoShmBuilder();

    BaseInfoShmBuilder(const BaseInfoShmBuilder&) = delete;
    BaseInfoShmBuilder& operator=(const BaseInfoShmBuilder&) = delete;

    // The new segment's name, or empty when nothing was built. Never throws.
    std::string build(uint64_t epoch, const std::vector<BaseInfoShmBuildTable>& tables);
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
};

}  // namespace zel::ipc
