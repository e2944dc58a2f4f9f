#include "plugin_ledgerlens/src/AccountReports.h"

#include <limits>

#include "zelmar/StockManager.h"
#include "zelmar/trade/TradeManagerBase.h"

namespace zel::ledgerlens {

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

}  // namespace zel::ledgerlens
