// ledgerlens's job: day bars and the "SH" calendar in the stand-in market, an account with a few
// trades over them in a scripted trade manager, then the plug-in's reports on it.

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "demo/DemoJob.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/ScriptedTradeManager.h"
#include "zelmar/zelmar.h"

namespace {

using namespace zel;

void runLedgerlens(PluginLoader& loader, const demo::DemoEnv&) {
    auto* plugin = loader.instance<LedgerLensPluginInterface>();
    if (!plugin) {
        throw std::runtime_error("ledgerlens is not a report plug-in");
    }
    standin::ScopedMarketReset reset;
    standin::addStandardMarkets();

    // Weekdays from January 2 to April 30, 2024: a rising stock with a dip and a sliding one.
    DatetimeList calendar;
    // The loop steps one day at a time and keeps only days whose dayOfWeek is at most 5; indexes
    // up to 75 are used below, so the calendar must hold more than 75 entries.
    for (Datetime d(2024, 1, 2); d <= Datetime(2024, 4, 30); d = d + TimeDelta(1)) {
        if (d.dayOfWeek() <= 5) {
            calendar.push_back(d);
        }
    }
    StockManager::instance().setTradingCalendar("SH", calendar);
    Stock up = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "Rising"));
    Stock down = StockManager::instance().addStock(standin::makeStockInfo("SH", "600001", "Sliding"));
    KRecordList upBars, downBars;
    for (size_t i = 0; i < calendar.size(); ++i) {
        const double x = static_cast<double>(i);
        // Rising gains 0.05 per bar, and bars 41 to 49 sit 1.5 lower, the dip: bar 40 closes at
        // 12.0 and bar 41 at 12.05 - 1.5 = 10.55.
        const double u = 10.0 + 0.05 * x - (i > 40 && i < 50 ? 1.5 : 0.0);
        // Sliding loses 0.04 per bar plus a sine wobble of amplitude 0.5, one cycle every 6π,
        // about 18.85 bars.
        const double v = 20.0 - 0.04 * x + 0.5 * std::sin(x / 3.0);
        upBars.emplace_back(calendar[i], u - 0.1, u + 0.2, u - 0.3, u, u * 1e4, 1e3);
        downBars.emplace_back(calendar[i], v + 0.1, v + 0.3, v - 0.2, v, v * 1e4, 1e3);
    }
    up.setKRecordList(KQuery::DAY, upBars);
    down.setKRecordList(KQuery::DAY, downBars);

    auto tm = std::make_shared<standin::ScriptedTradeManager>();
    tm->setAccountStart(calendar.front());
    tm->setLastDatetime(calendar.back());
    tm->setAnnualReturnPercent(8.5);
    // Cash 100000 at the start; buy 1000 Rising on day 5; Sliding bought on day 10, sold on day 60.
    std::vector<FundsSnapshot> snapshots;
    for (size_t i = 0; i < calendar.size(); ++i) {
        const double held = i >= 5 ? 1000 * upBars[i].close : 0.0;
        const double other = i >= 10 && i < 60 ? 500 * downBars[i].close : 0.0;
        FundsSnapshot f;
        // v1 is cash: 100000 less 1000 Rising at bar 5's close (10.25, so 10250), less 500 Sliding
        // at bar 10's close while it is held; from bar 60 on, that cost is gone and the price gain
        // 500 × (close60 - close10) is added instead.
        f.v1 = 100000 - (i >= 5 ? 1000 * upBars[5].close : 0.0) - (i >= 10 && i < 60 ? 500 * downBars[10].close : 0.0) +
               (i >= 60 ? 500 * (downBars[60].close - downBars[10].close) : 0.0);
        // v2 is the market value of what is held on that bar.
        f.v2 = held + other;
        snapshots.push_back(f);
    }
    // The trade manager answers for every date it is asked, weekends and month ends included:
    // the funds of the last trading day.
    for (size_t i = 0, k = 0; k < calendar.size(); ++i) {
        const Datetime d = calendar.front() + TimeDelta(static_cast<int64_t>(i));
        while (k + 1 < calendar.size() && calendar[k + 1] <= d) {
            ++k;
        }
        tm->setFundsSnapshot(d, snapshots[k]);
        if (d == calendar.back()) {
            break;
        }
    }
    PositionRecord open;
    open.stock = up;
    open.openDatetime = calendar[5];
    open.quantity = 1000;
    // The cost is 1000 × 10.25 = 10250, bought at bar 5's close.
    open.cost1 = 1000 * upBars[5].close;
    open.cost2 = 5;
    tm->setCurrentPositions({open});
    tm->setPosition(open);
    PositionRecord closed;
    closed.stock = down;
    closed.openDatetime = calendar[10];
    closed.closeDatetime = calendar[60];
    closed.quantity = 500;
    closed.cost1 = 500 * downBars[10].close;
    closed.cost2 = 5;
    closed.d10 = 500 * (downBars[60].close - downBars[10].close) - 10;  // the total profit
    // small keeps closed's stock, quantity and cost2 but is a second round trip from bar 70 to bar
    // 75.
    PositionRecord small = closed;
    small.openDatetime = calendar[70];
    small.closeDatetime = calendar[75];
    small.cost1 = 500 * downBars[70].close;
    small.d10 = 500 * (downBars[75].close - downBars[70].close) - 10;
    tm->setHistoryPositions({closed, small});

    auto print = [](const char* what, const PositionExtInfo& p) {
        std::printf(
            "  %-8s %s open %s: high %.2f low %.2f close high %.2f low %.2f now %.2f pull-back %.2f%% (close %.2f%%) "
            "profit %.2f\n",
            what, p.stock.market_code().c_str(), p.openDatetime.str().c_str(), p.highestPrice, p.lowestPrice,
            p.highestClose, p.lowestClose, p.currentPrice, p.pullBackByPrice * 100, p.pullBackByClose * 100, p.profit);
    };
    std::printf("position extension information (trade mode 1):\n");
    // The current positions are valued at the last trading day.
    for (const auto& p : plugin->getPositionExtInfoList(tm, calendar.back(), KQuery::DAY, 1)) {
        print("current", p);
    }
    for (const auto& p : plugin->getHistoryPositionExtInfoList(tm, KQuery::DAY, 1)) {
        print("closed", p);
    }
    std::printf("maximum pull-back: %.2f%%\n", plugin->getMaxPullBack(tm, Datetime(), KQuery::DAY));
    const Performance per = plugin->getExtPerformance(tm, Datetime(), KQuery::DAY);
    std::printf("extended performance:\n");
    for (const auto& key : per.keys()) {
        std::printf("  %-28s %-28s %.4f\n", key.c_str(), per.displayName(key).c_str(), per.get(key));
    }
    std::printf("monthly profit percentages:\n");
    // Each entry pairs a month end with its profit percentage, printed with its sign.
    for (const auto& [end, percent] : plugin->getProfitPercentMonthly(tm, calendar.back())) {
        std::printf("  %s %+.2f%%\n", end.str().c_str(), percent);
    }
}

}  // namespace

ZEL_DEMO_JOB("ledgerlens", runLedgerlens);
