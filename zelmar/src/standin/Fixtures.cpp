/*
 * Test helpers that fill the shared StockManager singleton with two markets and build stock
 * records with fixed trading limits. They also provide a guard that resets that singleton when a
 * scope starts and again when it ends.
 */
#include "zelmar/standin/Fixtures.h"

namespace zel::standin {

void addStandardMarkets() {
    auto& sm = StockManager::instance();
    // TimeDelta takes days, then hours, then minutes, so this is 0 days, 9 hours and 30 minutes.
    const TimeDelta open1(0, 9, 30);
    const TimeDelta close1(0, 11, 30);
    const TimeDelta open2(0, 13, 0);
    const TimeDelta close2(0, 15, 0);
    sm.addMarketInfo(MarketInfo("SH", "Shanghai", "Shanghai stock exchange", "000001", Datetime(), open1, close1,
                                open2, close2));
    sm.addMarketInfo(MarketInfo("SZ", "Shenzhen", "Shenzhen stock exchange", "399001", Datetime(), open1, close1,
                                open2, close2));
}

StockInfo makeStockInfo(const std::string& market, const std::string& code, const std::string& name,
                        uint32_t type) {
    StockInfo info;
    info.market = market;
    info.code = code;
    info.name = name;
    info.type = type;
    info.valid = 1;
    info.startDate = 0;
    info.endDate = 0;
    info.precision = 2;
    info.tick = 0.01;
    info.tickValue = 0.01;
    info.minTradeNumber = 100;
    info.maxTradeNumber = 1000000;
    return info;
}

ScopedMarketReset::ScopedMarketReset() {
    // Resetting on entry as well as on exit means a test starts empty even if an earlier test left
    // stocks behind without a guard.
    StockManager::instance().reset();
}

ScopedMarketReset::~ScopedMarketReset() {
    StockManager::instance().reset();
}

}  // namespace zel::standin
