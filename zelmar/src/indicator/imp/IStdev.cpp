/*
 * Implements the STDEV indicator, the sample standard deviation (dividing by count - 1) over the
 * last n values of each input result. With n = 0, it uses every value from the start. Nulls are
 * ignored, and a window with fewer than two valid values leaves that position as readied.
 */
#include "zelmar/indicator/imp/IStdev.h"

#include <cmath>

#include "zelmar/Null.h"
#include "zelmar/src/indicator/imp/SeriesOperator.h"

namespace zel {

IStdev::IStdev() : IndicatorImp("STDEV", 1) {
    m_params.set<int>("n", 10);
}

IStdev::~IStdev() = default;

void IStdev::_checkParam(const std::string& name) const {
    if (name == "n") {
        int n = getParam<int>("n");
        ZEL_CHECK(n >= 0, "Invalid n {}!", n);
    }
}

void IStdev::_calculate(const Indicator& data) {
    const size_t n = static_cast<size_t>(getParam<int>("n"));
    detail::calculateSeries(*this, data, [n](const double* src, double* dst, size_t total) {
        for (size_t i = 0; i < total; ++i) {
            // For example, with n = 3 at i = 1, the window starts at 0 and holds only two values.
            const size_t first = (n == 0 || i + 1 < n) ? 0 : i + 1 - n;
            double sum = 0.0;
            size_t count = 0;
            for (size_t j = first; j <= i; ++j) {
                if (!std::isnan(src[j])) {
                    sum += src[j];
                    ++count;
                }
            }
            if (count < 2) {
                continue;
            }
            // The mean is computed first and the squared deviations second, over the same valid
            // values. For example, [1, 3] gives a mean of 2, a sum of squares of 2 and a result of
            // sqrt(2 / 1) ≈ 1.414.
            const double mean = sum / static_cast<double>(count);
            double sq = 0.0;
            for (size_t j = first; j <= i; ++j) {
                if (!std::isnan(src[j])) {
                    sq += (src[j] - mean) * (src[j] - mean);
                }
            }
            dst[i] = std::sqrt(sq / static_cast<double>(count - 1));
        }
    });
}

std::shared_ptr<IndicatorImp> IStdev::_clone() {
    return std::make_shared<IStdev>();
}

}  // namespace zel
