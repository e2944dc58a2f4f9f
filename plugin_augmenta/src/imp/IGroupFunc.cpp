/*
 * Runs a caller's function once per period of the reference, over whole source and result arrays,
 * in place of a built-in running step. The function lives in m_func, is set through setGroupFunc
 * and is copied into clones. Since functions cannot be compared, no instance counts as alike to
 * another.
 */
#include "plugin_augmenta/src/imp/IGroupFunc.h"

#include "plugin_augmenta/src/imp/GroupSupport.h"
#include "zelmar/Exception.h"

namespace zel {

IGroupFunc::IGroupFunc() : IndicatorGroupImp("GROUP_FUNC") {}

IGroupFunc::IGroupFunc(const Indicator& ref) : IndicatorGroupImp("GROUP_FUNC", ref) {}

IGroupFunc::~IGroupFunc() = default;

std::shared_ptr<IndicatorImp> IGroupFunc::_clone() {
    auto p = std::make_shared<IGroupFunc>();
    const auto& ref = m_ref_ind.getImp();
    // A null reference gets a blank IndicatorImp, so the copy always holds an implementation. The
    // std::function is copied, so state the callable holds by value belongs to each copy.
    p->m_ref_ind = ref ? Indicator(ref->clone()) : Indicator(std::make_shared<IndicatorImp>());
    p->m_func = m_func;
    return p;
}

bool IGroupFunc::selfAlike(const IndicatorImp&) const {
    return false;
}

void IGroupFunc::setGroupFunc(const GroupFunc& func) {
    // The check comes before the assignment, so a refused empty function leaves the earlier one in
    // place.
    ZEL_ASSERT(func);
    m_func = func;
}

void IGroupFunc::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                               size_t result_index) {
    // Copied once per call and handed to every period's function.
    const DatetimeList dates = ref.getImp()->getDatetimeList();
    const double* src = ref.getImp()->data(result_index);
    double* dst = data(result_index);
    // The caller's function may not be safe to run concurrently: always on this thread.
    for (size_t i = start; i < groups.size(); ++i) {
        const DateGroup& g = groups[i];
        // Empty or inverted periods are skipped without calling m_func, so their positions keep
        // what the buffer held. With no function set, the first call throws
        // std::bad_function_call.
        if (g.count == 0 || g.last < g.first) {
            continue;
        }
        m_func(dst, dates, src, group_support::firstValid(src, g), g.last);
    }
}

}  // namespace zel
