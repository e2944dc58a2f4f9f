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
    /// Runs hook(step, copy) at the named steps of the driver's rewrites (ClickHouseFactorDriver::m_atStep):
    /// in saveFactor before it asks for the claim ("claim", no copy yet), before the copy's ALTER
    /// ("alter"), its first INSERT ("insert") and the swap ("swap"), with the name of the save's
    /// copy of the wide table.
    static void setAtStep(ClickHouseFactorDriver& driver,
                          std::function<void(const std::string& step, const std::string& copy)> hook) {
        driver.m_atStep = std::move(hook);
    }
    /// Runs hook(copy) in saveFactor right before the swap.
    static void setBeforeSwap(ClickHouseFactorDriver& driver, std::function<void(const std::string& copy)> hook) {
        setAtStep(driver, [hook = std::move(hook)](const std::string& step, const std::string& copy) {
            if (step == "swap") {
                hook(copy);
            }
        });
    }
};

}  // namespace zel
