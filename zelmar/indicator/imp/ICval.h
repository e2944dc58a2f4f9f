#pragma once
// CVAL: a constant over the context, or over the input it is applied to.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class ICval : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    ICval();
    ~ICval() override;

    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::ICval, "zel::ICval")
