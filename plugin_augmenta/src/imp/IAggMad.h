#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_MAD: mean absolute deviation of the valid member values from their mean.
class IAggMad : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggMad, IndicatorAggImp)

public:
    IAggMad();
    explicit IAggMad(const Indicator& ref);
    ~IAggMad() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggMad, "zel::IAggMad")
