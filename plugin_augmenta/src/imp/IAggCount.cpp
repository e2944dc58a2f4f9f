/*
 * AGG_COUNT writes, for each group from `start` on, the number of non-NaN reference values among
 * its members, going to the pool from 5000 remaining groups.
 */
#include "plugin_augmenta/src/imp/IAggCount.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

// Only the default construction (clones, archive loads) leaves the counts
// unaligned.
IAggCount::IAggCount() : IndicatorAggImp("AGG_COUNT") {
    m_need_align = false;
}

IAggCount::IAggCount(const Indicator& ref) : IndicatorAggImp("AGG_COUNT", ref) {}

IAggCount::~IAggCount() = default;

std::shared_ptr<IndicatorImp> IAggCount::_clone() {
    auto p = std::make_shared<IAggCount>();
    // Only the reference is copied.
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggCount::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                              size_t result_index) {
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        // The empty callback only counts: members 1.0, NaN, 3.0 give 2, and a group without
        // members gives 0.
        dst[g] = static_cast<double>(agg_detail::forEachValid(src, groups[g], [](double) {}));
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggCount)
