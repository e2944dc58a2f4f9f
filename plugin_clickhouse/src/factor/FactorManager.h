#pragma once
// Storing and computing operations of the factor store, and the process-wide factor driver.

#include <memory>
#include <vector>

#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Stock.h"
#include "zelmar/factor/Factor.h"
#include "zelmar/factor/FactorSet.h"
#include "zelmar/indicator/Indicator.h"

namespace zel {

class FactorManager {
public:
    /// Empty until the first getBaseInfoDriver of the plug-in object; deleted at exit.
    static std::unique_ptr<ClickHouseFactorDriver> ms_factor_driver;

    static void saveFactor(const Factor& factor, bool updateAllValues);
    static void saveSpecialFactorValues(const Factor& factor, const Stock& stock, const DatetimeList& dates,
                                        const PriceList& values, bool replace);
    static void saveFactorSet(const FactorSet& set);
    static std::vector<Indicator> getValues(const Factor& factor, const StockList& stocks, const KQuery& query,
                                            bool align, bool fillNull, bool toValue, const DatetimeList& dates);
    static std::vector<std::vector<Indicator>> getValues(const FactorSet& set, const StockList& stocks,
                                                         const KQuery& query, bool align, bool fillNull,
                                                         bool toValue, const DatetimeList& dates);
};

}  // namespace zel
