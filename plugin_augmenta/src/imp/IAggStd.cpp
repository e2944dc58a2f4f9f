/*
 * Computes the per-group standard deviation of the reference's valid values. The constructors set
 * "ddof" to 1, and sub_checkParam validates it through ZEL_AGG_CHECK_DDOF_PARAM.
 * agg_detail::groupVariances computes each group's variance and passes it through the square-root
 * lambda, the same path AGG_VAR uses with an identity lambda.
 */
#include "plugin_augmenta/src/imp/IAggStd.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggStd::IAggStd() : IndicatorAggImp("AGG_STD") {
    initParams();
}

IAggStd::IAggStd(const Indicator& ref) : IndicatorAggImp("AGG_STD", ref) {
    initParams();
}

void IAggStd::initParams() {
    // The default 1 matches AGG_VAR's, so the two stay consistent unless a caller changes one of
    // them.
    setParam<int>("ddof", 1);
}

IAggStd::~IAggStd() = default;

std::shared_ptr<IndicatorImp> IAggStd::_clone() {
    auto p = std::make_shared<IAggStd>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggStd::sub_checkParam(const std::string& name) const {
    if (name == "ddof") {
        ZEL_AGG_CHECK_DDOF_PARAM();
    }
}

void IAggStd::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                            size_t result_index) {
    agg_detail::groupVariances(*this, ref, groups, start, result_index, [](double var) { return std::sqrt(var); });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggStd)
