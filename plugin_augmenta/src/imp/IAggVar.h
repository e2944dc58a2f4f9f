#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_VAR: variance of the valid member values (population for "ddof" 0,
/// sample for 1).
class IAggVar : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggVar, IndicatorAggImp)

public:
    IAggVar();
    explicit IAggVar(const Indicator& ref);
    ~IAggVar() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_checkParam(const std::string& name) const override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

private:
    void initParams();
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggVar, "zel::IAggVar")
