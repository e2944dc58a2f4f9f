#pragma once
// GROUP_MEAN: at each context position, the running mean of the valid values of its period.

#include <memory>
#include <vector>

#include "plugin_augmenta/src/IndicatorGroupImp.h"

namespace zel {

class IGroupMean : public IndicatorGroupImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IGroupMean, IndicatorGroupImp)

public:
    IGroupMean();
    explicit IGroupMean(const Indicator& ref);
    ~IGroupMean() override;
    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IGroupMean, "zel::IGroupMean")
