/*
 * Declares the AGG_MEAN aggregate, an IndicatorAggImp that takes no parameters and averages each
 * date group's valid reference values; the export key registers it for Boost serialization under
 * "zel::IAggMean".
 */
#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_MEAN: arithmetic mean of the valid member values.
class IAggMean : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggMean, IndicatorAggImp)

public:
    IAggMean();
    explicit IAggMean(const Indicator& ref);
    ~IAggMean() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggMean, "zel::IAggMean")
