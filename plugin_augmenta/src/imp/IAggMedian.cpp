#include "plugin_augmenta/src/imp/IAggMedian.h"

#include <algorithm>
#include <cstddef>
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
        // The middle one or two of the sorted values, selected without sorting the rest.
        std::vector<double> values;
        agg_detail::validValues(src, groups[g], values);
        if (values.empty()) {
            return;
        }
        const size_t h = (values.size() - 1) / 2;
        const auto mid = values.begin() + static_cast<std::ptrdiff_t>(h);
        std::nth_element(values.begin(), mid, values.end());
        dst[g] = values.size() % 2 == 1 ? *mid : (*mid + *std::min_element(mid + 1, values.end())) * 0.5;
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggMedian)
