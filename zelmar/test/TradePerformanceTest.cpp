// The report types: the performance table and the scripted trade manager.

#include <cmath>

#include <gtest/gtest.h>

#include "zelmar/test/IndicatorTestSupport.h"
#include "zelmar/standin/ScriptedTradeManager.h"
#include "zelmar/trade/Performance.h"

namespace zel::testing {
namespace {

// The table keeps keys in the order they were first added: re-adding "b" leaves it first, and
// setValue on the absent "c" appends it. A key that was added but never set reads 0.0, while an
// absent key reads NaN and has the display name "".
TEST(TradePerformanceTest, TableKeepsInsertionOrderAndValues) {
    Performance p;
    p.addKey("b", "B figure");
    p.addKey("a", "A figure");
    EXPECT_EQ(p.get("b"), 0.0);
    p.setValue("b", 2.5);
    p.addKey("b", "again");  // an existing key keeps its value and name
    p.setValue("c", 1.0);    // a new key shows under its own name
    EXPECT_EQ(p.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(p.get("b"), 2.5);
    EXPECT_EQ(p.displayName("b"), "B figure");
    EXPECT_EQ(p.displayName("c"), "c");
    // NaN never compares equal to itself, so the missing key is checked with isnan rather than
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(p.get("missing")));
    EXPECT_EQ(p.displayName("missing"), "");

    // The copy owns its own items: setting "a" to 9.0 on the copy leaves the original's "a" at
    // 0.0.
    Performance copy = p;
    copy.setValue("a", 9.0);
    EXPECT_EQ(p.get("a"), 0.0);
}

// statistics writes 12.5 into the one existing key without adding any other, and it makes no
// updateTo or snapshot call on the trade manager.
TEST(TradePerformanceTest, StatisticsFillsTheAnnualReturnOnly) {
    auto tm = std::make_shared<standin::ScriptedTradeManager>();
    tm->setAnnualReturnPercent(12.5);
    Performance p;
    p.addKey("Account Avg Annual Return %", "avg");
    p.statistics(tm, day(5));
    EXPECT_EQ(p.get("Account Avg Annual Return %"), 12.5);
    EXPECT_EQ(p.keys().size(), 1u);
    EXPECT_TRUE(tm->updateCalls().empty());
    EXPECT_TRUE(tm->snapshotDateCalls().empty());

    Performance fresh;
    // With a null trade manager, statistics adds the key itself and sets it to 0.0.
    fresh.statistics(nullptr, day(5));
    EXPECT_EQ(fresh.get("Account Avg Annual Return %"), 0.0);
}

// The scripted manager answers with whatever the test set on it and records the arguments of
// updateTo and getFundsSnapshots for later checks.
TEST(TradePerformanceTest, ScriptedTradeManagerAnswersAndRecords) {
    standin::ScopedMarketReset reset;
    standin::addStandardMarkets();
    Stock s = addDayStock("600000", {1});
    auto tm = std::make_shared<standin::ScriptedTradeManager>();
    FundsSnapshot funds;
    funds.v1 = 100;
    funds.v7 = 3;
    tm->setFundsSnapshot(day(2), funds);
    tm->setAccountStart(day(1));
    tm->setLastDatetime(day(9));
    PositionRecord pos;
    pos.stock = s;
    pos.openDatetime = day(1);
    pos.quantity = 200;
    pos.d10 = 42;
    tm->setPosition(pos);
    tm->setHistoryPositions({pos});

    // Every call below goes through the base pointer, so the test reaches the scripted overrides
    // through the base interface.
    TradeManagerPtr base = tm;
    base->updateTo(day(3));
    auto snaps = base->getFundsSnapshots(days({1, 2}), KQuery::DAY);
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0].v1, 0.0);  // unknown date: zeros
    EXPECT_EQ(snaps[1].v1, 100.0);
    EXPECT_EQ(snaps[1].v7, 3.0);
    EXPECT_EQ(base->accountStart(), day(1));
    EXPECT_EQ(base->lastDatetime(), day(9));
    EXPECT_EQ(base->getHistoryPositions().size(), 1u);
    // setPosition does not create a current position: the current list stays empty while
    // getPosition for the same stock still returns the set record.
    EXPECT_TRUE(base->getCurrentPositions().empty());
    EXPECT_EQ(base->getPosition(day(3), s).quantity, 200.0);
    EXPECT_EQ(base->getPosition(day(3), s).totalProfit(), 42.0);
    // A stock with no position set yields a default record, whose openDatetime is null.
    EXPECT_TRUE(base->getPosition(day(3), Stock()).openDatetime.isNull());

    // Each recording list holds exactly one entry, in call order: the updateTo date, the snapshot
    // dates and the snapshot K type.
    EXPECT_EQ(tm->updateCalls(), std::vector<Datetime>{day(3)});
    EXPECT_EQ(tm->snapshotDateCalls(), std::vector<DatetimeList>{days({1, 2})});
    EXPECT_EQ(tm->snapshotKTypeCalls(), std::vector<KQuery::KType>{KQuery::DAY});

    // The extended record starts with the position's members; copying a position in is a
    // base-slice assignment.
    PositionExtInfo ext;
    EXPECT_TRUE(ext.stock.isNull());
    EXPECT_EQ(ext.profit, 0.0);
    static_cast<PositionRecord&>(ext) = pos;
    EXPECT_EQ(ext.quantity, 200.0);
    EXPECT_EQ(ext.stock, s);
    // The slice assignment copies only the base members, so the extra figures keep their defaults.
    EXPECT_EQ(ext.highestPrice, 0.0);
}

}  // namespace
}  // namespace zel::testing
