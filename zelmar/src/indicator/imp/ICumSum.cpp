/*
 * Implements the CUMSUM indicator, a running sum of each input result that skips nulls. A null
 * after the first value repeats the current sum, and positions before the first non-null value
 * stay as readied. For example, [null, 2, null, 3] becomes [unset, 2, 2, 5].
 */
#include "zelmar/indicator/imp/ICumSum.h"

#include <cmath>

#include "zelmar/src/indicator/imp/SeriesOperator.h"

namespace zel {

ICumSum::ICumSum() : IndicatorImp("CUMSUM", 1) {}

ICumSum::~ICumSum() = default;

void ICumSum::_calculate(const Indicator& data) {
    detail::calculateSeries(*this, data, [](const double* src, double* dst, size_t total) {
        bool started = false;
        double sum = 0.0;
        for (size_t i = 0; i < total; ++i) {
            if (!std::isnan(src[i])) {
                sum += src[i];
                started = true;
            }
            if (started) {
                dst[i] = sum;
            }
        }
    });
}

std::shared_ptr<IndicatorImp> ICumSum::_clone() {
    return std::make_shared<ICumSum>();
}

}  // namespace zel
