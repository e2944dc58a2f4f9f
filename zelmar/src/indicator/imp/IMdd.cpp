/*
 * Implements the MDD indicator, the maximum drawdown in percent, measured from a running peak, for
 * each input result. With n = 0, the drawdown covers every value from the start in a single pass.
 * With n > 0, it is recomputed over the last n values at each position. Nulls are skipped, and
 * positions before the first non-null value get a null drawdown.
 */
#include "zelmar/indicator/imp/IMdd.h"

#include <algorithm>
#include <cmath>

#include "zelmar/Null.h"
#include "zelmar/src/indicator/imp/SeriesOperator.h"

namespace zel {

IMdd::IMdd() : IndicatorImp("MDD", 1) {
    m_params.set<int>("n", 0);
}

IMdd::~IMdd() = default;

void IMdd::_checkParam(const std::string& name) const {
    if (name == "n") {
        int n = getParam<int>("n");
        ZEL_CHECK(n >= 0, "Invalid n {}!", n);
    }
}

void IMdd::_calculate(const Indicator& data) {
    const size_t n = static_cast<size_t>(getParam<int>("n"));
    detail::calculateSeries(*this, data, [n](const double* src, double* dst, size_t total) {
        if (n == 0) {
            // Since the first value: one pass with a running peak.
            double peak = Null<double>();
            double fall = Null<double>();
            for (size_t i = 0; i < total; ++i) {
                const double v = src[i];
                if (!std::isnan(v)) {
                    if (std::isnan(peak) || v > peak) {
                        peak = v;
                    }
                    // A non-positive peak gives a drawdown of 0 instead of dividing by it. For
                    // example, peak 10 and value 8 give (10 - 8) / 10 * 100 = 20.
                    const double dd = peak > 0.0 ? (peak - v) / peak * 100.0 : 0.0;
                    fall = std::isnan(fall) ? dd : std::max(fall, dd);
                }
                dst[i] = fall;
            }
            return;
        }
        for (size_t i = 0; i < total; ++i) {
            // The first n - 1 positions use a window that starts at 0 and is shorter than n.
            const size_t first = (n == 0 || i + 1 < n) ? 0 : i + 1 - n;
            double peak = Null<double>();
            double fall = Null<double>();
            for (size_t j = first; j <= i; ++j) {
                const double v = src[j];
                if (std::isnan(v)) {
                    continue;
                }
                if (std::isnan(peak) || v > peak) {
                    peak = v;
                }
                const double dd = peak > 0.0 ? (peak - v) / peak * 100.0 : 0.0;
                fall = std::isnan(fall) ? dd : std::max(fall, dd);
            }
            dst[i] = fall;
        }
    });
}

std::shared_ptr<IndicatorImp> IMdd::_clone() {
    return std::make_shared<IMdd>();
}

}  // namespace zel
