#include "plugin_augmenta/src/imp/IAggFunc.h"

namespace zel {

IAggFunc::IAggFunc() : IndicatorAggImp("AGG_FUNC") {}

IAggFunc::IAggFunc(const Indicator& ref) : IndicatorAggImp("AGG_FUNC", ref) {}

IAggFunc::~IAggFunc() = default;

std::shared_ptr<IndicatorImp> IAggFunc::_clone() {
    auto p = std::make_shared<IAggFunc>();
    p->m_ref_ind = m_ref_ind.clone();
    // A copy of the callable: what it holds by value is duplicated, what it
    // points to is shared.
    p->m_func = m_func;
    return p;
}

bool IAggFunc::selfAlike(const IndicatorImp&) const {
    // Two callables cannot be compared, so no two adapters are ever alike.
    return false;
}

void IAggFunc::setAggFunc(AggFunc func) {
    ZEL_ASSERT(func);
    m_func = std::move(func);
}

void IAggFunc::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                             size_t result_index) {
    const DatetimeList dates = ref.getImp() ? ref.getImp()->getDatetimeList() : DatetimeList();
    const double* src = ref.getImp() ? ref.getImp()->data(result_index) : nullptr;
    double* dst = data(result_index);
    if (!dst) {
        return;
    }
    for (size_t g = start; g < groups.size(); ++g) {
        if (groups[g].count == 0) {
            continue;
        }
        dst[g] = m_func(dates, src, groups[g].first, groups[g].last);
    }
}

}  // namespace zel
