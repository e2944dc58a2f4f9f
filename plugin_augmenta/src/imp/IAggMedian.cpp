#include "plugin_augmenta/src/imp/IAggMedian.h"

#include <vector>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggMedian::IAggMedian() : IndicatorAggImp("AGG_MEDIAN") {}

IAggMedian::IAggMedian(const Indicator& ref) : IndicatorAggImp("AGG_MEDIAN", ref) {}

IAggMedian::~IAggMedian() = default;

std::shared_ptr<IndicatorImp> IAggMedian::_clone() {
    auto p = std::make_shared<IAggMedian>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggMedian::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                               size_t result_index) {
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        std::vector<double> sorted;
        agg_detail::sortedValid(src, groups[g], sorted);
        if (sorted.empty()) {
            return;
        }
        const size_t h = (sorted.size() - 1) / 2;
        dst[g] = sorted.size() % 2 == 1 ? sorted[h] : (sorted[h] + sorted[h + 1]) * 0.5;
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggMedian)
