/*
 * Fills the global StockManager instance through fillServerMarket. bar and bars generate synthetic
 * K records whose prices rise by one per bar from a base. The same stocks get day and 5-minute
 * lists, a single weight, two history finance entries, preload flags, and blocks that reference
 * them by market code.
 */
#pragma once
// The small stand-in market that the server tests and the server helper serve:
// three stocks with day and 5-minute bars (preloaded), weights, history finance
// and two blocks.

#include <string>

#include "zelmar/Block.h"
#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/Parameter.h"
#include "zelmar/Stock.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

namespace zel::servertest {

// Derives one bar from base: for base 10, open 10, high 12, low 8, close 11, amount 1000 and
// volume 100.
inline KRecord bar(const Datetime& d, double base) {
    KRecord r;
    r.datetime = d;
    r.open = base;
    r.high = base + 2;
    r.low = base - 2;
    r.close = base + 1;
    r.amount = base * 100;
    r.volume = base * 10;
    return r;
}

// Bar i is placed at first plus i steps, computed in ticks so any step length works, and uses base
// plus i.
inline KRecordList bars(const Datetime& first, const TimeDelta& step, size_t n, double base) {
    KRecordList list;
    for (size_t i = 0; i < n; ++i) {
        list.push_back(bar(first + TimeDelta::fromTicks(step.ticks() * static_cast<int64_t>(i)), base + static_cast<double>(i)));
    }
    return list;
}

// Each code is a two-letter market followed by the stock code; fillServerMarket splits it at index
// 2.
inline const char* const kStockCodes[] = {"SH600000", "SZ000001", "SH600004"};
constexpr size_t kDayBars = 20;
constexpr size_t kMin5Bars = 48;

inline void fillServerMarket() {
    StockManager& sm = StockManager::instance();
    standin::addStandardMarkets();
    int n = 0;
    for (const char* mc : kStockCodes) {
        const std::string s(mc);
        Stock stk = sm.addStock(standin::makeStockInfo(s.substr(0, 2), s.substr(2), "stock " + s));
        // Bases are 10, 20 and 30 in code order, so each stock's bars differ; n also scales the
        // weight's fourth number.
        const double base = 10.0 * ++n;
        stk.setKRecordList(KQuery::DAY, bars(Datetime(2024, 1, 2), TimeDelta(1), kDayBars, base));
        stk.setKRecordList(KQuery::MIN5, bars(Datetime(2024, 1, 2, 9, 35), Minutes(5), kMin5Bars, base));
        stk.setPreload(KQuery::DAY, true);
        stk.setPreload(KQuery::MIN5, true);
        stk.setWeightList({StockWeight(Datetime(2023, 6, 1), 1, 0, 0, 0.5 * n, 0, 1000, 800, 0)});
        stk.setHistoryFinance({HistoryFinanceInfo{Datetime(2023, 4, 30), Datetime(2023, 3, 31), {1.0f, 2.0f, 3.0f}},
                               HistoryFinanceInfo{Datetime(2023, 8, 30), Datetime(2023, 6, 30), {4.0f, 5.0f, 6.0f}}});
    }
    // Blocks are added by market code after all three stocks exist.
    Block a("industry", "banks");
    a.add("SH600000");
    a.add("SZ000001");
    sm.addBlock(a);
    Block b("concept", "ports");
    b.add("SH600004");
    sm.addBlock(b);
    Parameter preload;
    // The preload maxima are far above the 20 day and 48 five-minute bars, so every generated bar
    // fits under them.
    preload.set<bool>("day", true);
    preload.set<int64_t>("day_max", 100000);
    preload.set<bool>("min5", true);
    preload.set<int64_t>("min5_max", 100000);
    sm.setPreloadParameter(preload);
}

}  // namespace zel::servertest
