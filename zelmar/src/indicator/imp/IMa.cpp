/*
 * Implements the MA indicator, a simple moving average over the last n values of each input
 * result. The first n - 1 positions stay as readied, and a null inside the window makes that
 * average null. Each output sums its whole window again, so the cost is total × n.
 */
#include "zelmar/indicator/imp/IMa.h"

#include "zelmar/src/indicator/imp/SeriesOperator.h"

namespace zel {

IMa::IMa() : IndicatorImp("MA", 1) {
    m_params.set<int>("n", 5);
}

IMa::~IMa() = default;

void IMa::_checkParam(const std::string& name) const {
    if (name == "n") {
        int n = getParam<int>("n");
        // n must be at least 1, because the loop starts at n - 1 and the window divides by n.
        ZEL_CHECK(n >= 1, "Invalid n {}!", n);
    }
}

void IMa::_calculate(const Indicator& data) {
    const size_t n = static_cast<size_t>(getParam<int>("n"));
    detail::calculateSeries(*this, data, [n](const double* src, double* dst, size_t total) {
        // For example, with n = 3 and src [1, 2, 3, 4], dst[2] = 2, dst[3] = 3, and dst[0..1] are
        // left unset.
        for (size_t i = n - 1; i < total; ++i) {
            double sum = 0.0;
            for (size_t j = i + 1 - n; j <= i; ++j) {
                sum += src[j];
            }
            dst[i] = sum / static_cast<double>(n);
        }
    });
}

std::shared_ptr<IndicatorImp> IMa::_clone() {
    return std::make_shared<IMa>();
}

}  // namespace zel
