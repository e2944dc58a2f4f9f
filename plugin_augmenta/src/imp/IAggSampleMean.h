#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_SAMPLE_MEAN: mean of the valid member values with a time of day in
/// ["start_time", "last_time"].
class IAggSampleMean : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggSampleMean, IndicatorAggImp)

public:
    IAggSampleMean();
    explicit IAggSampleMean(const Indicator& ref);
    ~IAggSampleMean() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_checkParam(const std::string& name) const override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

private:
    void initParams();
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggSampleMean, "zel::IAggSampleMean")
