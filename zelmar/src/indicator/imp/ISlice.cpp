/*
 * Implements the SLICE indicator, which cuts the range [start, end) out of its input. It keeps
 * either every result or, when result_index is 0 or more, only that one result. Out-of-range
 * bounds are clamped rather than rejected, and dates are sliced the same way from m_right when
 * that operand's dates cover every value.
 */
#include "zelmar/indicator/imp/ISlice.h"

#include <algorithm>

namespace zel {

namespace {

// [start, end) clamped to [0, size], never reversed.
std::pair<size_t, size_t> sliceRange(int64_t start, int64_t end, size_t size) {
    // Negative bounds do not count from the end. For example, start -2 and end 10 on size 5 give
    // [0, 5), and start 3 with end 1 gives the empty [3, 3).
    const int64_t n = static_cast<int64_t>(size);
    const int64_t s = std::clamp<int64_t>(start, 0, n);
    const int64_t e = std::clamp<int64_t>(end, s, n);
    return {static_cast<size_t>(s), static_cast<size_t>(e)};
}

}  // namespace

ISlice::ISlice() : IndicatorImp("SLICE", 1) {
    m_params.set<int64_t>("start", 0);
    m_params.set<int64_t>("end", 0);
    m_params.set<int>("result_index", -1);
}

ISlice::~ISlice() = default;

DatetimeList ISlice::_getDatetimeList() const {
    if (!m_right) {
        return {};
    }
    const DatetimeList dates = m_right->getDatetimeList();
    // Dates that do not match the value count are dropped rather than sliced.
    if (dates.size() != m_right->size()) {
        return {};
    }
    auto [s, e] = sliceRange(getParam<int64_t>("start"), getParam<int64_t>("end"), dates.size());
    return DatetimeList(dates.begin() + static_cast<std::ptrdiff_t>(s), dates.begin() + static_cast<std::ptrdiff_t>(e));
}

void ISlice::_calculate(const Indicator& data) {
    auto [s, e] = sliceRange(getParam<int64_t>("start"), getParam<int64_t>("end"), data.size());
    const int index = getParam<int>("result_index");
    const size_t in_num = data.getResultNumber();
    if (index >= 0) {
        // An empty input skips this check, so any index is accepted and yields an empty result.
        ZEL_CHECK(data.size() == 0 || static_cast<size_t>(index) < in_num, "Invalid result_index {}!", index);
    }
    // result_index -1 keeps every input result, and any index of 0 or more gives a single result.
    const size_t result_num = index < 0 ? std::max<size_t>(in_num, 1) : 1;
    _readyBuffer(e - s, result_num);
    if (data.size() == 0) {
        updateDiscard(true);
        return;
    }
    for (size_t r = 0; r < result_num; ++r) {
        const size_t src_r = index < 0 ? r : static_cast<size_t>(index);
        // This guards the single buffer allocated when the input has 0 results.
        if (src_r >= in_num) {
            continue;
        }
        const double* src = data.getImp()->data(src_r);
        std::copy(src + s, src + e, this->data(r));
    }
    updateDiscard(true);
}

std::shared_ptr<IndicatorImp> ISlice::_clone() {
    return std::make_shared<ISlice>();
}

}  // namespace zel
