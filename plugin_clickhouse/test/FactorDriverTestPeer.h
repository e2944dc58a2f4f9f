#pragma once
// Reaches the factor driver's private steps for the tests that drive them one by one.

#include <functional>
#include <string>
#include <utility>

#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"

namespace zel {

class ClickHouseFactorDriverTestPeer {
public:
    static void checkAndRemoveInvalidData(ClickHouseFactorDriver& driver, const KQuery::KType& ktype) {
        driver._checkAndRemoveInvalidData(ktype);
    }
    static void setClaimTimes(ClickHouseFactorDriver& driver, const factorstore::ClaimTimes& times) {
        driver.m_claimTimes = times;
    }
    /// Runs hook(wide table) in saveFactor right before the swap.
    static void setBeforeSwap(ClickHouseFactorDriver& driver, std::function<void(const std::string&)> hook) {
        driver.m_beforeSwap = std::move(hook);
    }
};

}  // namespace zel
