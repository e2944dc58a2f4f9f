/*
 * Multiplies, for each date group, the valid values of the reference's result set result_index and
 * stores the product in slot g of this indicator's result set. Groups with no valid value are left
 * as they were. AGG_PROD has no parameters, so _clone only needs a clone of the reference.
 */
#include "plugin_augmenta/src/imp/IAggProd.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggProd::IAggProd() : IndicatorAggImp("AGG_PROD") {}

IAggProd::IAggProd(const Indicator& ref) : IndicatorAggImp("AGG_PROD", ref) {}

IAggProd::~IAggProd() = default;

std::shared_ptr<IndicatorImp> IAggProd::_clone() {
    auto p = std::make_shared<IAggProd>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggProd::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                             size_t result_index) {
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        // prod starts at the identity 1, so valid values 2, 3 and 0.5 give 3; skipping the write
        // on a zero count keeps an empty group from reading as 1.
        double prod = 1.0;
        if (agg_detail::forEachValid(src, groups[g], [&](double x) { prod *= x; }) > 0) {
            dst[g] = prod;
        }
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggProd)
