#pragma once
// MDD: largest fall from a running peak, in percent of the peak.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IMdd : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IMdd();
    ~IMdd() override;
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IMdd, "zel::IMdd")
