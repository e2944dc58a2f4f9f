#pragma once
// CLOSE, OPEN, HIGH, LOW, AMO, VOL: one field of each record of the context; a leaf.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IKDataPart : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IKDataPart();
    /// `part` is one of "CLOSE", "OPEN", "HIGH", "LOW", "AMO", "VOL"; it is also the name.
    explicit IKDataPart(const std::string& part);
    ~IKDataPart() override;

    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IKDataPart, "zel::IKDataPart")
