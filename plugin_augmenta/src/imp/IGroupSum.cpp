/*
 * Writes the running sum of each period's valid values at each position, from the first valid one
 * on. The per-period step is a lambda handed to group_support::forEachGroup.
 */
#include "plugin_augmenta/src/imp/IGroupSum.h"

#include <cmath>
#include <limits>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/GroupSupport.h"

namespace zel {

IGroupSum::IGroupSum() : IndicatorGroupImp("GROUP_SUM") {}

IGroupSum::IGroupSum(const Indicator& ref) : IndicatorGroupImp("GROUP_SUM", ref) {}

IGroupSum::~IGroupSum() = default;

std::shared_ptr<IndicatorImp> IGroupSum::_clone() {
    return group_support::cloneWithReference<IGroupSum>(*this);
}

void IGroupSum::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                              size_t result_index) {
    group_support::forEachGroup(*this, ref, groups, start, result_index,
                                [](const double* src, double* dst, const DateGroup& g) {
                                    double s = 0.0;
                                    for (size_t j = group_support::firstValid(src, g); j <= g.last; ++j) {
                                        if (!std::isnan(src[j])) {
                                            s += src[j];
                                        }
                                        // A NaN position repeats the sum so far: 2, NaN, 3 give 2,
                                        // 2, 5. A period with no valid value writes 0.0 at every
                                        // position from its first.
                                        dst[j] = s;
                                    }
                                });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IGroupSum)
