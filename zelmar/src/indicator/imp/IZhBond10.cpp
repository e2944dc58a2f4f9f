/*
 * Implements the ZHBOND10 indicator, which gives, for each date in align_date_list, the bond rate
 * in force on that date. The rates come from the records returned by
 * StockManager::instance().getZhBond10(), and dates before the first record get the "default"
 * parameter. The upper_bound search needs those records sorted by date in ascending order.
 */
#include "zelmar/indicator/imp/IZhBond10.h"

#include <algorithm>

#include "zelmar/StockManager.h"

namespace zel {

IZhBond10::IZhBond10() : IndicatorImp("ZHBOND10", 1) {
    m_params.set<DatetimeList>("align_date_list", DatetimeList());
    m_params.set<double>("default", 4.0);
}

IZhBond10::~IZhBond10() = default;

DatetimeList IZhBond10::_getDatetimeList() const {
    return getParam<DatetimeList>("align_date_list");
}

void IZhBond10::_calculate(const Indicator&) {
    const DatetimeList dates = getParam<DatetimeList>("align_date_list");
    const double default_val = getParam<double>("default");
    const std::vector<ZhBond10> bonds = StockManager::instance().getZhBond10();
    _readyBuffer(dates.size(), 1);
    double* dst = data(0);
    for (size_t i = 0; i < dates.size(); ++i) {
        // The rate in force: the latest record dated at or before the date.
        auto it = std::upper_bound(bonds.begin(), bonds.end(), dates[i],
                                   [](const Datetime& d, const ZhBond10& b) { return d < b.date; });
        // For example, with records d1 = 3.0 and d5 = 2.8, the date d3 stops at d5, and prev gives
        // 3.0. A date before d1 stops at begin and takes the default of 4.0.
        dst[i] = it == bonds.begin() ? default_val : std::prev(it)->value;
    }
    updateDiscard(true);
}

std::shared_ptr<IndicatorImp> IZhBond10::_clone() {
    return std::make_shared<IZhBond10>();
}

}  // namespace zel
