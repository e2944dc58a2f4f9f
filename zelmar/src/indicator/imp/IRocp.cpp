/*
 * Implements the ROCP indicator, the rate of change over n positions as a fraction, (src[i] -
 * src[i - n]) / src[i - n]. For example, a move from 10 to 12 gives 0.2. The first n positions
 * stay as readied, and a null on either side gives null.
 */
#include "zelmar/indicator/imp/IRocp.h"

#include <cmath>

#include "zelmar/Null.h"
#include "zelmar/src/indicator/imp/SeriesOperator.h"

namespace zel {

IRocp::IRocp() : IndicatorImp("ROCP", 1) {
    m_params.set<int>("n", 10);
}

IRocp::~IRocp() = default;

void IRocp::_checkParam(const std::string& name) const {
    if (name == "n") {
        int n = getParam<int>("n");
        ZEL_CHECK(n >= 0, "Invalid n {}!", n);
    }
}

void IRocp::_calculate(const Indicator& data) {
    const size_t n = static_cast<size_t>(getParam<int>("n"));
    detail::calculateSeries(*this, data, [n](const double* src, double* dst, size_t total) {
        for (size_t i = n; i < total; ++i) {
            const double base = src[i - n];
            // A zero base has no rate: null rather than an infinity that poisons later statistics.
            dst[i] = (std::isnan(base) || std::isnan(src[i]) || base == 0.0) ? Null<double>() : (src[i] - base) / base;
        }
    });
}

std::shared_ptr<IndicatorImp> IRocp::_clone() {
    return std::make_shared<IRocp>();
}

}  // namespace zel
