/*
 * Writes the running minimum of each period's valid values through a lambda handed to
 * group_support::forEachGroup. Positions holding NaN are never written.
 */
#include "plugin_augmenta/src/imp/IGroupMin.h"

#include <cmath>
#include <limits>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/GroupSupport.h"

namespace zel {

IGroupMin::IGroupMin() : IndicatorGroupImp("GROUP_MIN") {}

IGroupMin::IGroupMin(const Indicator& ref) : IndicatorGroupImp("GROUP_MIN", ref) {}

IGroupMin::~IGroupMin() = default;

std::shared_ptr<IndicatorImp> IGroupMin::_clone() {
    return group_support::cloneWithReference<IGroupMin>(*this);
}

void IGroupMin::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                              size_t result_index) {
    group_support::forEachGroup(*this, ref, groups, start, result_index,
                                [](const double* src, double* dst, const DateGroup& g) {
                                    // Starts at the largest finite value, so +infinity alone gives that value, not
                                    // infinity.
                                    double m = std::numeric_limits<double>::max();
                                    for (size_t j = group_support::firstValid(src, g); j <= g.last; ++j) {
                                        const double x = src[j];
                                        if (!std::isnan(x)) {
                                            m = x < m ? x : m;
                                            // The write sits inside the check, so values 3, NaN, 1
                                            // write 3 and 1 and leave the middle position as it
                                            // was. A period with no valid value writes nothing at
                                            // all.
                                            dst[j] = m;
                                        }
                                    }
                                });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IGroupMin)
