/*
 * Writes the running mean of each period's valid values at each position, from the period's first
 * valid one on. The per-period step is a lambda handed to group_support::forEachGroup.
 */
#include "plugin_augmenta/src/imp/IGroupMean.h"

#include <cmath>
#include <limits>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/GroupSupport.h"

namespace zel {

IGroupMean::IGroupMean() : IndicatorGroupImp("GROUP_MEAN") {}

IGroupMean::IGroupMean(const Indicator& ref) : IndicatorGroupImp("GROUP_MEAN", ref) {}

IGroupMean::~IGroupMean() = default;

std::shared_ptr<IndicatorImp> IGroupMean::_clone() {
    return group_support::cloneWithReference<IGroupMean>(*this);
}

void IGroupMean::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                               size_t result_index) {
    group_support::forEachGroup(*this, ref, groups, start, result_index,
                                [](const double* src, double* dst, const DateGroup& g) {
                                    double s = 0.0;
                                    size_t n = 0;
                                    for (size_t j = group_support::firstValid(src, g); j <= g.last; ++j) {
                                        if (!std::isnan(src[j])) {
                                            s += src[j];
                                            ++n;
                                        }
                                        // Values 2, NaN, 4 give 2, 2, 3: a NaN position repeats
                                        // the mean so far. A period with no valid value starts at
                                        // its first position with n still 0, so 0/0 writes NaN
                                        // throughout.
                                        dst[j] = s / static_cast<double>(n);
                                    }
                                });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IGroupMean)
