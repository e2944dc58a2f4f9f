#include "plugin_ledgerlens/src/AccountReports.h"

#include <cmath>
#include <limits>

#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/trade/TradeManagerBase.h"

namespace zel::ledgerlens {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Daily volatility scaled to a year of 252 trading days.
constexpr double kSqrtTradingDays = 15.874507866387544;

constexpr const char* kMaxDrawdown = "Max Drawdown %";
constexpr const char* kSharpeRatio = "Sharpe Ratio";
constexpr const char* kAvgTradeReturn = "Avg Per-Trade Return %";
constexpr const char* kStdTradeReturn = "Std Per-Trade Return %";
constexpr const char* kAnnualReturn = "Account Avg Annual Return %";

}  // namespace

/// The drawdown account values of the trading days from the account's start to `datetime` (the
/// last change when null), both ends included; `dates` receives the days asked for.
PriceList drawdownValues(const TradeManagerPtr& tm, const Datetime& datetime, const KQuery::KType& ktype,
                         DatetimeList& dates) {
    const Datetime end = (datetime.isNull() ? tm->lastDatetime() : datetime) + Seconds(1);
    const Datetime start = tm->accountStart();
    dates = StockManager::instance().getTradingCalendar(KQuery(start, end, ktype, KQuery::NO_RECOVER), "SH");
    const std::vector<FundsSnapshot> snapshots = tm->getFundsSnapshots(dates, ktype);
    PriceList values;
    values.reserve(snapshots.size());
    for (const auto& s : snapshots) {
        values.push_back(s.v1 + s.v2 + s.v7 - s.v3);
    }
    return values;
}

/// The profit percentage of each period from the account's start to `datetime`: period ends
/// walk from the start's period end by `next` then `endOf`, stop before `datetime`, and
/// `datetime` closes the list.
PeriodProfits periodProfits(const TradeManagerPtr& tm, const Datetime& datetime, Datetime (Datetime::*endOf)() const,
                            Datetime (Datetime::*next)() const) {
    const Datetime start = tm->accountStart();
    if (start.isNull()) {
        return {};
    }
    // A null end would walk the periods to the end of the date range, where the calendar
    // arithmetic throws; the account's last change is the end the other reports use.
    const Datetime end = datetime.isNull() ? tm->lastDatetime() : datetime;
    if (end.isNull()) {
        return {};
    }
    DatetimeList dates{start, (start.*endOf)()};
    for (Datetime prev = dates.back();;) {
        const Datetime candidate = ((prev.*next)().*endOf)();
        if (candidate >= end) {
            break;
        }
        dates.push_back(candidate);
        prev = candidate;
    }
    dates.push_back(end);

    const std::vector<FundsSnapshot> snapshots = tm->getFundsSnapshots(dates, KQuery::DAY);
    auto value = [](const FundsSnapshot& s) { return s.v1 + s.v2 - s.v3 - s.v6; };
    PeriodProfits result;
    for (size_t i = 1; i < snapshots.size(); ++i) {
        const double cur = value(snapshots[i]);
        const double prev = value(snapshots[i - 1]);
        double p = 0.0;
        if (cur != prev) {
            p = prev != 0.0 ? (cur - prev) * 100.0 / prev : std::numeric_limits<double>::quiet_NaN();
        }
        result.emplace_back(dates[i], p);
    }
    return result;
}

double maxPullBack(const TradeManagerPtr& tm, const Datetime& datetime, const KQuery::KType& ktype) {
    DatetimeList dates;
    const PriceList values = drawdownValues(tm, datetime, ktype, dates);
    if (values.empty()) {
        return 0.0;
    }
    return MDD(0)(PRICELIST(values, 0)).back();
}

Performance extPerformanceKeys() {
    Performance per;
    per.addKey(kMaxDrawdown, "最大回撤百分比");
    per.addKey(kSharpeRatio, "夏普比率");
    per.addKey(kAvgTradeReturn, "单笔交易盈亏百分比均值");
    per.addKey(kStdTradeReturn, "单笔交易盈亏百分比标准差");
    per.setValue(kStdTradeReturn, kNaN);
    return per;
}

void fillExtPerformance(Performance& per, const TradeManagerPtr& tm, const Datetime& datetime,
                        const KQuery::KType& ktype) {
    per.statistics(tm, datetime);

    DatetimeList dates;
    const PriceList values = drawdownValues(tm, datetime, ktype, dates);
    if (values.empty()) {
        return;
    }
    const Indicator ind = PRICELIST(values, 0);
    const Indicator mdd = MDD(0)(ind);
    per.setValue(kMaxDrawdown, mdd.empty() ? 0.0 : mdd.back());

    const Indicator bond = ZHBOND10(dates, 4.0);
    const Indicator sd = STDEV(0)(ROCP(10)(ind));
    const double vol = sd.get(sd.size() - 1) * kSqrtTradingDays;
    // A NaN volatility is not 0: the ratio is then NaN, not a misleading 0.
    per.setValue(kSharpeRatio, vol != 0.0 ? (per.get(kAnnualReturn) - bond.get(bond.size() - 1)) * 0.01 / vol : 0.0);

    const std::vector<PositionRecord> history = tm->getHistoryPositions();
    if (history.size() < 2) {
        per.setValue(kStdTradeReturn, kNaN);
        return;
    }
    std::vector<double> returns;
    returns.reserve(history.size());
    for (const auto& position : history) {
        const double base = position.cost1 + position.cost2;
        if (base != 0.0) {
            returns.push_back(position.totalProfit() * 100.0 / base);
        }
    }
    if (returns.size() < 2) {
        per.setValue(kAvgTradeReturn, kNaN);
        per.setValue(kStdTradeReturn, kNaN);
        return;
    }
    double sum = 0.0;
    for (double r : returns) {
        sum += r;
    }
    const double mean = sum / static_cast<double>(returns.size());
    double squares = 0.0;
    for (double r : returns) {
        squares += (r - mean) * (r - mean);
    }
    per.setValue(kAvgTradeReturn, mean);
    per.setValue(kStdTradeReturn, std::sqrt(squares / static_cast<double>(returns.size() - 1)));
}

}  // namespace zel::ledgerlens
