/*
 * Counts, for each period, the valid (non-NaN) values of the reference seen so far, and writes
 * that count at every position of the period. The per-period step is a lambda handed to
 * group_support::forEachGroup.
 */
#include "plugin_augmenta/src/imp/IGroupCount.h"

#include <cmath>
#include <limits>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/GroupSupport.h"

namespace zel {

IGroupCount::IGroupCount() : IndicatorGroupImp("GROUP_COUNT") {}

IGroupCount::IGroupCount(const Indicator& ref) : IndicatorGroupImp("GROUP_COUNT", ref) {}

IGroupCount::~IGroupCount() = default;

std::shared_ptr<IndicatorImp> IGroupCount::_clone() {
    return group_support::cloneWithReference<IGroupCount>(*this);
}

void IGroupCount::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                                size_t result_index) {
    group_support::forEachGroup(*this, ref, groups, start, result_index,
                                [](const double* src, double* dst, const DateGroup& g) {
                                    double k = 0.0;
                                    // Unlike the other running steps, this one starts at g.first
                                    // rather than at the first valid position, so leading NaN
                                    // positions get 0. Values 2, NaN, 5 give 1, 1, 2, and NaN, 4
                                    // gives 0, 1.
                                    for (size_t j = g.first; j <= g.last; ++j) {
                                        if (!std::isnan(src[j])) {
                                            k += 1.0;
                                        }
                                        dst[j] = k;
                                    }
                                });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IGroupCount)
