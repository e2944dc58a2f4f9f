#pragma once
// ZHBOND10: the ten-year bond rate in force at each date of a list; a leaf.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IZhBond10 : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IZhBond10();
    ~IZhBond10() override;
    DatetimeList _getDatetimeList() const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IZhBond10, "zel::IZhBond10")
