/*
 * Computes, for each date group, the "quantile" quantile of the reference's valid values, using
 * get_quantile from the host indicators. Both constructors set the parameter to 0.25 through
 * initParams. sub_checkParam keeps it strictly inside (0, 1). sub_calculate reads the parameter
 * once and then, for each group, collects the sorted valid values and writes their quantile.
 */
#include "plugin_augmenta/src/imp/IAggQuantile.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"
#include "zelmar/indicator/HostIndicators.h"

namespace zel {

IAggQuantile::IAggQuantile() : IndicatorAggImp("AGG_QUANTILE") {
    initParams();
}

IAggQuantile::IAggQuantile(const Indicator& ref) : IndicatorAggImp("AGG_QUANTILE", ref) {
    initParams();
}

void IAggQuantile::initParams() {
    // 0.25 is the default until a caller sets "quantile"; it passes the open-interval check.
    setParam<double>("quantile", 0.25);
}

IAggQuantile::~IAggQuantile() = default;

std::shared_ptr<IndicatorImp> IAggQuantile::_clone() {
    auto p = std::make_shared<IAggQuantile>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggQuantile::sub_checkParam(const std::string& name) const {
    if (name == "quantile") {
        const double quantile = getParam<double>("quantile");
        // Both bounds are excluded, so 0 and 1 fail the check as well as values outside the range.
        ZEL_CHECK(quantile > 0.0 && quantile < 1.0, "The quantile must be (0, 1)!");
    }
}

void IAggQuantile::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                                 size_t result_index) {
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    // The parameter is read once per call, so every group in the call uses the same quantile.
    const double quantile = getParam<double>("quantile");
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        std::vector<double> sorted;
        // sortedValid fills the local vector, which is rebuilt for each group, so no values leak
        // from one group into the next; an empty result skips the write.
        agg_detail::sortedValid(src, groups[g], sorted);
        if (!sorted.empty()) {
            dst[g] = get_quantile<double>(sorted, quantile);
        }
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggQuantile)
