#pragma once
// FIXED_START_DATE: the input recomputed on its stock's history from a fixed date on (or from
// its own first bar when that is earlier) and laid back onto the input's own dates, so that a
// window-dependent input (a cumulative sum) no longer depends on where the caller's window
// begins.

#include <memory>
#include <string>

#include "plugin_augmenta/src/ArchiveSupport.h"
#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel {

class IFixedStartDate : public IndicatorImp {
    AUGMENTA_IMP_SERIALIZATION(IFixedStartDate)

public:
    IFixedStartDate();
    void _checkParam(const std::string& name) const override;
    ~IFixedStartDate() override;
    void _calculate(const Indicator& input) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IFixedStartDate, "zel::IFixedStartDate")
