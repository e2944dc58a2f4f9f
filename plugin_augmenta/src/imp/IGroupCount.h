#pragma once
// GROUP_COUNT: at each context position, the number of valid values of its period up to and including it.

#include <memory>
#include <vector>

#include "plugin_augmenta/src/IndicatorGroupImp.h"

namespace zel {

class IGroupCount : public IndicatorGroupImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IGroupCount, IndicatorGroupImp)

public:
    IGroupCount();
    explicit IGroupCount(const Indicator& ref);
    ~IGroupCount() override;
    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IGroupCount, "zel::IGroupCount")
