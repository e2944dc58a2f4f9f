/*
 * Implements the REF indicator, which shifts each input result later by n positions, so dst[i] =
 * src[i - n]. For example, with n = 2, dst[2] takes src[0] and dst[0..1] stay as readied. With n =
 * 0, the input is copied unchanged.
 */
#include "zelmar/indicator/imp/IRef.h"

#include "zelmar/src/indicator/imp/SeriesOperator.h"

namespace zel {

IRef::IRef() : IndicatorImp("REF", 1) {
    m_params.set<int>("n", 1);
}

IRef::~IRef() = default;

void IRef::_checkParam(const std::string& name) const {
    if (name == "n") {
        int n = getParam<int>("n");
        ZEL_CHECK(n >= 0, "Invalid n {}!", n);
    }
}

void IRef::_calculate(const Indicator& data) {
    const size_t n = static_cast<size_t>(getParam<int>("n"));
    detail::calculateSeries(*this, data, [n](const double* src, double* dst, size_t total) {
        for (size_t i = n; i < total; ++i) {
            dst[i] = src[i - n];
        }
    });
}

std::shared_ptr<IndicatorImp> IRef::_clone() {
    return std::make_shared<IRef>();
}

}  // namespace zel
