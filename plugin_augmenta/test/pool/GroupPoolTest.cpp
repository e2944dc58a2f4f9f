// The group statistics on the pool: from 5000 remaining groups the step goes to the pool and
// gives the sequential results; below that it needs no pool.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin_augmenta/src/imp/IGroupMean.h"
#include "plugin_augmenta/src/imp/IGroupSum.h"
#include "plugin_augmenta/test/ErrorText.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

namespace zel::testing {
namespace {

// Sets up the global pool for a scope and releases it in the destructor, so an ASSERT that returns
// early still releases the pool.
struct GlobalPool {
    explicit GlobalPool(size_t n) { init_global_steal_thread_pool(n); }
    ~GlobalPool() { release_global_steal_thread_pool(); }
};

/// Groups of three positions; values 1, NaN, 2 repeated, scaled by the group index.
struct Fixture {
    // Group g covers positions 3g to 3g + 2 and holds g + 1, NaN, 2(g + 1); e.g. g = 2 holds 3,
    // NaN, 6 at positions 6 to 8.
    explicit Fixture(size_t groups) {
        for (size_t g = 0; g < groups; ++g) {
            DateGroup d;
            d.count = 3;
            d.first = 3 * g;
            d.last = 3 * g + 2;
            m_groups.push_back(d);
            const double k = static_cast<double>(g + 1);
            m_values.insert(m_values.end(), {k, std::numeric_limits<double>::quiet_NaN(), 2 * k});
        }
    }
    // The buffer is sized by positions, not groups, and the step starts at group 0, so every group
    // counts as remaining.
    std::vector<double> run(IndicatorGroupImp& stat) const {
        const Indicator ref = PRICELIST(m_values);
        stat._readyBuffer(m_values.size(), 1);
        stat.sub_calculate(ref, m_groups, 0, 0);
        return stat.getResultAsPriceList(0);
    }
    std::vector<DateGroup> m_groups;
    std::vector<double> m_values;
};

// Per group k, k, 3k: a running sum in which the NaN adds nothing, e.g. for k = 3 the slots hold
// 3, 3 and 3 + 6 = 9.
std::vector<double> expectedSums(size_t groups) {
    std::vector<double> out;
    for (size_t g = 0; g < groups; ++g) {
        const double k = static_cast<double>(g + 1);
        out.insert(out.end(), {k, k, 3 * k});
    }
    return out;
}

TEST(GroupPool, BelowTheThresholdNoPoolIsNeeded) {
    IGroupSum sum;
    EXPECT_EQ(Fixture(4999).run(sum), expectedSums(4999));
}

TEST(GroupPool, FromTheThresholdTheStepNeedsThePool) {
    IGroupSum sum;
    // Without a pool the 5000-group step fails its ZEL_ASSERT(tg); rfind with position 0 tests
    // that the text starts with it.
    const std::string error = errorOf([&] { Fixture(5000).run(sum); });
    EXPECT_EQ(error.rfind("ZEL_ASSERT(tg)", 0), 0u) << error;
}

TEST(GroupPool, PoolAndSequentialPathsAgree) {
    GlobalPool pool(4);
    // 4999 stays on the calling thread, while 5000 and 12007 go to the pool.
    for (const size_t groups : {4999u, 5000u, 12007u}) {
        SCOPED_TRACE(groups);
        IGroupSum sum;
        EXPECT_EQ(Fixture(groups).run(sum), expectedSums(groups));
        IGroupMean mean;
        const std::vector<double> means = Fixture(groups).run(mean);
        for (size_t g = 0; g < groups; ++g) {
            // Only the last slot of each group is checked: the mean of k and 2k with the NaN
            // skipped is 1.5k, e.g. g = 1 gives 3.
            ASSERT_EQ(means[3 * g + 2], 1.5 * static_cast<double>(g + 1)) << g;
        }
    }
}

}  // namespace
}  // namespace zel::testing
