/*
 * Creates the data drivers for the host and passes factor operations on to the factor store.
 * Reading and removing factors go through the process-wide driver in
 * FactorManager::ms_factor_driver. That driver exists only after getBaseInfoDriver has replaced it
 * with a fresh one; before then those calls log an error and give an empty, false or default
 * result. Saving factors and factor sets, and getValues, call FactorManager's static functions
 * directly, without that check. The entry macro at the end registers the class with the host.
 */
#include "plugin_clickhouse/src/ClickHouseDriverPlugin.h"

#include <exception>

#include "plugin_clickhouse/src/ClickHouseBaseInfoDriver.h"
#include "plugin_clickhouse/src/ClickHouseBlockDriver.h"
#include "plugin_clickhouse/src/ClickHouseKDataDriver.h"
#include "plugin_clickhouse/src/factor/FactorManager.h"
#include "utilities/PluginEntry.h"
#include "zelmar/Log.h"

namespace zel {

namespace {

// The read and remove operations use the driver held at the moment of the call, which exists
// only once a base-information driver was requested.
ClickHouseFactorDriver* factorDriver(const char* operation) {
    // This is a raw pointer into the unique_ptr that FactorManager owns; the plugin does not own
    // the driver.
    ClickHouseFactorDriver* driver = FactorManager::ms_factor_driver.get();
    if (!driver) {
        ZEL_ERROR("{}: no factor driver yet, get a base-information driver first!", operation);
    }
    return driver;
}

}  // namespace

ClickHouseDriverPlugin::~ClickHouseDriverPlugin() = default;

std::string ClickHouseDriverPlugin::info() const {
    return R"({{"name":"tabulon","version": 1.0,"description":"","author":"zelmar"}})";
}

// Each call builds a new driver that has no connection until the host runs its _init.
std::shared_ptr<KDataDriver> ClickHouseDriverPlugin::getKDataDriver() {
    return std::make_shared<ClickHouseKDataDriver>();
}

std::shared_ptr<BlockInfoDriver> ClickHouseDriverPlugin::getBlockInfoDriver() {
    return std::make_shared<ClickHouseBlockDriver>();
}

std::shared_ptr<BaseInfoDriver> ClickHouseDriverPlugin::getBaseInfoDriver() {
    // The old driver goes only once the new one is in place.
    auto driver = std::make_unique<ClickHouseFactorDriver>();
    // After the swap, the local driver holds the previous one, which may be null.
    FactorManager::ms_factor_driver.swap(driver);
    // reset destroys the previous driver here, before the base-information driver is built, rather
    // than at the end of the scope.
    driver.reset();
    return std::make_shared<ClickHouseBaseInfoDriver>();
}

bool ClickHouseDriverPlugin::isValidFactorName(const std::string& name) {
    // This is a static check, so it works before any factor driver exists.
    return ClickHouseFactorDriver::isValidName(name);
}

std::vector<Factor> ClickHouseDriverPlugin::getAllFactors() {
    auto* d = factorDriver("getAllFactors");
    // Without a driver the result is empty, so a caller can tell "no driver" from "no factors"
    // only by the logged error.
    return d ? d->getAllFactors() : std::vector<Factor>();
}

std::vector<FactorSet> ClickHouseDriverPlugin::getAllFactorSets() {
    auto* d = factorDriver("getAllFactorSets");
    return d ? d->getAllFactorSets() : std::vector<FactorSet>();
}

void ClickHouseDriverPlugin::updateAllFactorsValues(const KQuery::KType& ktype) {
    if (auto* d = factorDriver("updateAllFactorsValues")) {
        d->updateAllFactorsValues(ktype);
    }
}

bool ClickHouseDriverPlugin::hasFactor(const std::string& name, const KQuery::KType& ktype) {
    auto* d = factorDriver("hasFactor");
    // Without a driver every name reads as absent.
    return d ? d->hasFactor(name, ktype) : false;
}

Factor ClickHouseDriverPlugin::getFactor(const std::string& name, const KQuery::KType& ktype) {
    auto* d = factorDriver("getFactor");
    return d ? d->getFactor(name, ktype) : Factor();
}

void ClickHouseDriverPlugin::saveFactor(const Factor& factor, bool update_all_values) {
    // The call goes straight to FactorManager, without the driver check that reads and removals
    // make.
    FactorManager::saveFactor(factor, update_all_values);
}

void ClickHouseDriverPlugin::removeFactor(const std::string& name, const KQuery::KType& ktype) {
    if (auto* d = factorDriver("removeFactor")) {
        d->removeFactor(name, ktype);
    }
}

void ClickHouseDriverPlugin::saveSpecialFactorValues(const Factor& factor, const Stock& stock,
                                                     const DatetimeList& dates, const PriceList& values,
                                                     bool replace) {
    FactorManager::saveSpecialFactorValues(factor, stock, dates, values, replace);
}

FactorSet ClickHouseDriverPlugin::getFactorSet(const std::string& name, const KQuery::KType& ktype) {
    auto* d = factorDriver("getFactorSet");
    return d ? d->getFactorSet(name, ktype) : FactorSet();
}

void ClickHouseDriverPlugin::saveFactorSet(const FactorSet& set) {
    FactorManager::saveFactorSet(set);
}

void ClickHouseDriverPlugin::removeFactorSet(const std::string& name, const KQuery::KType& ktype) {
    if (auto* d = factorDriver("removeFactorSet")) {
        d->removeFactorSet(name, ktype);
    }
}

std::vector<Indicator> ClickHouseDriverPlugin::getValues(const Factor& factor, const StockList& stocks,
                                                         const KQuery& query, bool align, bool fill_null,
                                                         bool to_value, const DatetimeList& dates) {
    // Both getValues overloads forward every argument unchanged to FactorManager.
    return FactorManager::getValues(factor, stocks, query, align, fill_null, to_value, dates);
}

std::vector<std::vector<Indicator>> ClickHouseDriverPlugin::getValues(const FactorSet& set, const StockList& stocks,
                                                                      const KQuery& query, bool align,
                                                                      bool fill_null, bool to_value,
                                                                      const DatetimeList& dates) {
    return FactorManager::getValues(set, stocks, query, align, fill_null, to_value, dates);
}

}  // namespace zel

// Registers the plugin class through the host's plugin entry macro.
ZEL_PLUGIN_ENTRY(zel::ClickHouseDriverPlugin)
