// The per-group loop of the aggregate kinds: below 5000 remaining groups on the
// calling thread without a pool, from 5000 on as pool tasks with the same
// values, and the refusals without a pool or with a stopped one. Also built on
// its own under ThreadSanitizer.

#include <gtest/gtest.h>

#include "plugin_augmenta/src/imp/IAggFunc.h"
#include "plugin_augmenta/test/AggKinds.h"
#include "utilities/thread/algorithm.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {
namespace {

constexpr size_t kGroups = 5000;

class AggLoopTest : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        // 21 days of 240 minutes: 5040 reference positions, three per group, with
        // NaN here and there.
        DatetimeList days;
        for (int d = 1; d <= 21; ++d) {
            days.push_back(Datetime(2024, 3, d));
        }
        m_stock = addMinuteStock("600000", days, [](size_t i) {
            return i % 11 == 3 ? NaN : 10.0 + static_cast<double>((i * 7919) % 1000) / 100;
        });
        m_ref = CLOSE()(m_stock.getKData(KQuery(0, Null<int64_t>(), KQuery::MIN)));
        for (size_t g = 0; g < kGroups; ++g) {
            DateGroup group;
            group.first = g;
            group.last = g + 2;
            group.count = 3;
            m_groups.push_back(group);
        }
    }
    void TearDown() override { release_global_steal_thread_pool(); }

    std::vector<double> step(IndicatorAggImp& agg, size_t start) {
        agg._readyBuffer(m_groups.size(), 1);
        agg.sub_calculate(m_ref, m_groups, start, 0);
        return agg.getResultAsPriceList(0);
    }

    Stock m_stock;
    Indicator m_ref;
    std::vector<DateGroup> m_groups;
};

TEST_F(AggLoopTest, PoolAndCallingThreadGiveTheSameValues) {
    for (const auto& kind : aggKinds()) {
        // 4999 remaining groups need no pool.
        auto sequential = kind.make();
        const std::vector<double> alone = step(*sequential, 1);
        init_global_steal_thread_pool(4);
        auto pooled = kind.make();
        const std::vector<double> together = step(*pooled, 0);
        release_global_steal_thread_pool();
        size_t written = 0;
        for (size_t g = 1; g < kGroups; ++g) {
            written += !std::isnan(alone[g]);
            if (std::isnan(alone[g])) {
                EXPECT_TRUE(std::isnan(together[g])) << kind.name << " slot " << g;
            } else {
                EXPECT_EQ(together[g], alone[g]) << kind.name << " slot " << g;
            }
        }
        EXPECT_GT(written, 0u) << kind.name;
    }
}

TEST_F(AggLoopTest, FromFiveThousandGroupsThePoolMustRun) {
    IAggMedian median;
    try {
        step(median, 0);
        ADD_FAILURE() << "no pool, no refusal";
    } catch (const zel::exception& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, 47), "ZEL_ASSERT(tg) [global_parallel_for_index_void]");
    }
    init_global_steal_thread_pool(2);
    global_steal_thread_pool->stop();
    try {
        step(median, 0);
        ADD_FAILURE() << "a stopped pool took the tasks";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "You can't submit a task to the stopped GlobalStealThreadPool!!");
    }
    // Below the threshold the stopped pool is not touched.
    EXPECT_FALSE(std::isnan(step(median, 1)[1]));
}

TEST_F(AggLoopTest, AggFuncStaysOnTheCallingThread) {
    init_global_steal_thread_pool(4);
    IAggFunc func(m_ref);
    const auto caller = std::this_thread::get_id();
    size_t calls = 0, elsewhere = 0;
    func.setAggFunc([&](const DatetimeList&, const double* v, size_t first, size_t) {
        ++calls;
        elsewhere += std::this_thread::get_id() != caller;
        return v[first];
    });
    const std::vector<double> got = step(func, 0);
    EXPECT_EQ(calls, kGroups);
    EXPECT_EQ(elsewhere, 0u);
    EXPECT_EQ(got[4], m_ref.get(4));
}

}  // namespace
}  // namespace zel::testing
