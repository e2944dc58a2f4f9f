// Separate aggregation instances calculated at once from pool tasks. Also built
// on its own under ThreadSanitizer (augmenta_tsan_test).

#include <gtest/gtest.h>

#include "plugin_augmenta/test/AggProbe.h"
#include "utilities/thread/algorithm.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {
namespace {

// The pool is created before each test and released after it, so the test below starts with a
// four-worker pool and leaves none behind.
class AggPoolTest : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        init_global_steal_thread_pool(4);
    }
    void TearDown() override { release_global_steal_thread_pool(); }
};

TEST_F(AggPoolTest, SeparateInstancesOnPoolTasks) {
    DatetimeList dates;
    for (int d = 2; d <= 12; ++d) {
        dates.push_back(Datetime(2024, 1, d));
    }
    std::vector<Stock> stocks;
    for (int i = 0; i < 4; ++i) {
        stocks.push_back(addMinuteStock(std::to_string(600000 + i), dates,
                                        [i](size_t k) { return 10.0 + i + static_cast<double>(k % 97) / 10; }));
    }
    // Two instances per stock, each growing its context once so that both paths
    // run.
    constexpr size_t kTasks = 8;
    // run builds a fresh AggProbe on each call, so tasks share only the stocks; t % 4 picks the
    // stock and 1 + t % 3 the unit, e.g. task 5 takes the second stock with unit 3.
    auto run = [&](size_t t) {
        const Stock& s = stocks[t % stocks.size()];
        auto p = std::make_shared<AggProbe>(CLOSE());
        p->m_record = false;
        p->setParam<int>("unit", 1 + static_cast<int>(t % 3));
        p->setContext(s.getKData(KQuery(0, 6)));
        p->setContext(s.getKData(KQuery(0)));
        return p->getResultAsPriceList(0);
    };
    std::vector<PriceList> alone(kTasks), together(kTasks);
    // The reference values are computed one after another on this thread before any pool task
    // runs.
    for (size_t t = 0; t < kTasks; ++t) {
        alone[t] = run(t);
    }
    // Task t writes only together[t], so no two tasks write the same slot.
    global_parallel_for_index_void(
        0, kTasks, [&](size_t t) { together[t] = run(t); }, 1);
    for (size_t t = 0; t < kTasks; ++t) {
        // ASSERT_EQ ends the test on a size mismatch before the inner loop could index past the
        // end of a shorter list.
        ASSERT_EQ(together[t].size(), dates.size()) << t;
        for (size_t i = 0; i < dates.size(); ++i) {
            EXPECT_DOUBLE_EQ(together[t][i], alone[t][i]) << "task " << t << " position " << i;
        }
    }
}

}  // namespace
}  // namespace zel::testing
