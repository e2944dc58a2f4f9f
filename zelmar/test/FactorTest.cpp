// Factors, factor sets and the multi-factor model behind RANK.

#include <gtest/gtest.h>

#include "zelmar/test/IndicatorTestSupport.h"
#include "zelmar/factor/Factor.h"
#include "zelmar/factor/FactorSet.h"
#include "zelmar/factor/MultiFactor.h"

namespace zel::testing {
namespace {

// SH trades on days 1 to 4; A closes 10 to 13 on all four days, B only on days 2 and 4 with closes
// 5 and 30, and C has no data.
class FactorTest : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        StockManager::instance().setTradingCalendar("SH", days({1, 2, 3, 4}));
        m_a = addDayStock("600000", {10, 11, 12, 13});
        m_b = addDayStock("600001", {5, 30}, {2, 4});
        m_c = addDayStock("600002", {}, {});
    }
    Stock m_a;
    Stock m_b;
    Stock m_c;
};

// A default Factor has no formula and null timestamps; copy construction and assignment give each
// copy its own formula object, alike to the original's.
TEST_F(FactorTest, DefaultAndCopiesAreDeep) {
    Factor none;
    EXPECT_EQ(none.name(), "");
    EXPECT_FALSE(none.formula().getImp());
    EXPECT_EQ(none.ktype(), KQuery::DAY);
    EXPECT_FALSE(none.needSaveValue());
    EXPECT_EQ(none.startDate(), Datetime::min());
    EXPECT_FALSE(none.block().hasData());
    EXPECT_EQ(none.recoverType(), KQuery::NO_RECOVER);
    EXPECT_TRUE(none.createAt().isNull());
    EXPECT_TRUE(none.updateAt().isNull());

    Factor f("MA2", MA(2)(CLOSE()), KQuery::DAY, "brief", "details", true, day(1), Block(), KQuery::NO_RECOVER);
    Factor copy(f);
    Factor assigned;
    assigned = f;
    for (Factor* c : {&copy, &assigned}) {
        EXPECT_EQ(c->name(), "MA2");
        EXPECT_EQ(c->brief(), "brief");
        EXPECT_TRUE(c->needSaveValue());
        EXPECT_NE(c->formula().getImp(), f.formula().getImp());
        EXPECT_TRUE(c->formula().getImp()->alike(*f.formula().getImp()));
    }
    // Binding the copy's formula must leave the original's alone.
    copy.formula().getImp()->setContext(m_a.getKData(KQuery()));
    // Four values because A has four day records; the original's formula stays on the void
    // context.
    EXPECT_EQ(copy.formula().size(), 4u);
    EXPECT_TRUE(f.formula().getContext() == KData());
    copy.name("OTHER");
    EXPECT_EQ(f.name(), "MA2");
}

// The factor's name is written into its formula, and also into any formula set later, but the
// caller's indicator keeps its own name.
TEST_F(FactorTest, TheFormulaCarriesTheFactorsName) {
    const Indicator ma = MA(2)(CLOSE());
    Factor f("MA2", ma, KQuery::DAY, "", "", true, day(1), Block(), KQuery::NO_RECOVER);
    EXPECT_EQ(f.formula().name(), "MA2");
    f.name("RENAMED");
    EXPECT_EQ(f.formula().name(), "RENAMED");
    f.formula(MA(3)(CLOSE()));
    EXPECT_EQ(f.formula().name(), "RENAMED");
    EXPECT_EQ(ma.name(), "MA");  // the caller's indicator keeps its own
    Factor none;
    none.name("X");  // no formula to name
    EXPECT_FALSE(none.formula().getImp());
}

// Without alignment each stock keeps its own length, and C gets an empty series.
TEST_F(FactorTest, GetValuesPerStock) {
    const Factor f("CLOSE", CLOSE(), KQuery::DAY, "", "", false, Datetime::min(), Block(), KQuery::NO_RECOVER);
    const StockList stocks = {m_a, m_b, m_c};
    const KQuery q(day(1), day(5));

    auto plain = f.getValues(stocks, q);
    ASSERT_EQ(plain.size(), 3u);
    expectSeries(plain[0], {10, 11, 12, 13});
    expectSeries(plain[1], {5, 30});
    EXPECT_EQ(plain[2].size(), 0u);

    // Aligned on the market calendar; a stock without data gets nulls over the same dates.
    auto aligned = f.getValues(stocks, q, true, true);
    // B's values placed on the calendar days 1 to 4, with nulls on days 1 and 3 where it did not
    // trade.
    expectSeries(aligned[1], {NaN, 5, NaN, 30});
    expectSeries(aligned[2], {NaN, NaN, NaN, NaN});
    for (const auto& ind : aligned) {
        EXPECT_EQ(ind.getDatetimeList(), days({1, 2, 3, 4}));
    }
    // On the given dates 3 and 4, day 3 has no B record and takes day 2's value 5.
    auto asof = f.getValues({m_b}, q, true, false, false, false, days({3, 4}));
    expectSeries(asof[0], {5, 30});

    auto values = f.getValues({m_b}, q, true, true, true);
    EXPECT_EQ(values[0].name(), "PRICELIST");
    expectSeries(values[0], {NaN, 5, NaN, 30});
    EXPECT_EQ(values[0].getDatetimeList(), days({1, 2, 3, 4}));

    // A factor without a formula yields one empty indicator per stock.
    auto empty = Factor().getValues(stocks, q);
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_FALSE(empty[0].getImp());
}

// Factors keep their insertion order, not their name order; built from indicators, each takes the
// indicator's name, or FACTOR followed by its index when the name is empty, so index 1 becomes
// FACTOR1.
TEST_F(FactorTest, FactorSetKeepsOrderAndNamesIndicators) {
    FactorSet set("SET", KQuery::DAY, Block());
    EXPECT_TRUE(set.empty());
    set.add(Factor("B", CLOSE(), KQuery::DAY, "", "", false, Datetime::min(), Block(), KQuery::NO_RECOVER));
    set.add(Factor("A", OPEN(), KQuery::DAY, "", "", false, Datetime::min(), Block(), KQuery::NO_RECOVER));
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].name(), "B");
    std::vector<std::string> names;
    for (const auto& f : set) {
        names.push_back(f.name());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B", "A"}));

    Indicator unnamed = CLOSE();
    unnamed.setName("");
    FactorSet from({MA(3)(CLOSE()), unnamed}, KQuery::MIN);
    ASSERT_EQ(from.size(), 2u);
    EXPECT_EQ(from[0].name(), "MA");
    EXPECT_EQ(from[1].name(), "FACTOR1");
    EXPECT_EQ(from[1].ktype(), KQuery::MIN);
    EXPECT_EQ(from.ktype(), KQuery::MIN);
}

// Scores are sorted from high to low each day, with null scores last in their input order.
TEST_F(FactorTest, MultiFactorScoresSortedWithNullsLast) {
    const KQuery q(day(1), day(5));
    const StockList stocks = {m_b, m_a, m_c};
    auto mf = MF_EqualWeight(stocks, q, m_a, 5, true, 0, false);
    mf->setRefFactorSet(FactorSet({CLOSE()}, KQuery::DAY));
    mf->calculate();
    EXPECT_EQ(mf->getDatetimeList(), days({1, 2, 3, 4}));
    const auto scores = mf->getAllScores();
    ASSERT_EQ(scores.size(), 4u);

    auto order = [](const ScoreRecordList& list) {
        std::vector<std::string> codes;
        for (const auto& r : list) {
            codes.push_back(r.stock.code());
        }
        return codes;
    };
    // Day 1: only A has a value; B and C keep their input order among the nulls.
    EXPECT_EQ(order(scores[0]), (std::vector<std::string>{"600000", "600001", "600002"}));
    // On day 1 only A has a close, 10.
    EXPECT_DOUBLE_EQ(scores[0][0].value, 10);
    EXPECT_TRUE(std::isnan(scores[0][1].value));
    // Day 4: B (30) before A (13).
    EXPECT_EQ(order(scores[3]), (std::vector<std::string>{"600001", "600000", "600002"}));
    EXPECT_DOUBLE_EQ(scores[3][0].value, 30);

    // Two factors: the mean, null when one of them is null.
    auto two = MF_EqualWeight({m_a, m_b}, q, m_a, 5, true, 0, false);
    // A constant 2 is paired with each close, so each score is the mean of close and 2.
    two->setRefFactorSet(FactorSet({CLOSE(), CVAL(2.0)}, KQuery::DAY));
    two->calculate();
    const auto s2 = two->getAllScores();
    // Day 2: A closes at 11 and B at 5.
    EXPECT_DOUBLE_EQ(s2[1][0].value, 6.5);  // A: (11 + 2) / 2 beats B: (5 + 2) / 2
    EXPECT_DOUBLE_EQ(s2[1][1].value, 3.5);
    // On day 1 B has no close, so its mean is null and sorts last.
    EXPECT_TRUE(std::isnan(s2[0][1].value));
}

}  // namespace
}  // namespace zel::testing
