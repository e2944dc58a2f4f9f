#pragma once
// PRICELIST: a fixed list of values, optionally dated; a leaf.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IPriceList : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IPriceList();
    ~IPriceList() override;
    void _checkParam(const std::string& name) const override;
    DatetimeList _getDatetimeList() const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IPriceList, "zel::IPriceList")
