// RANK over several dates, so the per-date step runs on the host's pool: the real model over
// a block against ranks sorted by hand, the model shared by the ranks of every stock, the
// alignment to the context dates and the leading-null discard, and concurrent ranks.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "plugin_augmenta/test/RankTest.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

namespace zel::testing {
namespace {

struct GlobalPool {
    explicit GlobalPool(size_t n) { init_global_steal_thread_pool(n); }
    ~GlobalPool() { release_global_steal_thread_pool(); }
};

class RankPool : public RankMarketTest {
protected:
    GlobalPool m_pool{4};
};

// Closes per stock and day, chosen so that the order changes every day; SH600001 has no bar
// on January 4.
//            Jan 1  Jan 2  Jan 3  Jan 4
// SH600001     10     40     20     -
// SH600002     20     30     40     10
// SH600003     30     20     10     20
// SH600004     40     10     30     30
class RankRealModel : public RankPool {
protected:
    void SetUp() override {
        RankPool::SetUp();
        const std::vector<std::vector<double>> closes = {
            {10, 40, 20}, {20, 30, 40, 10}, {30, 20, 10, 20}, {40, 10, 30, 30}};
        m_stocks.clear();
        m_block = Block("test", "crossing");
        for (size_t s = 0; s < closes.size(); ++s) {
            m_stocks.push_back(addDayStock("60001" + std::to_string(s + 1), closes[s]));
            m_block.add(m_stocks.back());
        }
    }
};

TEST_F(RankRealModel, RanksMatchTheValuesSortedByHand) {
    const KQuery query(day(1), day(5));
    // Mode 0, best (largest close) first.
    const std::vector<std::vector<double>> top = {{4, 1, 3}, {3, 2, 1, 3}, {2, 3, 4, 2}, {1, 4, 2, 1}};
    // Mode 5, (c - p) / c: on January 4 only three stocks have a score.
    const std::vector<std::vector<double>> bottomFraction = {
        {0.25, 1, 0.5}, {0.5, 0.75, 1, 1.0 / 3}, {0.75, 0.5, 0.25, 2.0 / 3}, {1, 0.25, 0.75, 1}};
    for (size_t s = 0; s < m_stocks.size(); ++s) {
        const Indicator input = CLOSE()(KData(m_stocks[s], query));
        expectSeries(Indicator(makeRank(0))(input), top[s]);
        expectSeries(Indicator(makeRank(5))(input), bottomFraction[s]);
    }
}

TEST_F(RankRealModel, TheRanksOfEveryStockShareOneModel) {
    const KQuery query(day(1), day(5));
    auto rank = makeRank(0);
    const Indicator input = probeClose()(KData(m_stocks[0], query));
    int before = ProbeClose::s_calculations;
    expectSeries(Indicator(rank)(input), {4, 1, 3});
    EXPECT_EQ(ProbeClose::s_calculations - before, 4) << "one factor calculation per block stock";

    for (size_t s = 1; s < m_stocks.size(); ++s) {
        // The same input tree on another stock's context.
        const Indicator other = input(KData(m_stocks[s], query));
        before = ProbeClose::s_calculations;
        const Indicator result = Indicator(rank)(other);
        EXPECT_EQ(ProbeClose::s_calculations - before, 0) << "stock " << s << " built a model";
        EXPECT_EQ(result.get(0), std::vector<double>({4, 3, 2, 1})[s]);
    }
}

// Model dates January 1, 2, 3, 5, 6 (no 4th) on a context of January 1 to 6; the stock's own
// score is NaN on the first two.
TEST_F(RankPool, AlignsToTheContextDatesAndCountsLeadingNulls) {
    const DatetimeList dates = {day(1), day(2), day(3), day(5), day(6)};
    const std::vector<ScoreRecordList> lists = {
        {{m_stocks[1], 1}, {m_stocks[0], NaN}}, {{m_stocks[1], 1}, {m_stocks[0], NaN}},
        {{m_stocks[0], 2}, {m_stocks[1], 1}},   {{m_stocks[1], 2}, {m_stocks[0], 1}},
        {{m_stocks[0], 2}, {m_stocks[1], 1}},
    };
    const KQuery query(day(1), day(7));
    struct Case {
        bool fill_null;
        std::vector<double> expected;
    };
    for (const Case& c : {Case{true, {NaN, NaN, 1, NaN, 2, 1}}, Case{false, {NaN, NaN, 1, 1, 2, 1}}}) {
        auto rank = makeRank(0, c.fill_null);
        const Indicator input = CLOSE()(KData(m_stocks[0], query));
        MFLRUCache::m_cache.insert(keyOf(*rank, rankQuery(day(1), day(6)), input),
                                   std::make_shared<FakeModel>(dates, lists));
        const Indicator result = Indicator(rank)(input);
        expectSeries(result, c.expected);
        EXPECT_EQ(result.discard(), 2u) << "fill_null " << c.fill_null;
    }
}

TEST_F(RankPool, NoRankOnAnyDateLeavesEveryValueNull) {
    const KQuery query(day(1), day(7));
    auto rank = makeRank(1);
    const Indicator input = CLOSE()(KData(m_stocks[0], query));
    MFLRUCache::m_cache.insert(keyOf(*rank, rankQuery(day(1), day(6)), input),
                               std::make_shared<FakeModel>(DatetimeList{day(1), day(2)},
                                                           std::vector<ScoreRecordList>{{{m_stocks[1], 1}}, {}}));
    const Indicator result = Indicator(rank)(input);
    expectSeries(result, {NaN, NaN, NaN, NaN, NaN, NaN});
    EXPECT_EQ(result.discard(), 6u);
}

// Ranks of several stocks at once share the cache and the model's score lists.
TEST_F(RankRealModel, ConcurrentRanksAgree) {
    const KQuery query(day(1), day(5));
    const Indicator input = CLOSE()(KData(m_stocks[0], query));
    std::vector<Indicator> results(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            const Indicator own = input(KData(m_stocks[t % 4], query));
            results[t] = Indicator(makeRank(0))(own);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const std::vector<double> first = {4, 3, 2, 1};
    for (size_t t = 0; t < results.size(); ++t) {
        EXPECT_EQ(results[t].get(0), first[t % 4]) << "thread " << t;
    }
}

}  // namespace
}  // namespace zel::testing
