#pragma once
// GROUP_MIN: at each context position, the running minimum of the valid values of its period, written only where the
// value is valid.

#include <memory>
#include <vector>

#include "plugin_augmenta/src/IndicatorGroupImp.h"

namespace zel {

class IGroupMin : public IndicatorGroupImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IGroupMin, IndicatorGroupImp)

public:
    IGroupMin();
    explicit IGroupMin(const Indicator& ref);
    ~IGroupMin() override;
    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IGroupMin, "zel::IGroupMin")
