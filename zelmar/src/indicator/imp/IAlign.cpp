/*
 * Implements the ALIGN indicator, which projects an input series onto the dates in
 * align_date_list, so the output has one slot per reference date. A reference date with an exact
 * match takes that value. Otherwise, when fill_null is false, it takes the value of the latest
 * earlier input date. When the input's dates do not cover every value, the values are placed by
 * position and right-aligned instead. The lower_bound search needs the input dates sorted in
 * ascending order.
 */
#include "zelmar/indicator/imp/IAlign.h"

#include <algorithm>

#include "zelmar/Null.h"

namespace zel {

IAlign::IAlign() : IndicatorImp("ALIGN", 1) {
    m_params.set<DatetimeList>("align_date_list", DatetimeList());
    m_params.set<bool>("fill_null", false);
}

IAlign::~IAlign() = default;

DatetimeList IAlign::_getDatetimeList() const {
    return getParam<DatetimeList>("align_date_list");
}

void IAlign::_calculate(const Indicator& data) {
    const DatetimeList ref = getParam<DatetimeList>("align_date_list");
    const bool fill_null = getParam<bool>("fill_null");
    const size_t total = ref.size();
    const size_t in_size = data.size();
    // The buffer always gets at least one result, but the loop below fills only as many results as
    // the input really has.
    const size_t result_num = std::max<size_t>(data.getResultNumber(), 1);
    _readyBuffer(total, result_num);
    // With empty input, the buffer is sized to the reference dates but nothing is written into it.
    if (in_size == 0) {
        updateDiscard(true);
        return;
    }
    const DatetimeList in_dates = data.getDatetimeList();
    for (size_t r = 0; r < data.getResultNumber(); ++r) {
        const double* src = data.getImp()->data(r);
        double* dst = this->data(r);
        if (in_dates.size() == in_size) {
            for (size_t i = 0; i < total; ++i) {
                // For example, with input dates [d1, d3] and a reference date d2, the iterator
                // stops at d3, which is not equal to d2, so the value at d1 (src[0]) is used.
                auto it = std::lower_bound(in_dates.begin(), in_dates.end(), ref[i]);
                if (it != in_dates.end() && *it == ref[i]) {
                    dst[i] = src[it - in_dates.begin()];
                } else if (!fill_null && it != in_dates.begin()) {
                    // As of the latest earlier date: a day reference over minute data works.
                    dst[i] = src[it - in_dates.begin() - 1];
                }
            }
        } else if (in_size >= total) {
            // Without usable dates, by position and right-aligned.
            std::copy(src + (in_size - total), src + in_size, dst);
        } else {
            // When the input is shorter, it fills the tail. For example, total 5 and in_size 3
            // write dst[2..4] and leave dst[0..1] as readied.
            std::copy(src, src + in_size, dst + (total - in_size));
        }
    }
    updateDiscard(true);
}

std::shared_ptr<IndicatorImp> IAlign::_clone() {
    return std::make_shared<IAlign>();
}

}  // namespace zel
