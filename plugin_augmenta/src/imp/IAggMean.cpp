/*
 * Computes, for each date group, the arithmetic mean of the reference indicator's values that
 * agg_detail accepts as valid. sub_calculate reads result set result_index of the reference and
 * writes group g's mean into slot g of this indicator's result set of the same index. _clone hands
 * the copy its own clone of m_ref_ind, and the constructors set no parameters.
 */
#include "plugin_augmenta/src/imp/IAggMean.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggMean::IAggMean() : IndicatorAggImp("AGG_MEAN") {}

IAggMean::IAggMean(const Indicator& ref) : IndicatorAggImp("AGG_MEAN", ref) {}

IAggMean::~IAggMean() = default;

std::shared_ptr<IndicatorImp> IAggMean::_clone() {
    auto p = std::make_shared<IAggMean>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggMean::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                             size_t result_index) {
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    // If either buffer is missing, the call returns and leaves every result untouched.
    if (!src || !dst) {
        return;
    }
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        double sum = 0.0;
        // forEachValid returns how many values it fed to the lambda, so valid values 2, 4 and 9
        // give k = 3 and a mean of 15 / 3 = 5; with k = 0, dst[g] keeps its previous content
        // instead of becoming 0 / 0.
        const size_t k = agg_detail::forEachValid(src, groups[g], [&](double x) { sum += x; });
        if (k > 0) {
            dst[g] = sum / static_cast<double>(k);
        }
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggMean)
