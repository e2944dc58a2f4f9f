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
        const int ddof = getParam<int>("ddof");
        ZEL_CHECK(ddof == 0 || ddof == 1, "Invalid param ddof: {}!", ddof);
    }
}

void IAggStd::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                            size_t result_index) {
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    const int ddof = getParam<int>("ddof");
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        double var;
        if (agg_detail::variance(src, groups[g], ddof, var)) {
            dst[g] = std::sqrt(var);
        }
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggStd)
