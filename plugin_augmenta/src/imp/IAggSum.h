/*
 * Declares the AGG_SUM aggregate, an IndicatorAggImp without parameters, exported for Boost
 * serialization as "zel::IAggSum".
 */
#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_SUM: sum of the valid member values.
class IAggSum : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggSum, IndicatorAggImp)

public:
    IAggSum();
    explicit IAggSum(const Indicator& ref);
    ~IAggSum() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggSum, "zel::IAggSum")
