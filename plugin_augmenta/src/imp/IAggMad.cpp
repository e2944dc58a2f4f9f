/*
 * AGG_MAD writes each group's mean absolute deviation of its non-NaN reference values, in two
 * passes over the members: one for the mean, one for the deviations.
 */
#include "plugin_augmenta/src/imp/IAggMad.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggMad::IAggMad() : IndicatorAggImp("AGG_MAD") {}

IAggMad::IAggMad(const Indicator& ref) : IndicatorAggImp("AGG_MAD", ref) {}

IAggMad::~IAggMad() = default;

std::shared_ptr<IndicatorImp> IAggMad::_clone() {
    auto p = std::make_shared<IAggMad>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggMad::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                            size_t result_index) {
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        double sum = 0.0;
        const size_t k = agg_detail::forEachValid(src, groups[g], [&](double x) { sum += x; });
        // A group without valid values keeps its slot.
        if (k == 0) {
            return;
        }
        const double mean = sum / static_cast<double>(k);
        double dev = 0.0;
        agg_detail::forEachValid(src, groups[g], [&](double x) { dev += std::fabs(x - mean); });
        // Divides by the valid count, not the span: values 1, 2, 6 have mean 3, deviations 2, 1, 3
        // and result 6 / 3 = 2.
        dst[g] = dev / static_cast<double>(k);
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggMad)
