#include "plugin_augmenta/src/imp/IAggSampleMax.h"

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
    setParam<std::string>("start_time", "9:30");
    setParam<std::string>("last_time", "10:00");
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
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    const int from = agg_detail::minuteOfDay(getParam<std::string>("start_time"));
    const int to = agg_detail::minuteOfDay(getParam<std::string>("last_time"));
    const DatetimeList dates = ref.getImp()->getDatetimeList();
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        double best = 0.0;
        bool seen = false;
        agg_detail::forEachValidBetween(src, dates, groups[g], from, to, [&](double x) {
            if (!seen || x > best) {
                best = x;
            }
            seen = true;
        });
        if (seen) {
            dst[g] = best;
        }
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggSampleMax)
