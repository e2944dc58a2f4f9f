#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_VWAP: volume-weighted average close of the members' reference K records.
class IAggVwap : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggVwap, IndicatorAggImp)

public:
    IAggVwap();
    explicit IAggVwap(const Indicator& ref);
    ~IAggVwap() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggVwap, "zel::IAggVwap")
