#pragma once
// FIXED_START_INDEX: the input recomputed on its stock's records from a fixed record index on
// (absolute, or counted back from the context's first record when negative) and laid back onto
// the input's own dates.

#include <memory>

#include "plugin_augmenta/src/ArchiveSupport.h"
#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel {

class IFixedStartIndex : public IndicatorImp {
    AUGMENTA_IMP_SERIALIZATION(IFixedStartIndex)

public:
    IFixedStartIndex();
    ~IFixedStartIndex() override;
    void _calculate(const Indicator& input) override;
    std::shared_ptr<IndicatorImp> _clone() override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IFixedStartIndex, "zel::IFixedStartIndex")
