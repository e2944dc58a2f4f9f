#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_MAX: largest valid member value (the running maximum starts at the most
/// negative finite double).
class IAggMax : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggMax, IndicatorAggImp)

public:
    IAggMax();
    explicit IAggMax(const Indicator& ref);
    ~IAggMax() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggMax, "zel::IAggMax")
