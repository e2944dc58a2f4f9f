#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"
#include "zelmar/plugin/ExtendIndicatorsPluginInterface.h"

namespace zel {

/// AGG_FUNC: a caller-supplied aggregate function, called once per group with
/// members on the calculating thread (never on the pool) with the reference
/// dates, the values of the result set and the group's first and last member
/// positions.
class IAggFunc : public IndicatorAggImp {
public:
    using AggFunc = ExtendIndicatorsPluginInterface::AggFunc;

    IAggFunc();
    explicit IAggFunc(const Indicator& ref);
    ~IAggFunc() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    bool selfAlike(const IndicatorImp& other) const override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

    /// Replaces the stored function; an empty one is refused and the stored one
    /// kept.
    void setAggFunc(AggFunc func);

private:
    AggFunc m_func;
};

}  // namespace zel
