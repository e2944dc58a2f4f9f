// RANK: its parameters and checks, the cache key, each step of the calculation on one date
// (so on the calling thread), the six rank forms from a model placed in the cache, and the
// refusal of a mode that skipped its check.

#include "plugin_augmenta/test/RankTest.h"
#include "plugin_augmenta/test/ErrorText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zelmar/Services.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::testing {
namespace {

const char* const kModeAssert =
    "ZEL_ASSERT(mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 4 || mode == 5) [_checkParam] "
    "(plugin_augmenta/src/imp/IRank:";

TEST(RankConstruction, NeedsTheMarketSH) {
    standin::ScopedMarketReset reset;
    EXPECT_EQ(errorOf([] { IRank rank; })
                  .rfind("ZEL_CHECK(market_info != Null<MarketInfo>()) Invalid market: SH [_checkParam] "
                         "(plugin_augmenta/src/imp/IRank:",
                         0),
              0u);
}

class RankParams : public MarketTest {};

TEST_F(RankParams, DefaultsAndChecks) {
    IRank rank;
    EXPECT_EQ(rank.name(), "RANK");
    EXPECT_EQ(rank.getParam<Block>("block"), Block());
    EXPECT_EQ(rank.getParam<int>("mode"), 0);
    EXPECT_EQ(rank.getParam<std::string>("market"), "SH");
    EXPECT_TRUE(rank.getParam<bool>("fill_null"));
    EXPECT_EQ(rank.getParameter().getNameList(), (std::vector<std::string>{"block", "fill_null", "market", "mode"}));

    for (int bad : {6, -1}) {
        EXPECT_EQ(errorOf([&] { rank.setParam<int>("mode", bad); }).rfind(kModeAssert, 0), 0u) << bad;
    }
    for (int good : {0, 1, 2, 3, 4, 5}) {
        EXPECT_EQ(errorOf([&] { rank.setParam<int>("mode", good); }), "") << good;
    }
    // The market is shown as set, not upper-cased.
    EXPECT_EQ(errorOf([&] { rank.setParam<std::string>("market", "xx"); })
                  .rfind("ZEL_CHECK(market_info != Null<MarketInfo>()) Invalid market: xx [_checkParam] "
                         "(plugin_augmenta/src/imp/IRank:",
                         0),
              0u);
    EXPECT_EQ(errorOf([&] { rank.setParam<std::string>("market", "SZ"); }), "");

    auto copy = rank._clone();
    EXPECT_NE(dynamic_cast<IRank*>(copy.get()), nullptr);
    EXPECT_EQ(copy->getParam<std::string>("market"), "SH");
}

class RankKey : public RankMarketTest {};

// Each fed item changes the key on its own; the context stock is not fed at all.
TEST_F(RankKey, EveryFedItemChangesTheKey) {
    auto rank = makeRank(0, true);
    const KQuery query = rankQuery(day(1), day(6));
    const Indicator input = MA(5)(CLOSE());
    const uint64_t base = keyOf(*rank, query, input);

    EXPECT_NE(keyOf(*rank, rankQuery(day(2), day(6)), input), base) << "query";
    EXPECT_NE(keyOf(*rank, query, input, "SZ"), base) << "market";
    EXPECT_NE(keyOf(*rank, query, MA(5)(CLOSE())), base) << "another input tree of the same shape";
    EXPECT_NE(keyOf(*rank, query, MA(5)), base) << "tree shape";
    EXPECT_NE(keyOf(*rank, query, Indicator()), base) << "no tree";

    auto other = makeRank(1, true);
    EXPECT_NE(keyOf(*other, query, input), base) << "mode";
    other = makeRank(0, false);
    EXPECT_NE(keyOf(*other, query, input), base) << "fill_null";
    other = makeRank(0, true);
    Block smaller("test", "rank");
    smaller.add(m_stocks[0]);
    other->setParam<Block>("block", smaller);
    EXPECT_NE(keyOf(*other, query, input), base) << "block";

    // Equal parameters and the same tree give the same key, whichever rank asks.
    EXPECT_EQ(keyOf(*makeRank(0, true), query, input), base);
}

TEST_F(RankKey, ClonesShareTheKeyUntilAParameterChanges) {
    auto rank = makeRank();
    const KQuery query = rankQuery(day(1), day(6));
    const Indicator input = MA(5)(CLOSE());
    const uint64_t base = keyOf(*rank, query, input);

    const Indicator clone = input.clone();
    EXPECT_EQ(keyOf(*rank, query, clone), base);
    EXPECT_EQ(keyOf(*rank, query, input(KData(m_stocks[1], KQuery(0)))), base) << "a context change keeps the ids";

    // Two inputs from one clone with different parameters must not share a model.
    Indicator changed = input.clone();
    changed.getImp()->setParam<int>("n", 10);
    EXPECT_NE(keyOf(*rank, query, changed), base);
    Indicator changedBack = input.clone();
    changedBack.getImp()->setParam<int>("n", 5);
    EXPECT_NE(keyOf(*rank, query, changedBack), base) << "a parameter change renews the id even to an equal value";
}

class RankCalculate : public RankMarketTest {
protected:
    Indicator rankOf(const std::shared_ptr<IRank>& rank, const Stock& stock, const KQuery& query,
                     const Indicator& input) {
        return Indicator(rank)(input(KData(stock, query)));
    }

    // A context of one day, January 3, so the per-date step runs on the calling thread.
    KQuery oneDay() const { return KQuery(day(3), day(4)); }
};

TEST_F(RankCalculate, EmptyContextGivesNothingAndLogsNothing) {
    standin::LogCapture log;
    const Indicator result = rankOf(makeRank(), m_stocks[0], KQuery(day(20), day(25)), CLOSE());
    EXPECT_EQ(result.size(), 0u);
    EXPECT_EQ(result.discard(), 0u);
    EXPECT_EQ(result.getResultNumber(), 1u);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(RankCalculate, StockOutsideTheBlockWarnsAndGivesNulls) {
    Stock outsider = addDayStock("600009", {1, 2, 3, 4, 5, 6});
    standin::LogCapture log;
    const Indicator result = rankOf(makeRank(), outsider, KQuery(day(1), day(7)), CLOSE());
    EXPECT_EQ(
        log.count(spdlog::level::warn, "block not have stock: Stock(SH600009 600009), can not calculate rank for it"),
        1u);
    expectSeries(result, {NaN, NaN, NaN, NaN, NaN, NaN});
    EXPECT_EQ(result.discard(), 6u);
}

TEST_F(RankCalculate, MissingCalendarWarnsWithTheUpperCasedMarket) {
    auto rank = makeRank();
    rank->setParam<std::string>("market", "sz");
    standin::LogCapture log;
    const Indicator result = rankOf(rank, m_stocks[0], KQuery(day(1), day(7)), CLOSE());
    EXPECT_EQ(log.count(spdlog::level::warn, "No trading calendar for market SZ, can not calculate rank"), 1u);
    expectSeries(result, {NaN, NaN, NaN, NaN, NaN, NaN});
    EXPECT_EQ(result.discard(), 6u);
}

struct Entry {
    int stock;  // index into the block's stocks; -1 the index stock (not in the block)
    double score;
};

struct FormCase {
    const char* name;
    std::vector<Entry> list;       // best first; the context stock is stock 0
    std::vector<double> expected;  // modes 0 to 5
};

class RankForms : public RankCalculate, public ::testing::WithParamInterface<FormCase> {};

TEST_P(RankForms, EachModeFromTheCachedModel) {
    const FormCase& c = GetParam();
    ScoreRecordList list;
    for (const Entry& e : c.list) {
        list.push_back({e.stock < 0 ? m_index : m_stocks[e.stock], e.score});
    }
    for (int mode = 0; mode <= 5; ++mode) {
        auto rank = makeRank(mode);
        const Indicator input = CLOSE()(KData(m_stocks[0], oneDay()));
        const uint64_t key = keyOf(*rank, rankQuery(day(3), day(3)), input);
        MFLRUCache::m_cache.insert(
            key, std::make_shared<FakeModel>(DatetimeList{day(3)}, std::vector<ScoreRecordList>{list}));
        const Indicator result = Indicator(rank)(input);
        expectSeries(result, {c.expected[mode]});
        EXPECT_EQ(result.discard(), std::isnan(c.expected[mode]) ? 1u : 0u) << "mode " << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RankForms,
    ::testing::Values(
        FormCase{"first_of_four", {{0, 4}, {1, 3}, {2, 2}, {3, 1}}, {1, 4, 25, 100, 0.25, 1}},
        // The count covers the whole leading run, past the stock's own entry.
        FormCase{"third_of_four_then_nan", {{1, 5}, {2, 4}, {0, 3}, {3, 2}, {-1, NaN}}, {3, 2, 75, 50, 0.75, 0.5}},
        FormCase{"own_score_nan", {{1, 3}, {2, 2}, {0, NaN}}, {NaN, NaN, NaN, NaN, NaN, NaN}},
        // A NaN at the head leaves no valid run; mode 0 still counts the position.
        FormCase{"nan_at_head", {{1, NaN}, {0, 2}, {2, 1}}, {2, NaN, NaN, NaN, NaN, NaN}},
        FormCase{"stock_missing", {{1, 2}, {2, 1}}, {NaN, NaN, NaN, NaN, NaN, NaN}},
        FormCase{"empty_list", {}, {NaN, NaN, NaN, NaN, NaN, NaN}}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return info.param.name; });

TEST_F(RankCalculate, RankQueryEndsOneBarAfterTheLastCalendarDay) {
    auto rank = makeRank();
    const Indicator input = CLOSE()(KData(m_stocks[0], oneDay()));
    const Indicator result = Indicator(rank)(input);
    ASSERT_EQ(result.size(), 1u);
    std::shared_ptr<MultiFactorBase> model;
    ASSERT_TRUE(MFLRUCache::m_cache.tryGet(keyOf(*rank, rankQuery(day(3), day(3)), input), model));
    EXPECT_EQ(model->getDatetimeList(), DatetimeList{day(3)});
}

// A model stored by another calculation while this one built its own is the one used.
TEST_F(RankCalculate, ModelStoredMeanwhileWins) {
    auto rank = makeRank();
    const Indicator input = probeClose()(KData(m_stocks[0], oneDay()));
    const uint64_t key = keyOf(*rank, rankQuery(day(3), day(3)), input);
    auto stored = std::make_shared<FakeModel>(DatetimeList{day(3)},
                                              std::vector<ScoreRecordList>{{{m_stocks[1], 2}, {m_stocks[0], 1}}});
    ProbeClose::arm(key, stored);
    const Indicator result = Indicator(rank)(input);
    EXPECT_FALSE(ProbeClose::s_armed.load()) << "the model was built, and stored by another meanwhile";
    expectSeries(result, {2});
    std::shared_ptr<MultiFactorBase> cached;
    ASSERT_TRUE(MFLRUCache::m_cache.tryGet(key, cached));
    EXPECT_EQ(cached, stored) << "the model just built must be dropped, not stored over it";
}

// An open-ended context is ranked from the cache only while no live bars arrive.
TEST_F(RankCalculate, OpenEndedQueryUsesTheCacheOnlyWhileTheSpotAgentIsStopped) {
    // From the last record on: one bar, January 6, and one calendar day.
    auto rank = makeRank();
    const Indicator input = CLOSE()(KData(m_stocks[0], KQuery(5)));
    const uint64_t key = keyOf(*rank, rankQuery(day(6), day(6)), input);
    // The fake ranks the context stock second; the real model ranks it last of four.
    auto fake = std::make_shared<FakeModel>(DatetimeList{day(6)},
                                            std::vector<ScoreRecordList>{{{m_stocks[1], 2}, {m_stocks[0], 1}}});

    struct SpotAgentState {
        ~SpotAgentState() { getGlobalSpotAgent().m_stopped = true; }
    } restore;
    getGlobalSpotAgent().m_stopped = false;
    MFLRUCache::m_cache.insert(key, fake);
    for (int round = 0; round < 2; ++round) {
        const Indicator result = Indicator(rank)(input);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result.get(0), 4.0) << "round " << round << ": built, not read from the cache";
        std::shared_ptr<MultiFactorBase> cached;
        ASSERT_TRUE(MFLRUCache::m_cache.tryGet(key, cached));
        EXPECT_EQ(cached, fake) << "nothing is stored";
    }

    getGlobalSpotAgent().m_stopped = true;
    const Indicator result = Indicator(rank)(input);
    EXPECT_EQ(result.get(0), 2.0);
}

TEST_F(RankCalculate, ModeThatSkippedItsCheckIsRefused) {
    auto rank = makeRank();
    rank->m_params.set<int>("mode", 7);
    const std::string error = errorOf([&] { rankOf(rank, m_stocks[0], oneDay(), CLOSE()); });
    EXPECT_EQ(error.rfind("ZEL_ASSERT(mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 4 || mode == 5) "
                          "[_calculate] (plugin_augmenta/src/imp/IRank:",
                          0),
              0u)
        << error;
}

// More than one date needs the pool; without one the helper's assertion reaches the caller.
TEST_F(RankCalculate, TwoDatesWithoutAPoolFail) {
    const std::string error = errorOf([&] { rankOf(makeRank(), m_stocks[0], KQuery(day(3), day(5)), CLOSE()); });
    EXPECT_NE(error.find("ZEL_ASSERT(tg)"), std::string::npos) << error;
}

}  // namespace
}  // namespace zel::testing
