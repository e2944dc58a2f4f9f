/*
 * Declares AGG_STD, an IndicatorAggImp whose private initParams sets "ddof" in both constructors
 * and whose sub_checkParam validates that parameter by name.
 */
#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_STD: standard deviation: the square root of the AGG_VAR value.
class IAggStd : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggStd, IndicatorAggImp)

public:
    IAggStd();
    explicit IAggStd(const Indicator& ref);
    ~IAggStd() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_checkParam(const std::string& name) const override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

private:
    void initParams();
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggStd, "zel::IAggStd")
