#pragma once
// ALIGN: the input placed onto a reference date list (exact date, else null or as-of).

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IAlign : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IAlign();
    ~IAlign() override;
    DatetimeList _getDatetimeList() const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAlign, "zel::IAlign")
