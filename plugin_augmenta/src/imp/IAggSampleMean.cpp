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
    setParam<std::string>("start_time", "9:30");
    setParam<std::string>("last_time", "10:00");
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
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    const int from = agg_detail::minuteOfDay(getParam<std::string>("start_time"));
    const int to = agg_detail::minuteOfDay(getParam<std::string>("last_time"));
    const DatetimeList dates = ref.getImp()->getDatetimeList();
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        double sum = 0.0;
        const size_t k = agg_detail::forEachValidBetween(src, dates, groups[g], from, to, [&](double x) { sum += x; });
        if (k > 0) {
            dst[g] = sum / static_cast<double>(k);
        }
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggSampleMean)
