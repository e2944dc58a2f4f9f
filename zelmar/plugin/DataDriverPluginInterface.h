/*
 * Declares the abstract interface a data plug-in implements. Three getters hand the host its K
 * data, block and base-info drivers. The other pure virtuals look up, save and remove factors and
 * factor sets, each keyed by name and K type, and read factor values for a stock list over a
 * query. The host reaches the object through PluginBase, for example with PluginLoader::instance.
 */
#pragma once
// Plug-in that provides the market-data drivers and the factor store. Slot order is fixed.

#include <memory>
#include <string>
#include <vector>

#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Stock.h"
#include "zelmar/plugin/Forward.h"
#include "zelmar/plugin/PluginBase.h"

namespace zel {

// These are only declared here: the getters return them through shared_ptr, and a declaration may
// name a shared_ptr of an incomplete type.
class KDataDriver;
class BlockInfoDriver;
class BaseInfoDriver;

class DataDriverPluginInterface : public PluginBase {
public:
    ~DataDriverPluginInterface() override;

    virtual std::shared_ptr<KDataDriver> getKDataDriver() = 0;
    virtual std::shared_ptr<BlockInfoDriver> getBlockInfoDriver() = 0;
    virtual std::shared_ptr<BaseInfoDriver> getBaseInfoDriver() = 0;
    virtual bool isValidFactorName(const std::string& name) = 0;
    virtual std::vector<Factor> getAllFactors() = 0;
    virtual std::vector<FactorSet> getAllFactorSets() = 0;
    virtual void updateAllFactorsValues(const KQuery::KType& ktype) = 0;
    virtual bool hasFactor(const std::string& name, const KQuery::KType& ktype) = 0;
    virtual Factor getFactor(const std::string& name, const KQuery::KType& ktype) = 0;
    virtual void saveFactor(const Factor& factor, bool update_all_values) = 0;
    virtual void removeFactor(const std::string& name, const KQuery::KType& ktype) = 0;
    virtual void saveSpecialFactorValues(const Factor& factor, const Stock& stock, const DatetimeList& dates,
                                         const PriceList& values, bool replace) = 0;
    virtual FactorSet getFactorSet(const std::string& name, const KQuery::KType& ktype) = 0;
    virtual void saveFactorSet(const FactorSet& set) = 0;
    virtual void removeFactorSet(const std::string& name, const KQuery::KType& ktype) = 0;
    // Two overloads: a single Factor yields a flat list of indicators and a FactorSet a nested
    // one. Both take the same stocks, query, flags and date list.
    virtual std::vector<Indicator> getValues(const Factor& factor, const StockList& stocks, const KQuery& query,
                                             bool align, bool fill_null, bool to_value,
                                             const DatetimeList& dates) = 0;
    virtual std::vector<std::vector<Indicator>> getValues(const FactorSet& set, const StockList& stocks,
                                                          const KQuery& query, bool align, bool fill_null,
                                                          bool to_value, const DatetimeList& dates) = 0;
};

}  // namespace zel
