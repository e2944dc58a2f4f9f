#include "plugin_ledgerlens/src/PositionExtension.h"

#include "zelmar/KData.h"

namespace zel::ledgerlens {

void extendByBars(PositionExtInfo& info, const KData& k, int trade_mode) {
    const size_t n = k.size();
    const KRecord& first = k[0];
    double highest_price = trade_mode == 1 ? first.high : first.close;
    double lowest_price = trade_mode == 1 ? first.low : first.close;
    double highest_close = first.close;
    double lowest_close = first.close;
    double pull_back_by_price = (lowest_price - highest_price) / highest_price;
    if (pull_back_by_price > 0.0) {
        pull_back_by_price = 0.0;
    }
    double pull_back_by_close = 0.0;
    for (size_t i = 1; i < n; ++i) {
        const KRecord& r = k[i];
        if (r.close > highest_close) {
            highest_close = r.close;
        }
        if (r.close < lowest_close) {
            lowest_close = r.close;
        }
        if (r.high > highest_price) {
            highest_price = r.high;
        }
        if (r.low < lowest_price) {
            lowest_price = r.low;
        }
        const double by_price = (r.low - highest_price) / highest_price;
        const double by_close = (r.close - highest_close) / highest_close;
        if (!(pull_back_by_price <= by_price)) {
            pull_back_by_price = by_price;
        }
        if (!(pull_back_by_close <= by_close)) {
            pull_back_by_close = by_close;
        }
    }
    info.highestPrice = highest_price;
    info.lowestPrice = lowest_price;
    info.highestClose = highest_close;
    info.lowestClose = lowest_close;
    info.currentPrice = k[n - 1].close;
    info.pullBackByClose = pull_back_by_close;
    info.pullBackByPrice = pull_back_by_price;
}

}  // namespace zel::ledgerlens
