#pragma once
// ADD: element-wise sum of two operands; the shorter one is right-aligned.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IAdd : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IAdd();
    ~IAdd() override;
    DatetimeList _getDatetimeList() const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IAdd, "zel::IAdd")
