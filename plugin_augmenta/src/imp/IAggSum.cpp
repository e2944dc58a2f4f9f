/*
 * Sums, for each date group, the valid values of the reference's result set result_index into slot
 * g of this indicator's matching result set. AGG_SUM takes no parameters, so _clone only carries
 * over a clone of the reference indicator.
 */
#include "plugin_augmenta/src/imp/IAggSum.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggSum::IAggSum() : IndicatorAggImp("AGG_SUM") {}

IAggSum::IAggSum(const Indicator& ref) : IndicatorAggImp("AGG_SUM", ref) {}

IAggSum::~IAggSum() = default;

std::shared_ptr<IndicatorImp> IAggSum::_clone() {
    auto p = std::make_shared<IAggSum>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggSum::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                            size_t result_index) {
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        double sum = 0.0;
        // When no value is counted, nothing is written, so a group with no valid value stays apart
        // from one that truly sums to 0.
        if (agg_detail::forEachValid(src, groups[g], [&](double x) { sum += x; }) > 0) {
            dst[g] = sum;
        }
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggSum)
