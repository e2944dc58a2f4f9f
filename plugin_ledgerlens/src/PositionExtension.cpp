/*
 * Builds the position reports by copying each PositionRecord the trade manager gives into a
 * PositionExtInfo. It then reads the stock's K data over the position's range, and extendByBars
 * fills the extremes, current price and pull-backs from those bars. extendPosition then sets the
 * profit through the function its caller passes: the total profit for closed positions, the profit
 * at the current price for open ones. The range end is exclusive, so each caller adds one second
 * to include the bar at the closing or current time.
 */
#include "plugin_ledgerlens/src/PositionExtension.h"

#include "zelmar/KData.h"
#include "zelmar/KQuery.h"
#include "zelmar/Stock.h"

namespace zel::ledgerlens {

namespace {

// Profit at the current price, computed as market value plus received minus both costs; for price
// 10, quantity 100, received 50, cost1 900 and cost2 5 it gives 1000 + 50 - 900 - 5 = 145.
double currentProfit(const PositionExtInfo& info) {
    return info.currentPrice * info.quantity + info.received - info.cost1 - info.cost2;
}

/// The copied position with its extension over [start, end) of `ktype`; a range without bars
/// keeps the extension at zero.
template <class Profit>
void extendPosition(PositionExtInfo& info, const Datetime& start, const Datetime& end, const KQuery::KType& ktype,
                    int trade_mode, Profit profit) {
    // The query asks for NO_RECOVER data over [start, end) in the caller's K type.
    const KData k = info.stock.getKData(KQuery(start, end, ktype, KQuery::NO_RECOVER));
    // Returning here also keeps extendByBars from reading k[0] of an empty list; the profit stays
    // as copied.
    if (k.empty()) {
        return;
    }
    // The profit is set only after the bars are applied, because currentProfit reads the
    // currentPrice that extendByBars just wrote.
    extendByBars(info, k, trade_mode);
    info.profit = profit(info);
}

PositionExtInfo fromRecord(const PositionRecord& record) {
    PositionExtInfo info;
    // Assigning through the base reference copies only the PositionRecord part, so the extension
    // fields keep the values of a freshly made PositionExtInfo.
    static_cast<PositionRecord&>(info) = record;
    return info;
}

}  // namespace

void extendByBars(PositionExtInfo& info, const KData& k, int trade_mode) {
    const size_t n = k.size();
    const KRecord& first = k[0];
    // Trade mode 1 seeds the price extremes with the first bar's high and low. Mode 0 uses its
    // close for both; for a bar 10/11/9/10 that gives 10 and 10 instead of 11 and 9.
    double highest_price = trade_mode == 1 ? first.high : first.close;
    double lowest_price = trade_mode == 1 ? first.low : first.close;
    double highest_close = first.close;
    double lowest_close = first.close;
    // For the first bar alone: mode 1 gives (9 - 11) / 11 ≈ -0.18, and mode 0 gives 0. The clamp
    // keeps this starting value from ever being positive.
    double pull_back_by_price = (lowest_price - highest_price) / highest_price;
    if (pull_back_by_price > 0.0) {
        pull_back_by_price = 0.0;
    }
    // The first close is both the highest and the lowest close so far, so the pull-back by close
    // starts at exactly 0.
    double pull_back_by_close = 0.0;
    for (size_t i = 1; i < n; ++i) {
        const KRecord& r = k[i];
        if (r.close > highest_close) {
            highest_close = r.close;
        }
        if (r.close < lowest_close) {
            lowest_close = r.close;
        }
        // From the second bar on, highs and lows widen the price extremes whatever the mode.
        if (r.high > highest_price) {
            highest_price = r.high;
        }
        if (r.low < lowest_price) {
            lowest_price = r.low;
        }
        // Each bar's low and close are measured against the highest value up to and including that
        // bar. A low 9.6 after a high 12 gives (9.6 - 12) / 12 = -0.2.
        const double by_price = (r.low - highest_price) / highest_price;
        const double by_close = (r.close - highest_close) / highest_close;
        // This keeps the smaller, more negative ratio. Written as a negated comparison, a NaN
        // ratio also replaces the running value.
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
    // The current price is the close of the last bar in the range, that is, the bar at or just
    // before the range end.
    info.currentPrice = k[n - 1].close;
    info.pullBackByClose = pull_back_by_close;
    info.pullBackByPrice = pull_back_by_price;
}

std::vector<PositionExtInfo> historyPositions(const TradeManagerPtr& tm, const KQuery::KType& ktype, int trade_mode) {
    const std::vector<PositionRecord> positions = tm->getHistoryPositions();
    std::vector<PositionExtInfo> result;
    result.reserve(positions.size());
    for (const auto& position : positions) {
        PositionExtInfo& info = result.emplace_back(fromRecord(position));
        // A position without quantity is left as copied, with no bars read and the profit
        // untouched.
        if (info.quantity != 0.0) {
            // The closing bar is included by ending the half-open range one second after
            // closeDatetime.
            extendPosition(info, info.openDatetime, info.closeDatetime + Seconds(1), ktype, trade_mode,
                           [](const PositionExtInfo& i) { return i.totalProfit(); });
        }
    }
    return result;
}

PositionExtInfo currentPosition(const TradeManagerPtr& tm, const Stock& stock, const Datetime& current_time,
                                const KQuery::KType& ktype, int trade_mode) {
    // A stock the trade manager never opened comes back with a null opening date-time and is
    // returned unextended.
    PositionExtInfo info = fromRecord(tm->getPosition(current_time, stock));
    if (info.openDatetime.isNull()) {
        return info;
    }
    extendPosition(info, info.openDatetime, current_time + Seconds(1), ktype, trade_mode, currentProfit);
    return info;
}

std::vector<PositionExtInfo> currentPositions(const TradeManagerPtr& tm, const Datetime& current_time,
                                              const KQuery::KType& ktype, int trade_mode) {
    // The trade manager is brought forward before its positions are read, so the list reflects
    // current_time. The caller has already ensured current_time is not before the last change.
    tm->updateTo(current_time);
    const std::vector<PositionRecord> positions = tm->getCurrentPositions();
    // The same end is computed once and shared by every position.
    const Datetime end = current_time + Seconds(1);
    std::vector<PositionExtInfo> result;
    result.reserve(positions.size());
    for (const auto& position : positions) {
        PositionExtInfo& info = result.emplace_back(fromRecord(position));
        if (info.quantity != 0.0) {
            extendPosition(info, info.openDatetime, end, ktype, trade_mode, currentProfit);
        }
    }
    return result;
}

}  // namespace zel::ledgerlens
