#pragma once
// The position reports: a trade manager's positions extended by the price figures of their bars.

#include <vector>

#include "zelmar/KData.h"
#include "zelmar/trade/PositionRecord.h"
#include "zelmar/trade/TradeManagerBase.h"

namespace zel::ledgerlens {

/// Fills the extremes, the current price and both pull-backs of `info` from the position's bars
/// (at least one, ascending); the profit is left to the caller. Trade mode 1 lets the first
/// bar's high and low seed the price extremes, mode 0 its close; every later bar enters through
/// its high and low.
void extendByBars(PositionExtInfo& info, const KData& k, int trade_mode);

/// The closed positions, each extended over its bars from its opening to its closing date-time
/// (both included), with its total profit; a position without quantity is copied as it is.
std::vector<PositionExtInfo> historyPositions(const TradeManagerPtr& tm, const KQuery::KType& ktype, int trade_mode);

/// The stock's position at current_time, extended over its bars up to current_time, with the
/// profit at the current price; a position that was never opened is copied as it is.
PositionExtInfo currentPosition(const TradeManagerPtr& tm, const Stock& stock, const Datetime& current_time,
                                const KQuery::KType& ktype, int trade_mode);

/// The open positions once the trade manager is brought up to current_time, each extended like
/// currentPosition.
std::vector<PositionExtInfo> currentPositions(const TradeManagerPtr& tm, const Datetime& current_time,
                                              const KQuery::KType& ktype, int trade_mode);

}  // namespace zel::ledgerlens
