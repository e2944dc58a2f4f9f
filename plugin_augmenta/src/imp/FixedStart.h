#pragma once
// The steps FIXED_START_DATE and FIXED_START_INDEX share: the checks before the input is
// recomputed, and taking over the recomputed series aligned to the input's dates.

#include "zelmar/KData.h"
#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel::fixed_start {

/// Sets `self`'s discard from the input and returns the K data to recompute the input on, or
/// the void K data when nothing is left to do: an input without values, or no records, in
/// which case the input's first result set has been copied into `self`'s prepared one.
KData prepare(IndicatorImp& self, const Indicator& input);

/// Result set 0 of `recomputed` aligned to the input's dates (missing dates null) becomes
/// `self`'s result set 0; the discard follows the values.
void takeAligned(IndicatorImp& self, const Indicator& input, const Indicator& recomputed);

}  // namespace zel::fixed_start
