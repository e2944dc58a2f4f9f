#pragma once
// A position of the trade manager, and the same record extended by the reports' figures.

#include "zelmar/Datetime.h"
#include "zelmar/Stock.h"

namespace zel {

struct PositionRecord {
    Stock stock;
    Datetime openDatetime;  // null when there is no position
    Datetime closeDatetime;
    double quantity = 0.0;
    double d2 = 0.0;
    double d3 = 0.0;
    double d4 = 0.0;
    double cost1 = 0.0;
    double cost2 = 0.0;
    double d7 = 0.0;
    double received = 0.0;
    double d9 = 0.0;
    double d10 = 0.0;

    /// The profit of a closed position; kept apart from the other figures so that fixtures
    /// can set it on its own.
    double totalProfit() const noexcept {
        return d10;
    }
};

/// All members of a position record, followed by eight figures.
struct PositionExtInfo : PositionRecord {
    double highestPrice = 0.0;
    double lowestPrice = 0.0;
    double highestClose = 0.0;
    double lowestClose = 0.0;
    double currentPrice = 0.0;
    double pullBackByClose = 0.0;
    double pullBackByPrice = 0.0;
    double profit = 0.0;
};

}  // namespace zel
