/*
 * Declares AGG_QUANTILE, the one aggregate here with a "quantile" parameter; initParams gives it
 * its default in both constructors, and sub_checkParam validates it by name.
 */
#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_QUANTILE: quantile "quantile" of the valid member values.
class IAggQuantile : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggQuantile, IndicatorAggImp)

public:
    IAggQuantile();
    explicit IAggQuantile(const Indicator& ref);
    ~IAggQuantile() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_checkParam(const std::string& name) const override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

private:
    void initParams();
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggQuantile, "zel::IAggQuantile")
