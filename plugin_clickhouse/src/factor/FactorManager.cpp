#include "plugin_clickhouse/src/factor/FactorManager.h"

#include "zelmar/Log.h"

namespace zel {

std::unique_ptr<ClickHouseFactorDriver> FactorManager::ms_factor_driver;

namespace {

// The storing operations need the driver that getBaseInfoDriver installs.
bool haveDriver(const char* operation) {
    if (!FactorManager::ms_factor_driver) {
        ZEL_ERROR("{}: no factor driver yet, get a base-information driver first!", operation);
        return false;
    }
    ZEL_WARN("The factor store is not built: {} does nothing.", operation);
    return true;
}

}  // namespace

void FactorManager::saveFactor(const Factor&, bool) {
    haveDriver("saveFactor");
}

void FactorManager::saveSpecialFactorValues(const Factor&, const Stock&, const DatetimeList&, const PriceList&, bool) {
    haveDriver("saveSpecialFactorValues");
}

void FactorManager::saveFactorSet(const FactorSet&) {
    haveDriver("saveFactorSet");
}

std::vector<Indicator> FactorManager::getValues(const Factor&, const StockList&, const KQuery&, bool, bool, bool,
                                                const DatetimeList&) {
    haveDriver("getValues");
    return {};
}

std::vector<std::vector<Indicator>> FactorManager::getValues(const FactorSet&, const StockList&, const KQuery&, bool,
                                                             bool, bool, const DatetimeList&) {
    haveDriver("getValues");
    return {};
}

}  // namespace zel
