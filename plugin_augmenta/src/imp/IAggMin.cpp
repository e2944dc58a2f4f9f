/*
 * Writes, for each date group, the smallest valid value of the reference's result set result_index
 * into the same slot of this indicator's result set. The search is a single pass through
 * forEachValid. Constructors set no parameters, and _clone copies only a clone of the reference
 * indicator.
 */
#include "plugin_augmenta/src/imp/IAggMin.h"

#include <limits>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggMin::IAggMin() : IndicatorAggImp("AGG_MIN") {}

IAggMin::IAggMin(const Indicator& ref) : IndicatorAggImp("AGG_MIN", ref) {}

IAggMin::~IAggMin() = default;

std::shared_ptr<IndicatorImp> IAggMin::_clone() {
    auto p = std::make_shared<IAggMin>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggMin::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                            size_t result_index) {
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        // best starts at the largest finite double and takes any smaller valid value; when the
        // returned count is 0, nothing is written, so that sentinel never reaches the output.
        double best = std::numeric_limits<double>::max();
        if (agg_detail::forEachValid(src, groups[g], [&](double x) { best = x < best ? x : best; }) > 0) {
            dst[g] = best;
        }
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggMin)
