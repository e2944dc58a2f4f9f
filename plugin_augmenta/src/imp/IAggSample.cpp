/*
 * Picks one value per date group, the one at the time of day in "time" (default "9:35").
 * minuteOfDay turns the parameter into minutes since midnight, and sub_calculate scans each
 * group's positions in order against the reference's datetime list. The result is the valid value
 * stamped exactly at that hour and minute. If there is none, it is the last valid value before
 * that time. If no valid value comes before it either, it is the group's first value.
 */
#include "plugin_augmenta/src/imp/IAggSample.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"

namespace zel {

IAggSample::IAggSample() : IndicatorAggImp("AGG_SAMPLE") {
    initParams();
}

IAggSample::IAggSample(const Indicator& ref) : IndicatorAggImp("AGG_SAMPLE", ref) {
    initParams();
}

void IAggSample::initParams() {
    setParam<std::string>("time", "9:35");
}

IAggSample::~IAggSample() = default;

std::shared_ptr<IndicatorImp> IAggSample::_clone() {
    auto p = std::make_shared<IAggSample>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggSample::sub_checkParam(const std::string& name) const {
    if (name == "time") {
        // The check runs only for "time"; ZEL_AGG_CHECK_TIME_PARAM validates the string by that
        // name.
        ZEL_AGG_CHECK_TIME_PARAM("time");
    }
}

void IAggSample::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                               size_t result_index) {
    const double* src = agg_detail::referenceValues(ref, result_index);
    double* dst = data(result_index);
    if (!src || !dst) {
        return;
    }
    const int t = agg_detail::minuteOfDay(getParam<std::string>("time"));
    // Splitting t back into hour and minute allows an exact match on dates[p].hour() and minute(),
    // ignoring seconds; "9:35" gives 9 and 35.
    const long hh = t / 60, mm = t % 60;
    // The datetime list is indexed by the same positions as src, so dates[p] stamps src[p].
    const DatetimeList dates = ref.getImp()->getDatetimeList();
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        const DateGroup& grp = groups[g];
        if (grp.count == 0) {
            return;
        }
        // pick defaults to the group's first position, so src[grp.first] is written even when it
        // is NaN and no valid value precedes the target time.
        size_t pick = grp.first;
        for (size_t p = grp.first; p <= grp.last; ++p) {
            const bool valid = !std::isnan(src[p]);
            const long h = dates[p].hour(), m = dates[p].minute();
            if (valid && h == hh && m == mm) {
                pick = p;
                break;
            }
            // Stop at the first bar at or after the target time; for bars at 9:31, 9:32 (NaN) and
            // 9:36 with target 9:35, the 9:36 bar stops the scan and the 9:31 value is kept.
            if (h * 60 + m >= t) {
                break;
            }
            if (valid) {
                pick = p;
            }
        }
        dst[g] = src[pick];
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggSample)
