/*
 * Writes, for each date group, the smallest valid value whose time of day lies in ["start_time",
 * "last_time"]. Both time parameters are installed by setTimeWindowParams and validated by name.
 * The work is delegated to agg_detail::timeWindowExtreme, and the comparator passed to it selects
 * the minimum.
 */
#include "plugin_augmenta/src/imp/IAggSampleMin.h"

#include <functional>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggSampleMin::IAggSampleMin() : IndicatorAggImp("AGG_SAMPLE_MIN") {
    initParams();
}

IAggSampleMin::IAggSampleMin(const Indicator& ref) : IndicatorAggImp("AGG_SAMPLE_MIN", ref) {
    initParams();
}

void IAggSampleMin::initParams() {
    agg_detail::setTimeWindowParams(*this);
}

IAggSampleMin::~IAggSampleMin() = default;

std::shared_ptr<IndicatorImp> IAggSampleMin::_clone() {
    auto p = std::make_shared<IAggSampleMin>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggSampleMin::sub_checkParam(const std::string& name) const {
    if (name == "start_time" || name == "last_time") {
        ZEL_AGG_CHECK_TIME_PARAM(name);
    }
}

void IAggSampleMin::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                                  size_t result_index) {
    // std::less<> is the only difference from AGG_SAMPLE_MAX, which passes std::greater<> to the
    // same helper.
    agg_detail::timeWindowExtreme(*this, ref, groups, start, result_index, std::less<>());
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggSampleMin)
