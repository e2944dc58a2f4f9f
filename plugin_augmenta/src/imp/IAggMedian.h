/*
 * Declares the AGG_MEDIAN aggregate, an IndicatorAggImp without parameters of its own; the
 * serialization macro and the export key let archives rebuild it from the name "zel::IAggMedian".
 */
#pragma once

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel {

/// AGG_MEDIAN: median of the valid member values.
class IAggMedian : public IndicatorAggImp {
    AUGMENTA_FRAMEWORK_SERIALIZATION(IAggMedian, IndicatorAggImp)

public:
    IAggMedian();
    explicit IAggMedian(const Indicator& ref);
    ~IAggMedian() override;

    std::shared_ptr<IndicatorImp> _clone() override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAggMedian, "zel::IAggMedian")
