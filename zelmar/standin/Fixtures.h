#pragma once
// Helpers that tests use to fill the market model [stand-in only].

#include <string>

#include "zelmar/BaseInfo.h"
#include "zelmar/StockManager.h"

namespace zel::standin {

/// Adds the markets "SH" (index code "000001") and "SZ" (index code "399001"), each trading
/// 09:30-11:30 and 13:00-15:00. No stocks.
void addStandardMarkets();

/// A valid stock's information: precision 2, tick and tick value 0.01, trade numbers 100 to
/// 1000000, no start or end date.
StockInfo makeStockInfo(const std::string& market, const std::string& code, const std::string& name,
                        uint32_t type = 1);

/// Resets the stock manager (and with it the services) when built and again when destroyed,
/// so that no test sees another's market.
class ScopedMarketReset {
public:
    ScopedMarketReset();
    ~ScopedMarketReset();
    ScopedMarketReset(const ScopedMarketReset&) = delete;
    ScopedMarketReset& operator=(const ScopedMarketReset&) = delete;
};

}  // namespace zel::standin
