#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_SAMPLE: member value at the time of day "time", else of the last valid
/// bar before it.
class IAggSample : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggSample, IndicatorAggImp)

public:
    IAggSample();
    explicit IAggSample(const Indicator& ref);
    ~IAggSample() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_checkParam(const std::string& name) const override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

private:
    void initParams();
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggSample, "zel::IAggSample")
