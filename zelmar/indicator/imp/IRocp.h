/*
 * Declares the ROCP node as an IndicatorImp subclass that overrides parameter checking,
 * calculation and cloning; archiving writes only the base body, registered under zel::IRocp.
 */
#pragma once
// ROCP: rate of change over n positions.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IRocp : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IRocp();
    ~IRocp() override;
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IRocp, "zel::IRocp")
