#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_COUNT: number of valid member values per group; 0 for a group without
/// any.
class IAggCount : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggCount, IndicatorAggImp)

public:
    IAggCount();
    explicit IAggCount(const Indicator& ref);
    ~IAggCount() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggCount, "zel::IAggCount")
