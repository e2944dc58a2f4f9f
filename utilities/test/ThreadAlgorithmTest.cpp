// The thread-pool helpers over the host's global pool: range splits, inline
// cases, refusal, exception order, nesting, and a pool that stops mid-call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utilities/thread/algorithm.h"
#include "zelmar/Exception.h"

namespace zel {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;
// Exact text of the logic_error a stopped global pool throws; compared in full with what().
const char* const kStoppedText = "You can't submit a task to the stopped GlobalStealThreadPool!!";

/// The global pool for one test: created with n workers, released at the end.
struct GlobalPool {
    // Creates the process-wide pool with n workers; global_steal_thread_pool stays set until the
    // destructor runs.
    explicit GlobalPool(size_t n) {
        init_global_steal_thread_pool(n);
    }
    // Releasing on scope exit lets the tests that assert no pool exists run after any test that
    // used one.
    ~GlobalPool() {
        release_global_steal_thread_pool();
    }
    // Valid only between construction and destruction, while the global pointer is set.
    GlobalStealThreadPool& operator*() const {
        return *global_steal_thread_pool;
    }
};

// Worked case: 10 indices over n = 4 gives 10 / 4 = 2 per range, so four ranges cover [0,8), and
// the remaining 2 indices become [8,9) and [9,10). With 7 indices over 2 it is 3 each, [3,6) and
// [6,9), plus [9,10).
TEST(ParallelIndexRangeTest, Splits) {
    struct Case {
        size_t start, end, n, hardware;
        Ranges expected;
        const char* why;
    };
    const std::vector<Case> cases = {
        {0, 10, 4, 8, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 9}, {9, 10}}, "equal parts, remainder as single ranges"},
        {0, 3, 8, 8, {{0, 1}, {1, 2}, {2, 3}}, "fewer indices than workers"},
        {0, 7, 1, 8, {{0, 7}}, "one worker"},
        {7, 7, 4, 8, {}, "empty"},
        {9, 7, 4, 8, {}, "reversed"},
        {5, 15, 5, 8, {{5, 7}, {7, 9}, {9, 11}, {11, 13}, {13, 15}}, "offset start, no remainder"},
        {3, 10, 2, 8, {{3, 6}, {6, 9}, {9, 10}}, "offset start with remainder"},
        {0, 10, 0, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 9}, {9, 10}}, "n = 0 takes the hardware threads"},
        {0, 10, 0, 1, {{0, 10}}, "n = 0 on one hardware thread"},
        {0, 10, 0, 0, {{0, 10}}, "n = 0 where the hardware count is unknown: no division by zero"},
        {2, 3, 4, 8, {{2, 3}}, "a single index"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parallelIndexRangeFor(c.start, c.end, c.n, c.hardware), c.expected) << c.why;
    }
    // With an explicit n the hardware count does not matter, so the host's form gives the same
    // split as the first case.
    EXPECT_EQ(parallelIndexRange(0, 10, 4), cases[0].expected);
}

TEST(ParallelForWithoutPoolTest, FewIndicesRunInlineInAscendingOrder) {
    // No pool may exist here; this holds only while every earlier test released the global pool it
    // made.
    ASSERT_EQ(global_steal_thread_pool, nullptr);
    const auto caller = std::this_thread::get_id();
    struct Case {
        const char* why;
        std::function<void(std::function<void(size_t)>)> run;
        std::vector<size_t> expected;
    };
    // One index, an empty or reversed range, or fewer indices than the threshold (4 below 5) run
    // on the caller without a pool.
    const std::vector<Case> cases = {
        {"single index", [](auto f) { global_parallel_for_index_void(5, 6, f); }, {5}},
        {"empty range", [](auto f) { global_parallel_for_index_void(6, 5, f); }, {}},
        {"below the threshold", [](auto f) { global_parallel_for_index_void(0, 4, f, 5); }, {0, 1, 2, 3}},
        {"single, empty range", [](auto f) { global_parallel_for_index_void_single(3, 3, f); }, {}},
    };
    for (const auto& c : cases) {
        std::vector<size_t> seen;
        c.run([&](size_t i) {
            // Each call must come from the test thread: running inline means no other thread is
            // involved.
            EXPECT_EQ(std::this_thread::get_id(), caller) << c.why;
            seen.push_back(i);
        });
        EXPECT_EQ(seen, c.expected) << c.why;
    }
    // The value-returning form also handles a single index or an empty range without a pool.
    EXPECT_EQ(global_parallel_for_index(7, 8, [](size_t i) { return i * 10; }), std::vector<size_t>{70});
    EXPECT_TRUE(global_parallel_for_index(8, 8, [](size_t i) { return i; }).empty());
}

TEST(ParallelForWithoutPoolTest, MoreIndicesFailTheAssertion) {
    ASSERT_EQ(global_steal_thread_pool, nullptr);
    struct Case {
        const char* function;
        std::function<void(std::function<void(size_t)>)> run;
    };
    // Two indices, or 5000 indices with a threshold of 5000, need a pool; the _single form needs
    // one even for one index, unlike the plain void form.
    const std::vector<Case> cases = {
        {"global_parallel_for_index_void", [](auto f) { global_parallel_for_index_void(0, 2, f); }},
        {"global_parallel_for_index_void", [](auto f) { global_parallel_for_index_void(0, 5000, f, 5000); }},
        {"global_parallel_for_index",
         [](auto f) { global_parallel_for_index(0, 2, [&](size_t i) { f(i); return 0; }); }},
        {"global_parallel_for_index_void_single", [](auto f) { global_parallel_for_index_void_single(4, 5, f); }},
    };
    for (const auto& c : cases) {
        bool called = false;
        try {
            c.run([&](size_t) { called = true; });
            ADD_FAILURE() << c.function << ": no exception";
        } catch (const zel::exception& e) {
            const std::string expected =
                std::string("ZEL_ASSERT(tg) [") + c.function + "] (utilities/thread/algorithm:";
            // Only the prefix is compared, because the text goes on after the file part.
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
        }
        // The check happens before any index runs, so the body is never called.
        EXPECT_FALSE(called) << c.function;
    }
}

TEST(ParallelForTest, AStoppedPoolRefusesTheCall) {
    GlobalPool pool(2);
    (*pool).stop();
    struct Case {
        const char* why;
        std::function<void(std::function<void(size_t)>)> run;
    };
    // Each form is refused with the same text, and no index runs before the refusal.
    const std::vector<Case> cases = {
        {"void", [](auto f) { global_parallel_for_index_void(0, 100, f); }},
        {"values", [](auto f) { global_parallel_for_index(0, 100, [&](size_t i) { f(i); return i; }); }},
        {"single index per task", [](auto f) { global_parallel_for_index_void_single(0, 1, f); }},
    };
    for (const auto& c : cases) {
        bool called = false;
        try {
            c.run([&](size_t) { called = true; });
            ADD_FAILURE() << c.why << ": no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), kStoppedText) << c.why;
        }
        EXPECT_FALSE(called) << c.why;
    }
}

TEST(ParallelForTest, EveryIndexRunsOnceAndValuesComeInIndexOrder) {
    GlobalPool pool(4);
    constexpr size_t n = 1003;
    // Atomic counters, because workers increment them at the same time.
    std::vector<std::atomic<int>> hits(n);
    global_parallel_for_index_void(0, n, [&](size_t i) { ++hits[i]; });
    // Indices 0 to 49 run a second time, one task each, so the check below expects 2 for them and
    // 1 for the rest.
    global_parallel_for_index_void_single(0, 50, [&](size_t i) { ++hits[i]; });
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(hits[i], i < 50 ? 2 : 1) << i;
    }

    std::vector<size_t> expected(n - 3);
    std::iota(expected.begin(), expected.end(), 3);
    // 1000 values, 3 to 1002, returned in index order whatever order the workers finish in.
    EXPECT_EQ(global_parallel_for_index(3, n, [](size_t i) { return i; }), expected);

    // Below the threshold the pool is not touched even though it exists.
    const auto caller = std::this_thread::get_id();
    bool inline_only = true;
    // A threshold of 5000 is above the 100 indices, so the whole loop runs on the caller even
    // though a pool exists.
    global_parallel_for_index_void(0, 100, [&](size_t) { inline_only &= std::this_thread::get_id() == caller; },
                                   5000);
    EXPECT_TRUE(inline_only);
}

TEST(ParallelForTest, ATaskExceptionReachesTheCallerAfterEveryTaskFinished) {
    GlobalPool pool(4);  // 10 indices: [0,2) [2,4) [4,6) [6,8) [8,9) [9,10)
    std::atomic<int> finished{0};
    std::atomic<bool> ran5{false};
    auto body = [&](size_t i) {
        // Index 4 opens the third range [4,6), so its throw should stop index 5 from running.
        if (i == 4) {
            throw std::runtime_error("third range");
        }
        // The fifth range [8,9) also fails, but only the third range's exception may reach the
        // caller.
        if (i == 8) {
            throw std::runtime_error("fifth range");  // a later failure: dropped
        }
        if (i == 5) {
            ran5 = true;
        }
        // The last range finishes late, so a caller that rethrew at the first failure would see
        // fewer than 7 finished.
        if (i == 9) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ++finished;
    };
    try {
        global_parallel_for_index_void(0, 10, body);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "third range");
        // 7 is indices 0, 1, 2, 3, 6, 7 and 9: every index that neither throws nor follows a throw
        // in its range.
        EXPECT_EQ(finished, 7) << "the caller saw the failure before every task had finished";
    }
    EXPECT_FALSE(ran5) << "a range goes on after its first failing index";

    // The same expectations are run again for the value-returning form.
    finished = 0;
    try {
        global_parallel_for_index(0, 10, [&](size_t i) { body(i); return i; });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "third range");
        EXPECT_EQ(finished, 7);
    }
}

TEST(ParallelForTest, NestedLoopsDoNotDeadlock) {
    // With one worker the inner loop is started from the only worker, so it must not wait on a
    // pool with no free thread.
    for (size_t workers : {1, 2, 4}) {
        GlobalPool pool(workers);
        std::vector<size_t> sums(16, 0);
        global_parallel_for_index_void(0, sums.size(), [&](size_t outer) {
            auto values = global_parallel_for_index(0, 100, [outer](size_t inner) { return outer * inner; });
            sums[outer] = std::accumulate(values.begin(), values.end(), size_t{0});
        });
        for (size_t outer = 0; outer < sums.size(); ++outer) {
            // The inner values sum to outer times 0 + 1 + ... + 99 = outer * 4950.
            EXPECT_EQ(sums[outer], outer * 4950) << workers << " workers, outer " << outer;
        }
    }
}

TEST(ParallelForTest, AWaitingWorkerRunsItsOwnQueuedTasksNewestFirst) {
    GlobalPool pool(1);
    // The outer task runs on the single worker, so the inner tasks go to that worker's own queue.
    auto order = (*pool).submit([&pool] {
        std::vector<int> ran;
        std::vector<std::future<void>> futures;
        for (int k = 0; k < 3; ++k) {
            // Only the busy worker's wait can run these tasks, so pushes to ran come from one
            // thread in turn.
            futures.push_back((*pool).submit([&ran, k] { ran.push_back(k); }));
        }
        wait_for_all_non_blocking(&*pool, futures);
        return ran;
    });
    // The waiting worker took its own queue from the newest end: 2, then 1, then 0.
    EXPECT_EQ(order.get(), (std::vector<int>{2, 1, 0}));
}

TEST(ParallelForTest, WaitingForAFutureWithoutStateThrows) {
    GlobalPool pool(1);
    // A default-built future has no shared state, and waiting on it raises no_state.
    std::vector<std::future<void>> futures(1);
    try {
        wait_for_all_non_blocking(&*pool, futures);
        ADD_FAILURE() << "no exception";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::no_state);
    }
}

// The pool stops while the caller waits: the ranges still queued would never
// run, so the caller runs them itself and every index still runs exactly once.
TEST(ParallelForTest, StopWhileTheCallerWaitsCompletesTheLoop) {
    GlobalPool pool(1);
    std::vector<std::atomic<int>> hits(6);
    std::atomic<int> started{0};
    // Stops the pool only once two body calls are spinning: one on the worker and one on the
    // caller helping.
    std::thread stopper([&] {
        while (started < 2) {  // the worker and the helping caller are both busy
            std::this_thread::yield();
        }
        (*pool).stop();
    });
    EXPECT_NO_THROW(global_parallel_for_index_void_single(0, hits.size(), [&](size_t i) {
        ++hits[i];
        // Only the first two calls spin until the pool is done; the other four return at once, so
        // the caller can finish the queued ranges after the stop.
        if (++started <= 2) {
            while (!(*pool).done()) {
                std::this_thread::yield();
            }
        }
    }));
    stopper.join();
    for (size_t i = 0; i < hits.size(); ++i) {
        // Each index ran exactly once: none was dropped with the stopped queue and none ran twice.
        EXPECT_EQ(hits[i], 1) << i;
    }
}

// The same on a worker that waits for tasks of its own nested loop: without
// the caller taking them back, the worker waits for ever and stop() with it.
TEST(ParallelForTest, StopWhileAWorkerWaitsForItsNestedLoopCompletesTheLoop) {
    GlobalPool pool(1);
    std::vector<std::atomic<int>> hits(4);
    std::atomic<bool> started{false};
    auto outer = (*pool).submit([&] {
        global_parallel_for_index_void_single(0, hits.size(), [&](size_t i) {
            ++hits[i];
            // Set from inside the nested loop, so the stop below comes only after the worker is in
            // it.
            started = true;
            while (!(*pool).done()) {
                std::this_thread::yield();
            }
        });
    });
    while (!started) {
        std::this_thread::yield();
    }
    (*pool).stop();
    // The outer task ends normally: its remaining indices ran despite the stop.
    EXPECT_NO_THROW(outer.get());
    for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i], 1) << i;
    }
}

TEST(HtrTest, FormatsTheTranslatedMessageAtRunTime) {
    EXPECT_EQ(htr("plain"), "plain");
    // Doubled braces format as single literal braces.
    EXPECT_EQ(htr("a {{b}}"), "a {b}");
    EXPECT_EQ(htr("x {} y {}", 1, "z"), "x 1 y z");
    // "{}" with no argument is found only at run time, as fmt::format_error.
    EXPECT_THROW(htr("{}"), fmt::format_error);
}

}  // namespace
}  // namespace zel
