/*
 * Writes, for each date group, the largest valid value whose time of day lies in ["start_time",
 * "last_time"]. setTimeWindowParams installs both parameters in the constructors, and
 * sub_checkParam validates whichever of them is named. All the scanning is in
 * agg_detail::timeWindowExtreme, which receives the comparator that decides which value wins.
 */
#include "plugin_augmenta/src/imp/IAggSampleMax.h"

#include <functional>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggSampleMax::IAggSampleMax() : IndicatorAggImp("AGG_SAMPLE_MAX") {
    initParams();
}

IAggSampleMax::IAggSampleMax(const Indicator& ref) : IndicatorAggImp("AGG_SAMPLE_MAX", ref) {
    initParams();
}

void IAggSampleMax::initParams() {
    agg_detail::setTimeWindowParams(*this);
}

IAggSampleMax::~IAggSampleMax() = default;

std::shared_ptr<IndicatorImp> IAggSampleMax::_clone() {
    auto p = std::make_shared<IAggSampleMax>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggSampleMax::sub_checkParam(const std::string& name) const {
    if (name == "start_time" || name == "last_time") {
        ZEL_AGG_CHECK_TIME_PARAM(name);
    }
}

void IAggSampleMax::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                                  size_t result_index) {
    // std::greater<> is the only thing that differs from AGG_SAMPLE_MIN, which passes std::less<>
    // to the same helper.
    agg_detail::timeWindowExtreme(*this, ref, groups, start, result_index, std::greater<>());
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggSampleMax)
