/*
 * Writes the running product of each period's valid values at each position, from the first valid
 * one on. The per-period step is a lambda handed to group_support::forEachGroup.
 */
#include "plugin_augmenta/src/imp/IGroupProd.h"

#include <cmath>
#include <limits>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/GroupSupport.h"

namespace zel {

IGroupProd::IGroupProd() : IndicatorGroupImp("GROUP_PROD") {}

IGroupProd::IGroupProd(const Indicator& ref) : IndicatorGroupImp("GROUP_PROD", ref) {}

IGroupProd::~IGroupProd() = default;

std::shared_ptr<IndicatorImp> IGroupProd::_clone() {
    return group_support::cloneWithReference<IGroupProd>(*this);
}

void IGroupProd::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                               size_t result_index) {
    group_support::forEachGroup(*this, ref, groups, start, result_index,
                                [](const double* src, double* dst, const DateGroup& g) {
                                    double s = 1.0;
                                    for (size_t j = group_support::firstValid(src, g); j <= g.last; ++j) {
                                        if (!std::isnan(src[j])) {
                                            s *= src[j];
                                        }
                                        // A NaN position repeats the product so far: 2, NaN, 3
                                        // give 2, 2, 6. A period with no valid value writes the
                                        // starting 1.0 at every position from its first.
                                        dst[j] = s;
                                    }
                                });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IGroupProd)
