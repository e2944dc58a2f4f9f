#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_MIN: smallest valid member value (the running minimum starts at the
/// largest finite double).
class IAggMin : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggMin, IndicatorAggImp)

public:
    IAggMin();
    explicit IAggMin(const Indicator& ref);
    ~IAggMin() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggMin, "zel::IAggMin")
