#pragma once
// CUMSUM: running sum of the valid values of the input.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class ICumSum : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    ICumSum();
    ~ICumSum() override;

    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::ICumSum, "zel::ICumSum")
