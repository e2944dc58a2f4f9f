/*
 * Implements the CVAL indicator, which fills a constant series with "value". When it is a leaf,
 * its length comes from the context, and otherwise from the input. The first "discard" positions
 * are left unwritten.
 */
#include "zelmar/indicator/imp/ICval.h"

#include <algorithm>

namespace zel {

ICval::ICval() : IndicatorImp("CVAL", 1) {
    m_params.set<double>("value", 0.0);
    m_params.set<int>("discard", 0);
}

ICval::~ICval() = default;

void ICval::_calculate(const Indicator& data) {
    const size_t total = isLeaf() ? m_context.size() : data.size();
    // A negative discard is treated as 0, and a discard larger than total writes nothing because
    // of the std::min below.
    const size_t discard = static_cast<size_t>(std::max(getParam<int>("discard"), 0));
    const double value = getParam<double>("value");
    _readyBuffer(total, 1);
    double* dst = this->data(0);
    for (size_t i = std::min(discard, total); i < total; ++i) {
        dst[i] = value;
    }
    updateDiscard(true);
}

std::shared_ptr<IndicatorImp> ICval::_clone() {
    return std::make_shared<ICval>();
}

}  // namespace zel
