/*
 * Computes the per-group variance of the reference's valid values with the "ddof" divisor
 * adjustment (default 1). The constructors set the parameter, and sub_checkParam validates it.
 * agg_detail::groupVariances computes each group's variance and hands it to the identity lambda,
 * while AGG_STD takes the square root through the same helper.
 */
#include "plugin_augmenta/src/imp/IAggVar.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggVar::IAggVar() : IndicatorAggImp("AGG_VAR") {
    initParams();
}

IAggVar::IAggVar(const Indicator& ref) : IndicatorAggImp("AGG_VAR", ref) {
    initParams();
}

void IAggVar::initParams() {
    setParam<int>("ddof", 1);
}

IAggVar::~IAggVar() = default;

std::shared_ptr<IndicatorImp> IAggVar::_clone() {
    auto p = std::make_shared<IAggVar>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggVar::sub_checkParam(const std::string& name) const {
    if (name == "ddof") {
        ZEL_AGG_CHECK_DDOF_PARAM();
    }
}

void IAggVar::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                            size_t result_index) {
    agg_detail::groupVariances(*this, ref, groups, start, result_index, [](double var) { return var; });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggVar)
