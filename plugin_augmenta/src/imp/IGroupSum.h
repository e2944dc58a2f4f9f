#pragma once
// GROUP_SUM: at each context position, the running sum of the valid values of its period.

#include <memory>
#include <vector>

#include "plugin_augmenta/src/IndicatorGroupImp.h"

namespace zel {

class IGroupSum : public IndicatorGroupImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IGroupSum, IndicatorGroupImp)

public:
    IGroupSum();
    explicit IGroupSum(const Indicator& ref);
    ~IGroupSum() override;
    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IGroupSum, "zel::IGroupSum")
