#pragma once
// STDEV: sample standard deviation of the valid values of a window.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IStdev : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IStdev();
    ~IStdev() override;
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IStdev, "zel::IStdev")
