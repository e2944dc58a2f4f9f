/*
 * Declares the REF node as an IndicatorImp subclass that overrides parameter checking, calculation
 * and cloning, and archives only its base body under the key zel::IRef.
 */
#pragma once
// REF: the input's value n positions earlier.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IRef : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IRef();
    ~IRef() override;
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IRef, "zel::IRef")
