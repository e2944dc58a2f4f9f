/*
 * Averages, for each date group, the valid values whose time of day lies in ["start_time",
 * "last_time"]. The window parameters come from setTimeWindowParams and are checked by name in
 * sub_checkParam. forEachGroupInTimeWindow selects the values and hands each group to a lambda
 * that only accumulates and divides.
 */
#include "plugin_augmenta/src/imp/IAggSampleMean.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggSampleMean::IAggSampleMean() : IndicatorAggImp("AGG_SAMPLE_MEAN") {
    initParams();
}

IAggSampleMean::IAggSampleMean(const Indicator& ref) : IndicatorAggImp("AGG_SAMPLE_MEAN", ref) {
    initParams();
}

void IAggSampleMean::initParams() {
    agg_detail::setTimeWindowParams(*this);
}

IAggSampleMean::~IAggSampleMean() = default;

std::shared_ptr<IndicatorImp> IAggSampleMean::_clone() {
    auto p = std::make_shared<IAggSampleMean>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggSampleMean::sub_checkParam(const std::string& name) const {
    if (name == "start_time" || name == "last_time") {
        ZEL_AGG_CHECK_TIME_PARAM(name);
    }
}

void IAggSampleMean::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                                   size_t result_index) {
    // visit feeds each in-window valid value of the group to its callback and returns the count;
    // slot is the group's output cell.
    agg_detail::forEachGroupInTimeWindow(*this, ref, groups, start, result_index, [](auto&& visit, double& slot) {
        double sum = 0.0;
        const size_t k = visit([&](double x) { sum += x; });
        // A count of 0, such as a group with no bar inside the window, leaves slot unchanged;
        // values 3 and 5 give 8 / 2 = 4.
        if (k > 0) {
            slot = sum / static_cast<double>(k);
        }
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggSampleMean)
