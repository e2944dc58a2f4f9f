// libledgerlens.so through the host's loader, over a scripted trade manager and day bars of the
// stand-in market: the argument checks, the position extensions and the account reports.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/plugin/LedgerLensPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/standin/ScriptedTradeManager.h"
#include "zelmar/test/IndicatorTestSupport.h"
#include "zelmar/trade/Performance.h"

using namespace zel;
using zel::standin::ScriptedTradeManager;
using zel::testing::day;
using zel::testing::days;

namespace {

using Names = std::vector<std::string>;
// The tolerance for ratios such as (9.8 - 11.5) / 11.5, which cannot be compared exactly.
constexpr double kEps = 1e-9;

// One day bar: d is the day number handed to day(), followed by the OHLC prices.
struct Bar {
    int d;
    double open, high, low, close;
};

// Registers an "SH" stock whose day bars are built from `bars`, with the two trailing record
// values fixed at 1000 and 100.
Stock addStock(const std::string& code, const std::vector<Bar>& bars) {
    Stock s = StockManager::instance().addStock(standin::makeStockInfo("SH", code, code));
    KRecordList records;
    for (const auto& b : bars) {
        records.emplace_back(day(b.d), b.open, b.high, b.low, b.close, 1000.0, 100.0);
    }
    s.setKRecordList(KQuery::DAY, records);
    return s;
}

// Sets only the stock, the opening date-time and the quantity; every cost, received amount and
// profit keeps its default.
PositionRecord position(const Stock& stock, const Datetime& open, double quantity) {
    PositionRecord p;
    p.stock = stock;
    p.openDatetime = open;
    p.quantity = quantity;
    return p;
}

// The eight extension figures, profit included, must all still be zero for a position that
// received no bars.
void expectZeroExtension(const PositionExtInfo& info) {
    for (double v : {info.highestPrice, info.lowestPrice, info.highestClose, info.lowestClose, info.currentPrice,
                     info.pullBackByClose, info.pullBackByPrice, info.profit}) {
        EXPECT_EQ(v, 0.0);
    }
}

/// A high 12 on day 2, then a low 9.6 below it on day 3; day 5 lies after every range the
/// tests ask for.
const std::vector<Bar> kSwing = {
    {1, 10, 11, 9, 10}, {2, 10, 12, 10.5, 11.5}, {3, 11, 11.2, 9.6, 9.8}, {4, 10, 10.5, 9.9, 10}, {5, 20, 30, 1, 25}};

// The plugin library is loaded once for the whole suite, while each test gets a fresh
// ScriptedTradeManager, so its call logs and scripted values start empty.
class LedgerLensTest : public zel::testing::MarketTest {
protected:
    static void SetUpTestSuite() {
        ms_loader = std::make_unique<PluginLoader>(zel::testing::pluginDir());
        ASSERT_TRUE(ms_loader->load("ledgerlens"));
    }
    static void TearDownTestSuite() { ms_loader.reset(); }

    void SetUp() override {
        MarketTest::SetUp();
        // The plugin object comes from the loader, so it is driven exactly as the host would drive
        // it.
        m_plugin = ms_loader->instance<LedgerLensPluginInterface>();
        ASSERT_NE(m_plugin, nullptr);
        m_tm = std::make_shared<ScriptedTradeManager>();
    }

    // The downcast holds because m_tm is only ever set to a ScriptedTradeManager.
    ScriptedTradeManager& tm() { return static_cast<ScriptedTradeManager&>(*m_tm); }

    static std::unique_ptr<PluginLoader> ms_loader;
    LedgerLensPluginInterface* m_plugin = nullptr;
    TradeManagerPtr m_tm;
};

std::unique_ptr<PluginLoader> LedgerLensTest::ms_loader;

TEST_F(LedgerLensTest, InfoText) {
    // The doubled braces are part of the expected text, since the plugin returns its raw string
    // unformatted.
    EXPECT_EQ(ms_loader->plugin()->info(),
              R"({{"name":"ledgerlens","version": 1.0,"description":"","author":"zelmar"}})");
}

// ---- checks ----

TEST_F(LedgerLensTest, ChecksLogAndReturnTheDefault) {
    Stock s = addStock("600000", kSwing);
    // The trade manager is fully scripted, so an empty or default result can only come from a
    // failed check and not from missing data.
    tm().setLastDatetime(day(4));
    tm().setAccountStart(day(1));
    tm().setPosition(position(s, day(1), 100));
    tm().setCurrentPositions({position(s, day(1), 100)});
    tm().setHistoryPositions({position(s, day(1), 100)});
    const TradeManagerPtr none;
    // Each case fills in its own current_time, while the last change, day 4, stays fixed in the
    // text; fmt::runtime is needed because the pattern is not a literal.
    const std::string timeMsg = "input current_time({}) must >= tm->lastDatetime()(2024-01-04 00:00:00)!";
    auto timeText = [&](const std::string& t) { return fmt::format(fmt::runtime(timeMsg), t); };
    // The default a failed position check returns: a null stock, a null opening and zero quantity.
    auto isDefault = [](const PositionExtInfo& i) {
        return i.stock.isNull() && i.openDatetime.isNull() && i.quantity == 0.0;
    };

    struct Case {
        const char* what;
        std::function<bool()> call;  // true when the result is the default one
        std::string message;
        const char* function;
    };
    // Every report is tried with a null trade manager. The position reports also get modes 2 and
    // -1, and where they take a time, a time one second before day 4 and a null time.
    const Case cases[] = {
        {"history, null tm", [&] { return m_plugin->getHistoryPositionExtInfoList(none, "DAY", 0).empty(); },
         "tm is null!", "getHistoryPositionExtInfoList"},
        {"history, mode 2", [&] { return m_plugin->getHistoryPositionExtInfoList(m_tm, "DAY", 2).empty(); },
         "invalid trade_mode!", "getHistoryPositionExtInfoList"},
        {"history, mode -1", [&] { return m_plugin->getHistoryPositionExtInfoList(m_tm, "DAY", -1).empty(); },
         "invalid trade_mode!", "getHistoryPositionExtInfoList"},
        {"one, null tm", [&] { return isDefault(m_plugin->getPositionExtInfo(none, s, day(4), "DAY", 0)); },
         "tm is null!", "getPositionExtInfo"},
        {"one, mode 2", [&] { return isDefault(m_plugin->getPositionExtInfo(m_tm, s, day(4), "DAY", 2)); },
         "invalid trade_mode!", "getPositionExtInfo"},
        {"one, mode -1", [&] { return isDefault(m_plugin->getPositionExtInfo(m_tm, s, day(4), "DAY", -1)); },
         "invalid trade_mode!", "getPositionExtInfo"},
        {"one, a second early",
         [&] { return isDefault(m_plugin->getPositionExtInfo(m_tm, s, day(4) - Seconds(1), "DAY", 0)); },
         timeText("2024-01-03 23:59:59"), "getPositionExtInfo"},
        {"one, null time", [&] { return isDefault(m_plugin->getPositionExtInfo(m_tm, s, Datetime(), "DAY", 0)); },
         timeText("null"), "getPositionExtInfo"},
        {"list, null tm", [&] { return m_plugin->getPositionExtInfoList(none, day(4), "DAY", 0).empty(); },
         "tm is null!", "getPositionExtInfoList"},
        {"list, mode 2", [&] { return m_plugin->getPositionExtInfoList(m_tm, day(4), "DAY", 2).empty(); },
         "invalid trade_mode!", "getPositionExtInfoList"},
        {"list, mode -1", [&] { return m_plugin->getPositionExtInfoList(m_tm, day(4), "DAY", -1).empty(); },
         "invalid trade_mode!", "getPositionExtInfoList"},
        {"list, a second early",
         [&] { return m_plugin->getPositionExtInfoList(m_tm, day(4) - Seconds(1), "DAY", 1).empty(); },
         timeText("2024-01-03 23:59:59"), "getPositionExtInfoList"},
        {"list, null time", [&] { return m_plugin->getPositionExtInfoList(m_tm, Datetime(), "DAY", 1).empty(); },
         timeText("null"), "getPositionExtInfoList"},
        {"max pull-back, null tm", [&] { return m_plugin->getMaxPullBack(none, day(4), "DAY") == 0.0; }, "tm is null!",
         "getMaxPullBack"},
        {"performance, null tm",
         [&] {
             const Performance p = m_plugin->getExtPerformance(none, day(4), "DAY");
             // The null case has four keys; the fifth, the annual return, is added only when a
             // trade manager fills the report.
             return p.keys().size() == 4 && std::isnan(p.get("Std Per-Trade Return %")) &&
                    p.get("Max Drawdown %") == 0.0 && p.get("Sharpe Ratio") == 0.0 &&
                    p.get("Avg Per-Trade Return %") == 0.0;
         },
         "tm is null!", "getExtPerformance"},
        {"monthly, null tm", [&] { return m_plugin->getProfitPercentMonthly(none, day(4)).empty(); }, "tm is null!",
         "getProfitPercentMonthly"},
        {"yearly, null tm", [&] { return m_plugin->getProfitPercentYearly(none, day(4)).empty(); }, "tm is null!",
         "getProfitPercentYearly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case makes the record count belong to that one call.
        standin::LogCapture log;
        EXPECT_TRUE(c.call());
        const auto records = log.records();
        // Exactly one error record proves the check both logged and stopped.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::err);
        EXPECT_EQ(records[0].message, c.message);
        EXPECT_EQ(records[0].function, c.function);
        // rfind at position 0 is a prefix test: the record must come from the plugin's source,
        // which the caller-side logging ensures.
        EXPECT_EQ(records[0].file.rfind("plugin_ledgerlens/src/LedgerLensPlugin", 0), 0u) << records[0].file;
    }
    // A failed check goes no further than the date-time it compares.
    for (const auto& name : tm().callLog()) {
        EXPECT_EQ(name, "lastDatetime");
    }
    // No list report reached updateTo, so a failed time check stopped before the trade manager was
    // moved.
    EXPECT_TRUE(tm().updateCalls().empty());
}

// ---- position extension ----

TEST_F(LedgerLensTest, SingleBarByTradeMode) {
    Stock s = addStock("600000", kSwing);
    tm().setLastDatetime(day(1));
    tm().setPosition(position(s, day(1), 1));
    struct Case {
        int mode;
        double highestPrice, lowestPrice, pullBackByPrice;
    };
    // With the single bar 10/11/9/10, mode 0 gives extremes 10 and 10 with no pull-back, and mode
    // 1 gives 11 and 9 with (9 - 11) / 11.
    for (const Case& c : {Case{0, 10, 10, 0}, Case{1, 11, 9, (9.0 - 11.0) / 11.0}}) {
        SCOPED_TRACE(c.mode);
        // A current_time equal to the last change passes the check, and [day 1, day 1 + 1 s) holds
        // just that bar.
        const PositionExtInfo info = m_plugin->getPositionExtInfo(m_tm, s, day(1), "DAY", c.mode);
        EXPECT_EQ(info.highestPrice, c.highestPrice);
        EXPECT_EQ(info.lowestPrice, c.lowestPrice);
        EXPECT_EQ(info.highestClose, 10);
        EXPECT_EQ(info.lowestClose, 10);
        EXPECT_EQ(info.currentPrice, 10);
        EXPECT_EQ(info.pullBackByClose, 0);
        EXPECT_NEAR(info.pullBackByPrice, c.pullBackByPrice, kEps);
    }
}

TEST_F(LedgerLensTest, PositionExtensionOverItsBars) {
    Stock s = addStock("600000", kSwing);
    PositionRecord p = position(s, day(1), 100);
    // These figures make the expected profit 100 × 10 + 50 - 900 - 5 = 145.
    p.cost1 = 900;
    p.cost2 = 5;
    p.received = 50;
    tm().setPosition(p);
    tm().setLastDatetime(day(4));
    struct Case {
        int mode;
        double highestPrice, lowestPrice;
    };
    // Mode 1 seeds the price extremes with the first bar's high and low, mode 0 with its close.
    for (const Case& c : {Case{0, 12, 9.6}, Case{1, 12, 9}}) {
        SCOPED_TRACE(c.mode);
        // In mode 0 the day-1 seed is 10, so the later lows set the lowest price at 9.6 and day
        // 1's low of 9 never enters. Mode 1 keeps that 9.
        const PositionExtInfo info = m_plugin->getPositionExtInfo(m_tm, s, day(4), "DAY", c.mode);
        EXPECT_EQ(info.stock, s);
        EXPECT_EQ(info.openDatetime, day(1));
        EXPECT_EQ(info.cost1, 900);
        EXPECT_EQ(info.highestPrice, c.highestPrice);
        EXPECT_EQ(info.lowestPrice, c.lowestPrice);
        EXPECT_EQ(info.highestClose, 11.5);
        EXPECT_EQ(info.lowestClose, 9.8);
        // The bar at current_time belongs to the range; the one after it does not.
        EXPECT_EQ(info.currentPrice, 10);
        // Closes run 10, 11.5, 9.8, 10, so the deepest close pull-back is from the 11.5 peak down
        // to 9.8.
        EXPECT_NEAR(info.pullBackByClose, (9.8 - 11.5) / 11.5, kEps);
        // The new low of day 3 against the new high of day 2.
        EXPECT_NEAR(info.pullBackByPrice, (9.6 - 12.0) / 12.0, kEps);
        EXPECT_DOUBLE_EQ(info.profit, 1000.0 + 50 - 900 - 5);
    }
    // getPosition is asked with the current_time and the stock's market code, once for each mode.
    const std::vector<std::pair<Datetime, std::string>> expectedCalls = {{day(4), "SH600000"}, {day(4), "SH600000"}};
    EXPECT_EQ(tm().positionCalls(), expectedCalls);
    // A single position needs no updateTo: each call only reads the last change for the check,
    // then the position.
    EXPECT_EQ(tm().callLog(), (Names{"lastDatetime", "getPosition", "lastDatetime", "getPosition"}));
}

TEST_F(LedgerLensTest, PositionsWithoutExtension) {
    Stock s = addStock("600000", kSwing);
    // This stock's only bar is on day 10, after every range the tests use.
    Stock late = addStock("600001", {{10, 5, 6, 4, 5}});
    tm().setLastDatetime(day(4));
    // No position: the members come back as the trade manager gave them.
    PositionRecord none = position(s, Datetime(), 7);
    tm().setPosition(none);
    // A null opening date-time counts as never opened, so the record is returned with its quantity
    // 7 and no extension.
    PositionExtInfo info = m_plugin->getPositionExtInfo(m_tm, s, day(4), "DAY", 1);
    EXPECT_EQ(info.stock, s);
    EXPECT_EQ(info.quantity, 7);
    expectZeroExtension(info);
    // A stock the trade manager does not know.
    info = m_plugin->getPositionExtInfo(m_tm, addStock("600002", kSwing), day(4), "DAY", 1);
    EXPECT_TRUE(info.stock.isNull());
    expectZeroExtension(info);
    // A position whose range holds no bars.
    tm().setPosition(position(late, day(1), 100));
    // An opened position whose range from day 1 to day 4 finds no bars keeps its quantity and zero
    // figures.
    info = m_plugin->getPositionExtInfo(m_tm, late, day(4), "DAY", 1);
    EXPECT_EQ(info.quantity, 100);
    expectZeroExtension(info);
}

TEST_F(LedgerLensTest, CurrentPositionList) {
    Stock a = addStock("600000", kSwing);
    Stock b = addStock("600001", kSwing);
    Stock late = addStock("600002", {{10, 5, 6, 4, 5}});
    PositionRecord pa = position(a, day(2), 100);
    pa.cost1 = 900;
    pa.cost2 = 5;
    pa.received = 50;
    // Three paths are covered: a position with bars, one with zero quantity, and one whose range
    // holds no bars.
    tm().setCurrentPositions({pa, position(b, day(1), 0), position(late, day(1), 10)});
    // The last change, day 3, is before the asked day 4, so the time check passes.
    tm().setLastDatetime(day(3));

    const auto list = m_plugin->getPositionExtInfoList(m_tm, day(4), "DAY", 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].stock, a);
    // From its own opening day on, whose close (not its high 12) seeds the price extremes.
    EXPECT_EQ(list[0].highestPrice, 11.5);
    // The lowest price of 9.6 comes from day 3's low, a later bar, which enters by its low even in
    // mode 0.
    EXPECT_EQ(list[0].lowestPrice, 9.6);
    EXPECT_EQ(list[0].highestClose, 11.5);
    EXPECT_EQ(list[0].currentPrice, 10);
    // 100 × 10 + 50 - 900 - 5, from the day-4 close of 10.
    EXPECT_DOUBLE_EQ(list[0].profit, 145);
    EXPECT_EQ(list[1].stock, b);
    expectZeroExtension(list[1]);  // quantity 0
    EXPECT_EQ(list[2].stock, late);
    EXPECT_EQ(list[2].quantity, 10);
    expectZeroExtension(list[2]);  // no bars in the range
    // The trade manager was moved exactly once, to the asked time.
    EXPECT_EQ(tm().updateCalls(), DatetimeList{day(4)});
    EXPECT_EQ(tm().callLog(), (Names{"lastDatetime", "updateTo", "getCurrentPositions"}));

    tm().setCurrentPositions({});
    EXPECT_TRUE(m_plugin->getPositionExtInfoList(m_tm, day(4), "DAY", 0).empty());
}

TEST_F(LedgerLensTest, HistoryPositionList) {
    Stock a = addStock("600000", kSwing);
    Stock late = addStock("600001", {{10, 5, 6, 4, 5}});
    PositionRecord closed = position(a, day(1), 100);
    closed.closeDatetime = day(3);
    // received is made huge so that a profit computed at the current price would differ visibly
    // from this total.
    closed.d10 = 77;  // the total profit
    closed.received = 1e6;
    PositionRecord empty = position(a, day(1), 0);
    empty.closeDatetime = day(4);
    PositionRecord noBars = position(late, day(1), 5);
    noBars.closeDatetime = day(3);
    tm().setHistoryPositions({closed, empty, noBars});

    // In mode 1 the day-1 low of 9 seeds the lowest price. The range ends one second after day 3,
    // so day 3's close of 9.8 is the current price and day 4 is left out.
    const auto list = m_plugin->getHistoryPositionExtInfoList(m_tm, "DAY", 1);
    ASSERT_EQ(list.size(), 3u);
    // Bars up to and including the closing day.
    EXPECT_EQ(list[0].closeDatetime, day(3));
    EXPECT_EQ(list[0].highestPrice, 12);
    EXPECT_EQ(list[0].lowestPrice, 9);
    EXPECT_EQ(list[0].lowestClose, 9.8);
    EXPECT_EQ(list[0].currentPrice, 9.8);
    EXPECT_EQ(list[0].profit, 77);
    expectZeroExtension(list[1]);
    expectZeroExtension(list[2]);
    // The history report does no time check, so lastDatetime is never read.
    EXPECT_EQ(tm().callLog(), Names{"getHistoryPositions"});

    tm().setHistoryPositions({});
    EXPECT_TRUE(m_plugin->getHistoryPositionExtInfoList(m_tm, "DAY", 1).empty());
}

// ---- account reports ----

// Snapshots {v1 .. v7} whose drawdown value (v1 + v2 + v7 - v3) or periodic value
// (v1 + v2 - v3 - v6) is `value`, with the other figures far from it, so that a wrong formula shows.
FundsSnapshot drawdownSnapshot(double value) {
    // value - 30 + 20 + 15 - 5 = value, while the unused figures are 1e6.
    return FundsSnapshot{value - 30, 20, 5, 1e6, 1e6, 1e6, 15};
}

FundsSnapshot periodicSnapshot(double value) {
    // value - 20 + 30 - 4 - 6 = value, while the unused figures are 1e6.
    return FundsSnapshot{value - 20, 30, 4, 1e6, 1e6, 6, 1e6};
}

class AccountReportTest : public LedgerLensTest {
protected:
    /// Trading days 1 .. values.size() of January 2024 with these drawdown values.
    void script(const std::vector<double>& values) {
        // The days become the "SH" calendar, so they are exactly the dates the drawdown report
        // asks snapshots for.
        DatetimeList calendar;
        for (size_t i = 0; i < values.size(); ++i) {
            calendar.push_back(day(static_cast<int>(i) + 1));
            tm().setFundsSnapshot(calendar.back(), drawdownSnapshot(values[i]));
        }
        StockManager::instance().setTradingCalendar("SH", calendar);
        // Days 1 onward are covered because the account starts on day 1.
        tm().setAccountStart(day(1));
    }

    // A closed position whose return is profit over cost1 + cost2. For example, closed(90, 10, 10)
    // is 10 % and closed(150, 50, 40) is 40 / 200 = 20 %.
    static PositionRecord closed(double cost1, double cost2, double profit) {
        PositionRecord p;
        p.quantity = 1;
        p.cost1 = cost1;
        p.cost2 = cost2;
        p.d10 = profit;
        return p;
    }
};

TEST_F(AccountReportTest, MaxPullBack) {
    script({100, 120, 90, 130, 117, 150});
    // (120 - 90) / 120 = 25 %, deeper than the later 130 -> 117 at 10 %.
    EXPECT_DOUBLE_EQ(m_plugin->getMaxPullBack(m_tm, day(6), "DAY"), 25.0);  // 120 -> 90
    // Every calendar day from the account start to the asked day, both included.
    EXPECT_EQ(tm().snapshotDateCalls().back(), days({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tm().snapshotKTypeCalls().back(), "DAY");
    EXPECT_EQ(tm().callLog(), (Names{"accountStart", "getFundsSnapshots"}));

    // A null datetime ends the range one second after the last change, that day included.
    tm().setLastDatetime(day(2));
    // Only 100 and 120 fall in the range, and a rise has no drawdown.
    EXPECT_DOUBLE_EQ(m_plugin->getMaxPullBack(m_tm, Datetime(), "DAY"), 0.0);
    EXPECT_EQ(tm().snapshotDateCalls().back(), days({1, 2}));
    tm().setLastDatetime(day(3));
    EXPECT_DOUBLE_EQ(m_plugin->getMaxPullBack(m_tm, Datetime(), "DAY"), 25.0);
    EXPECT_EQ(tm().snapshotDateCalls().back(), days({1, 2, 3}));

    // No trading day in the range: no snapshots.
    StockManager::instance().setTradingCalendar("SH", {});
    // With an empty calendar no values come back, and the maximum drawdown is 0.
    EXPECT_EQ(m_plugin->getMaxPullBack(m_tm, day(6), "DAY"), 0.0);
}

TEST_F(AccountReportTest, ExtPerformanceKeysAndEmptySnapshots) {
    tm().setAccountStart(day(1));
    // This is passed through as "Account Avg Annual Return %", the one key the null case lacks.
    tm().setAnnualReturnPercent(12.5);
    // Two positions would qualify, yet with no snapshots the average keeps 0 and the deviation
    // stays NaN.
    tm().setHistoryPositions({closed(100, 0, 10), closed(100, 0, 20)});
    const Performance p = m_plugin->getExtPerformance(m_tm, day(6), "DAY");
    EXPECT_EQ(p.keys(), (Names{"Max Drawdown %", "Sharpe Ratio", "Avg Per-Trade Return %", "Std Per-Trade Return %",
                               "Account Avg Annual Return %"}));
    EXPECT_EQ(p.displayName("Max Drawdown %"), "最大回撤百分比");
    EXPECT_EQ(p.displayName("Sharpe Ratio"), "夏普比率");
    EXPECT_EQ(p.displayName("Avg Per-Trade Return %"), "单笔交易盈亏百分比均值");
    EXPECT_EQ(p.displayName("Std Per-Trade Return %"), "单笔交易盈亏百分比标准差");
    // No calendar, so no snapshots: only the statistics and the initial NaN.
    EXPECT_EQ(p.get("Account Avg Annual Return %"), 12.5);
    EXPECT_EQ(p.get("Max Drawdown %"), 0.0);
    EXPECT_EQ(p.get("Sharpe Ratio"), 0.0);
    EXPECT_EQ(p.get("Avg Per-Trade Return %"), 0.0);
    EXPECT_TRUE(std::isnan(p.get("Std Per-Trade Return %")));
    EXPECT_EQ(tm().callLog(), (Names{"accountStart", "getFundsSnapshots"}));
}

TEST_F(AccountReportTest, ExtPerformanceFigures) {
    // ROCP(10) holds values at positions 10 and 11 only: 0.1 and 0.2, sample deviation 0.1 / sqrt(2).
    script({100, 100, 100, 90, 100, 100, 100, 100, 100, 100, 110, 120});
    // A ten-year bond rate of 3.0 on day 1 is subtracted from the annual 12 % before scaling by
    // 0.01.
    StockManager::instance().setZhBond10({ZhBond10(day(1), 3.0)});
    tm().setAnnualReturnPercent(12.0);
    tm().setHistoryPositions({closed(90, 10, 10), closed(0, 0, 500), closed(150, 50, 40)});
    const Performance p = m_plugin->getExtPerformance(m_tm, day(12), "DAY");
    EXPECT_NEAR(p.get("Max Drawdown %"), 10.0, kEps);
    // The sample deviation of the two daily changes, annualised by the square root of 252.
    const double vol = 0.1 / std::sqrt(2.0) * std::sqrt(252.0);
    EXPECT_NEAR(p.get("Sharpe Ratio"), (12.0 - 3.0) * 0.01 / vol, 1e-9);
    // Returns 10 and 20; the position without a cost base is left out.
    EXPECT_NEAR(p.get("Avg Per-Trade Return %"), 15.0, kEps);
    // For returns 10 and 20, the sample variance is (5² + 5²) / 1 = 50.
    EXPECT_NEAR(p.get("Std Per-Trade Return %"), std::sqrt(50.0), kEps);
    EXPECT_EQ(tm().callLog(), (Names{"accountStart", "getFundsSnapshots", "getHistoryPositions"}));
}

TEST_F(AccountReportTest, ExtPerformanceEdgeCases) {
    const double nan = zel::testing::NaN;
    struct Case {
        const char* what;
        std::vector<double> values;
        std::vector<PositionRecord> history;
        double sharpe, avg, std;
    };
    const Case cases[] = {
        // A flat account has no volatility.
        {"flat", std::vector<double>(12, 100.0), {closed(100, 0, 10), closed(100, 0, 20)}, 0.0, 15.0, std::sqrt(50.0)},
        // Too few values for ROCP(10): the volatility is NaN, not 0.
        {"short", {100, 110, 120}, {closed(100, 0, 10), closed(100, 0, 20)}, nan, 15.0, std::sqrt(50.0)},
        // One closed position: the average keeps its initial value.
        {"one position", {100, 110, 120}, {closed(100, 0, 10)}, nan, 0.0, nan},
        // Two positions, one return.
        {"one return", {100, 110, 120}, {closed(100, 0, 10), closed(0, 0, 20)}, nan, nan, nan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script(c.values);
        tm().setHistoryPositions(c.history);
        // Each case reads up to its last scripted day, so every value falls in the range.
        const Performance p = m_plugin->getExtPerformance(m_tm, day(static_cast<int>(c.values.size())), "DAY");
        for (auto [key, expected] : {std::pair{"Sharpe Ratio", c.sharpe}, std::pair{"Avg Per-Trade Return %", c.avg},
                                     std::pair{"Std Per-Trade Return %", c.std}}) {
            SCOPED_TRACE(key);
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(p.get(key))) << p.get(key);
            } else {
                EXPECT_NEAR(p.get(key), expected, kEps);
            }
        }
    }
}

// ---- periodic reports ----

class PeriodicReportTest : public LedgerLensTest {
protected:
    // Scripts one periodic snapshot per date, with dates and values paired by index.
    void values(const DatetimeList& dates, const std::vector<double>& values) {
        for (size_t i = 0; i < dates.size(); ++i) {
            tm().setFundsSnapshot(dates[i], periodicSnapshot(values[i]));
        }
    }
};

TEST_F(PeriodicReportTest, MonthlyDates) {
    // The dates are the start mid-March at 10:30, the next three month ends, and an end on 10
    // June.
    const DatetimeList dates = {Datetime(2024, 3, 15, 10, 30), Datetime(2024, 3, 31), Datetime(2024, 4, 30),
                                Datetime(2024, 5, 31), Datetime(2024, 6, 10)};
    // Period profits follow: 100 -> 110 is 10 %, 110 -> 99 is -10 %, 99 -> 99 is 0, and 99 -> 0 is
    // -100 %.
    values(dates, {100, 110, 99, 99, 0});
    tm().setAccountStart(dates[0]);
    const auto result = m_plugin->getProfitPercentMonthly(m_tm, dates.back());
    EXPECT_EQ(tm().snapshotDateCalls().back(), dates);
    EXPECT_EQ(tm().snapshotKTypeCalls().back(), "DAY");
    ASSERT_EQ(result.size(), 4u);
    const double expected[] = {10, -10, 0, -100};
    for (size_t i = 0; i < result.size(); ++i) {
        // Each period is labelled by its end, so the start date is never listed.
        EXPECT_EQ(result[i].first, dates[i + 1]);
        EXPECT_NEAR(result[i].second, expected[i], kEps);
    }
    EXPECT_EQ(tm().callLog(), (Names{"accountStart", "getFundsSnapshots"}));

    // An end before the start's month end still closes the list.
    m_plugin->getProfitPercentMonthly(m_tm, Datetime(2024, 3, 20));
    EXPECT_EQ(tm().snapshotDateCalls().back(), (DatetimeList{dates[0], Datetime(2024, 3, 31), Datetime(2024, 3, 20)}));
    // An end on a month end is not listed twice.
    m_plugin->getProfitPercentMonthly(m_tm, Datetime(2024, 4, 30));
    EXPECT_EQ(tm().snapshotDateCalls().back(), (DatetimeList{dates[0], dates[1], dates[2]}));
}

TEST_F(PeriodicReportTest, ProfitFormula) {
    const double nan = zel::testing::NaN;
    struct Case {
        double prev, cur, expected;
    };
    // A zero base gives 0 when nothing changed and NaN otherwise. The base's sign is kept: from
    // -50 to -25 is 25 / -50 = -50 %.
    const Case cases[] = {{100, 110, 10}, {110, 99, -10}, {99, 99, 0}, {0, 0, 0}, {0, 5, nan}, {-50, -25, -50}};
    const Datetime start(2024, 1, 10);
    const Datetime end(2024, 1, 20);
    tm().setAccountStart(start);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.prev << " -> " << c.cur);
        // Dates: the start, its month end, the end.
        values({start, Datetime(2024, 1, 31), end}, {c.prev, c.cur, c.cur});
        const auto result = m_plugin->getProfitPercentMonthly(m_tm, end);
        ASSERT_EQ(result.size(), 2u);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(result[0].second));
        } else {
            EXPECT_NEAR(result[0].second, c.expected, kEps);
        }
        EXPECT_EQ(result[1].second, 0.0);
    }
}

TEST_F(PeriodicReportTest, Yearly) {
    // The year ends of 2022 and 2023 lie between a start in May 2022 and an end in March 2024.
    const DatetimeList dates = {Datetime(2022, 5, 10), Datetime(2022, 12, 31), Datetime(2023, 12, 31),
                                Datetime(2024, 3, 1)};
    values(dates, {100, 110, 99, 99});
    tm().setAccountStart(dates[0]);
    const auto result = m_plugin->getProfitPercentYearly(m_tm, dates.back());
    EXPECT_EQ(tm().snapshotDateCalls().back(), dates);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0], std::make_pair(dates[1], 10.0));
    EXPECT_EQ(result[1].first, dates[2]);
    EXPECT_NEAR(result[1].second, -10.0, kEps);
    // The closing partial year from 99 to 99 gives 0.
    EXPECT_EQ(result[2], std::make_pair(dates[3], 0.0));
}

TEST_F(PeriodicReportTest, NullEndAndNullStart) {
    using Report = std::vector<std::pair<Datetime, double>> (LedgerLensPluginInterface::*)(const TradeManagerPtr&,
                                                                                           const Datetime&);
    for (Report report :
         {&LedgerLensPluginInterface::getProfitPercentMonthly, &LedgerLensPluginInterface::getProfitPercentYearly}) {
        // A new trade manager per report clears the call log and the account start, and tm() still
        // finds a ScriptedTradeManager.
        m_tm = std::make_shared<ScriptedTradeManager>();
        standin::LogCapture log;
        // No account start: nothing is asked and nothing logged.
        EXPECT_TRUE((m_plugin->*report)(m_tm, Datetime(2024, 3, 1)).empty());
        EXPECT_EQ(tm().callLog(), Names{"accountStart"});
        // A null end is the last change.
        tm().setAccountStart(Datetime(2024, 1, 10));
        tm().setLastDatetime(Datetime(2024, 2, 5));
        const auto result = (m_plugin->*report)(m_tm, Datetime());
        ASSERT_FALSE(result.empty());
        EXPECT_EQ(result.back().first, Datetime(2024, 2, 5));
        // The last date asked for snapshots is the last change that stood in for the null end.
        EXPECT_EQ(tm().snapshotDateCalls().back().back(), Datetime(2024, 2, 5));
        // Both null: an empty list without asking for snapshots.
        tm().setLastDatetime(Datetime());
        // The count is taken first, so an unchanged count proves no snapshots were asked.
        const size_t asked = tm().snapshotDateCalls().size();
        EXPECT_TRUE((m_plugin->*report)(m_tm, Datetime()).empty());
        EXPECT_EQ(tm().snapshotDateCalls().size(), asked);
        // None of the three calls logged anything, so an empty result here is not treated as an
        // error.
        EXPECT_EQ(log.records().size(), 0u);
    }
}

}  // namespace
