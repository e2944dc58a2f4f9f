/*
 * Declares the plugin object that the host loads. Each driver getter returns a new driver object.
 * getBaseInfoDriver also swaps in a new process-wide factor driver, and the factor reads and
 * removals need that driver: until it exists they log an error and return empty results. Factor
 * saves and getValues reach the factor manager directly.
 */
#pragma once
// The object through which the host uses tabulon: new data drivers, and the factor operations
// forwarded to the factor store.

#include "zelmar/plugin/DataDriverPluginInterface.h"

namespace zel {

class ClickHouseDriverPlugin : public DataDriverPluginInterface {
public:
    ClickHouseDriverPlugin() = default;
    ~ClickHouseDriverPlugin() override;

    std::string info() const override;
    std::shared_ptr<KDataDriver> getKDataDriver() override;
    std::shared_ptr<BlockInfoDriver> getBlockInfoDriver() override;
    /// Replaces the process-wide factor driver first.
    std::shared_ptr<BaseInfoDriver> getBaseInfoDriver() override;
    // Needs no factor driver and can be called at any time.
    bool isValidFactorName(const std::string& name) override;
    std::vector<Factor> getAllFactors() override;
    std::vector<FactorSet> getAllFactorSets() override;
    // Does nothing except log an error until getBaseInfoDriver has been called.
    void updateAllFactorsValues(const KQuery::KType& ktype) override;
    bool hasFactor(const std::string& name, const KQuery::KType& ktype) override;
    Factor getFactor(const std::string& name, const KQuery::KType& ktype) override;
    void saveFactor(const Factor& factor, bool update_all_values) override;
    void removeFactor(const std::string& name, const KQuery::KType& ktype) override;
    void saveSpecialFactorValues(const Factor& factor, const Stock& stock, const DatetimeList& dates,
                                 const PriceList& values, bool replace) override;
    FactorSet getFactorSet(const std::string& name, const KQuery::KType& ktype) override;
    void saveFactorSet(const FactorSet& set) override;
    void removeFactorSet(const std::string& name, const KQuery::KType& ktype) override;
    // The Factor overload gives one Indicator per stock; the FactorSet overload gives one such
    // list per factor of the set.
    std::vector<Indicator> getValues(const Factor& factor, const StockList& stocks, const KQuery& query, bool align,
                                     bool fill_null, bool to_value, const DatetimeList& dates) override;
    std::vector<std::vector<Indicator>> getValues(const FactorSet& set, const StockList& stocks, const KQuery& query,
                                                  bool align, bool fill_null, bool to_value,
                                                  const DatetimeList& dates) override;
};

}  // namespace zel
