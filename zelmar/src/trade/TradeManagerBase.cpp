/*
 * Defines the trade-manager base's destructor out of line, and a default annual return of 0.0 for
 * managers that do not override it.
 */
#include "zelmar/trade/TradeManagerBase.h"

namespace zel {

TradeManagerBase::~TradeManagerBase() = default;

double TradeManagerBase::annualReturnPercent(const Datetime&) const {
    return 0.0;
}

}  // namespace zel
