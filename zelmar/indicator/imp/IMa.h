#pragma once
// MA: mean of the last n values of the input.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IMa : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IMa();
    ~IMa() override;
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IMa, "zel::IMa")
