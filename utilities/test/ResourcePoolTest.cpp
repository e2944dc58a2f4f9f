// The pool's limits, waiting, time-out and idle rules, with a resource that counts itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "utilities/ResourcePool.h"

namespace {

using namespace std::chrono_literals;

// Set by a test before it asks for a resource: 0 builds, 1 throws a standard exception,
// 2 throws something else.
std::atomic<int> g_failMode{0};
std::atomic<int> g_live{0};
std::atomic<int> g_built{0};

struct Res {
    explicit Res(const zel::Parameter& p) : name(p.get<std::string>("name")) {
        if (g_failMode == 1) throw std::runtime_error("server said no");
        if (g_failMode == 2) throw 42;
        ++g_live;
        ++g_built;
    }
    ~Res() { --g_live; }
    std::string name;
};

using Pool = zel::ResourcePool<Res>;

void raiseTo(std::atomic<int>& peak, int value) {
    int seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

class ResourcePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_failMode = 0;
        g_live = 0;
        g_built = 0;
        param.set<std::string>("name", "conn");
    }
    zel::Parameter param;
};

TEST_F(ResourcePoolTest, WithoutSizeLimitEveryRequestBuildsAndIdleRoomBoundsWhatIsKept) {
    Pool pool(param, 0, 2);
    std::vector<Pool::ResourcePtr> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(pool.getWaitFor(0));  // would block here if a size limit applied
    }
    EXPECT_EQ(g_live, 5);
    EXPECT_EQ(held[0]->name, "conn");  // built from the pool's copy of the parameters
    held.clear();
    EXPECT_EQ(g_live, 2);  // two kept idle, three deleted
    auto a = pool.getWaitFor(0);
    auto b = pool.getWaitFor(0);
    EXPECT_EQ(g_built, 5);  // both came from the idle list
}

TEST_F(ResourcePoolTest, IdleResourcesAreLentAgainInReleaseOrder) {
    Pool pool(param, 3, 3);
    auto a = pool.getWaitFor(0);
    auto b = pool.getWaitFor(0);
    auto c = pool.getWaitFor(0);
    Res* pa = a.get();
    Res* pb = b.get();
    b.reset();
    a.reset();
    auto first = pool.getWaitFor(0);
    auto second = pool.getWaitFor(0);
    EXPECT_EQ(first.get(), pb);
    EXPECT_EQ(second.get(), pa);
    EXPECT_EQ(g_built, 3);
}

TEST_F(ResourcePoolTest, AtTheLimitARequestWaitsForTheReleasedResource) {
    Pool pool(param, 2, 2);
    auto a = pool.getWaitFor(0);
    auto b = pool.getWaitFor(0);
    Res* pa = a.get();
    auto waiter = std::async(std::launch::async, [&] { return pool.getWaitFor(0); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    a.reset();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get().get(), pa);
    EXPECT_EQ(g_built, 2);
}

TEST_F(ResourcePoolTest, TimedRequestAtTheLimitThrowsAfterItsTimeout) {
    Pool pool(param, 2, 2);
    auto a = pool.getWaitFor(0);
    auto b = pool.getWaitFor(0);
    auto start = std::chrono::steady_clock::now();
    try {
        pool.getWaitFor(100);
        FAIL() << "no time-out";
    } catch (const zel::GetResourceTimeoutException& e) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
        EXPECT_EQ(std::string(e.what()).rfind(
                      "GetResourceTimeoutException EXCEPTION: Failed get resource! [getWaitFor] (utilities/ResourcePool:", 0),
                  0u)
            << e.what();
    }
    // Nothing changed: a release still reaches the next borrower.
    b.reset();
    EXPECT_NE(pool.getWaitFor(100), nullptr);
    EXPECT_EQ(g_built, 2);
}

// Without idle room a release deletes the resource; the waiter must still be woken and
// build a new one instead of sleeping for ever.
TEST_F(ResourcePoolTest, DeletingReleaseWakesWaiters) {
    for (size_t timeout : {size_t(0), size_t(10000)}) {
        Pool pool(param, 1, 0);
        const int built = g_built;
        auto a = pool.getWaitFor(0);
        auto waiter = std::async(std::launch::async, [&] { return pool.getWaitFor(timeout); });
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
        a.reset();
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "time-out " << timeout;
        EXPECT_NE(waiter.get(), nullptr);
        EXPECT_EQ(g_built, built + 2);  // the waiter got a new one: the released one was deleted
    }
}

TEST_F(ResourcePoolTest, ReleasedResourceOutlivesItsPool) {
    auto pool = std::make_unique<Pool>(param, 2, 2);
    auto lent = pool->getWaitFor(0);
    auto idle = pool->getWaitFor(0);
    idle.reset();
    EXPECT_EQ(g_live, 2);
    pool.reset();
    EXPECT_EQ(g_live, 1);  // the idle one went with the pool
    EXPECT_EQ(lent->name, "conn");
    lent.reset();  // its closer must not touch the destroyed pool
    EXPECT_EQ(g_live, 0);
}

TEST_F(ResourcePoolTest, FailedBuildThrowsCreateResourceExceptionAndCountsNothing) {
    struct Case {
        int mode;
        const char* text;
    };
    for (const Case& c : {Case{1, "CreateResourceException EXCEPTION: Failed create a new Resource! server said no "
                                  "[getWaitFor] (utilities/ResourcePool:"},
                          Case{2, "CreateResourceException EXCEPTION: Failed create a new Resource! Unknown error! "
                                  "[getWaitFor] (utilities/ResourcePool:"}}) {
        Pool pool(param, 1, 1);
        g_failMode = c.mode;
        try {
            pool.getWaitFor(0);
            FAIL() << "no exception";
        } catch (const zel::CreateResourceException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        }
        // The failure used up no room: with a limit of one, a new attempt still builds.
        g_failMode = 0;
        EXPECT_NE(pool.getWaitFor(100), nullptr);
    }
}

TEST_F(ResourcePoolTest, ConcurrentBorrowersNeverExceedTheLimit) {
    Pool pool(param, 3, 1);
    std::atomic<int> inUse{0};
    std::atomic<int> maxSeen{0};
    std::atomic<int> maxLive{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto r = pool.getWaitFor(0);
                raiseTo(maxSeen, ++inUse);
                raiseTo(maxLive, g_live.load());
                std::this_thread::yield();
                --inUse;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(maxSeen, 3);
    EXPECT_LE(maxLive, 3);
    EXPECT_LE(g_live, 1);
}

}  // namespace
