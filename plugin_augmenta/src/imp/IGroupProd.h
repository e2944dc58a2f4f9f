#pragma once
// GROUP_PROD: at each context position, the running product of the valid values of its period.

#include <memory>
#include <vector>

#include "plugin_augmenta/src/IndicatorGroupImp.h"

namespace zel {

class IGroupProd : public IndicatorGroupImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IGroupProd, IndicatorGroupImp)

public:
    IGroupProd();
    explicit IGroupProd(const Indicator& ref);
    ~IGroupProd() override;
    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IGroupProd, "zel::IGroupProd")
