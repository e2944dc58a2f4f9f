#pragma once
// GROUP_MAX: at each context position, the running maximum of the valid values of its period, written only where the
// value is valid.

#include <memory>
#include <vector>

#include "plugin_augmenta/src/IndicatorGroupImp.h"

namespace zel {

class IGroupMax : public IndicatorGroupImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IGroupMax, IndicatorGroupImp)

public:
    IGroupMax();
    explicit IGroupMax(const Indicator& ref);
    ~IGroupMax() override;
    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IGroupMax, "zel::IGroupMax")
