/*
 * Declares the AGG_PROD aggregate, an IndicatorAggImp without parameters whose export key
 * registers it with Boost serialization as "zel::IAggProd".
 */
#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_PROD: product of the valid member values.
class IAggProd : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggProd, IndicatorAggImp)

public:
    IAggProd();
    explicit IAggProd(const Indicator& ref);
    ~IAggProd() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggProd, "zel::IAggProd")
