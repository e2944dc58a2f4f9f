/*
 * Declares the SLICE node, an IndicatorImp subclass that supplies its own date list, calculation
 * and clone, and archives only its base body under zel::ISlice.
 */
#pragma once
// SLICE: positions [start, end) of the input.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class ISlice : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    ISlice();
    ~ISlice() override;
    DatetimeList _getDatetimeList() const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::ISlice, "zel::ISlice")
