#pragma once
// The account reports: drawdown, performance and periodic profit, from a trade manager's funds
// snapshots.

#include <utility>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/trade/Performance.h"
#include "zelmar/trade/TradeManagerBase.h"

namespace zel::ledgerlens {

/// (end of the period, profit percentage of the period)
using PeriodProfits = std::vector<std::pair<Datetime, double>>;

/// The drawdown account values of the "SH" trading days from the account's start to `datetime`
/// (the last change when null), both ends included; `dates` receives the days asked for.
PriceList drawdownValues(const TradeManagerPtr& tm, const Datetime& datetime, const KQuery::KType& ktype,
                         DatetimeList& dates);

/// The profit percentage of each period from the account's start to `datetime` (the last change
/// when null). Period ends walk from the start's period end by `next` then `endOf`, stop before
/// the end, and the end closes the list. Empty without a start or an end.
/// The largest drawdown (a negative percentage, 0 without values) of the drawdown account values.
double maxPullBack(const TradeManagerPtr& tm, const Datetime& datetime, const KQuery::KType& ktype);

/// The performance with the extension's four keys added, the per-trade deviation NaN: the
/// report of a missing trade manager.
Performance extPerformanceKeys();

/// Fills per (made by extPerformanceKeys) with the trade manager's statistics at datetime and
/// the extension's figures: maximum drawdown, Sharpe ratio against the ten-year bond, mean and
/// sample deviation of the per-trade returns.
void fillExtPerformance(Performance& per, const TradeManagerPtr& tm, const Datetime& datetime,
                        const KQuery::KType& ktype);

PeriodProfits periodProfits(const TradeManagerPtr& tm, const Datetime& datetime, Datetime (Datetime::*endOf)() const,
                            Datetime (Datetime::*next)() const);

}  // namespace zel::ledgerlens
