#pragma once
// The shared frame of the host's element-wise operators: one result set per result set of
// the input, as long as the input, discard = leading nulls.

#include <algorithm>

#include "zelmar/indicator/Indicator.h"

namespace zel::detail {

template <typename F>
void calculateSeries(IndicatorImp& self, const Indicator& input, F&& fill) {
    const size_t total = input.size();
    const size_t result_num = std::max<size_t>(input.getResultNumber(), 1);
    self._readyBuffer(total, result_num);
    if (total > 0) {
        for (size_t r = 0; r < input.getResultNumber(); ++r) {
            fill(input.getImp()->data(r), self.data(r), total);
        }
    }
    self.updateDiscard(true);
}

}  // namespace zel::detail
