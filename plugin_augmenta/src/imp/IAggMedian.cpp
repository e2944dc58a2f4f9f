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
        // A group of up to kStackValues positions (a day of minute bars) selects in a buffer on the
        // stack: an allocation per group would cost a fair share of the selection itself.
        constexpr size_t kStackValues = 512;
        double stack[kStackValues];
        std::vector<double> heap;
        const size_t span = agg_detail::memberSpan(groups[g]);
        double* values = stack;
        if (span > kStackValues) {
            heap.resize(span);
            values = heap.data();
        }
        const size_t n = agg_detail::copyValid(src, groups[g], values);
        if (n == 0) {
            return;
        }
        // The middle one or two of the sorted values, selected without sorting the rest.
        double* mid = values + (n - 1) / 2;
        std::nth_element(values, mid, values + n);
        dst[g] = n % 2 == 1 ? *mid : (*mid + *std::min_element(mid + 1, values + n)) * 0.5;
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggMedian)
