#pragma once
// The price figures of a position over its bars.

#include "zelmar/KData.h"
#include "zelmar/trade/PositionRecord.h"

namespace zel::ledgerlens {

/// Fills the extremes, the current price and both pull-backs of `info` from the position's bars
/// (at least one, ascending); the profit is left to the caller. Trade mode 1 lets the first
/// bar's high and low seed the price extremes, mode 0 its close; every later bar enters through
/// its high and low.
void extendByBars(PositionExtInfo& info, const KData& k, int trade_mode);

}  // namespace zel::ledgerlens
