// The host stand-in's work-stealing pool: wrapper, queues, workers and stopping.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utilities/thread/algorithm.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

namespace zel {
namespace {

const char* const kStoppedText = "You can't submit a task to the stopped GlobalStealThreadPool!!";

// Busy-waits with yield until another thread sets the flag.
void spinUntil(const std::atomic<bool>& flag) {
    while (!flag) {
        std::this_thread::yield();
    }
}

// Keeps a task running until the pool reports done, so a worker stays busy until stop.
void spinUntilDone(const GlobalStealThreadPool& pool) {
    while (!pool.done()) {
        std::this_thread::yield();
    }
}

// Returns the future_error code that get() raises; if get() returns normally it records a failure
// and returns a default code.
std::future_errc futureErrorCode(std::future<void>& future) {
    try {
        future.get();
    } catch (const std::future_error& e) {
        return static_cast<std::future_errc>(e.code().value());
    }
    ADD_FAILURE() << "no std::future_error";
    return std::future_errc{};
}

TEST(FuncWrapperTest, MoveEmptiesTheSourceAndAnUnrunTaskBreaksItsPromise) {
    // A default wrapper is the null task, which the queue tests below use as a stop marker.
    FuncWrapper marker;
    EXPECT_TRUE(marker.isNullTask());

    std::packaged_task<int()> task([] { return 7; });
    std::future<int> result = task.get_future();
    FuncWrapper wrapper(std::move(task));
    FuncWrapper moved(std::move(wrapper));
    // Moving leaves the source a null task, so running the task through the old wrapper is not
    // possible.
    EXPECT_TRUE(wrapper.isNullTask());
    ASSERT_FALSE(moved.isNullTask());
    moved();
    EXPECT_EQ(result.get(), 7);

    // Stop clears queues by destroying tasks: their waiters must get an error, not hang.
    std::packaged_task<void()> never([] {});
    std::future<void> abandoned = never.get_future();
    { FuncWrapper dropped(std::move(never)); }
    EXPECT_EQ(futureErrorCode(abandoned), std::future_errc::broken_promise);

    // A task without shared state reports it itself.
    FuncWrapper stateless(std::packaged_task<void()>{});
    try {
        stateless();
        ADD_FAILURE() << "no std::future_error";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::no_state);
    }
}

TEST(WorkStealQueueTest, OwnerTakesTheNewestThievesTheOldestButNeverAStopMarker) {
    std::vector<int> ran;
    auto task = [&ran](int id) { return FuncWrapper(std::packaged_task<void()>([&ran, id] { ran.push_back(id); })); };
    WorkStealQueue queue;
    // After these three pushes the front holds 3 and the back holds 1.
    queue.push_front(task(1));
    queue.push_front(task(2));
    queue.push_front(task(3));
    EXPECT_EQ(queue.size(), 3u);

    FuncWrapper out;
    // The owner pops from the front, getting the newest, 3.
    ASSERT_TRUE(queue.try_pop(out));
    out();
    // A thief steals from the back, getting the oldest, 1.
    ASSERT_TRUE(queue.try_steal(out));
    out();
    EXPECT_EQ(ran, (std::vector<int>{3, 1}));

    queue.push_back(FuncWrapper());  // marker behind task 2
    ASSERT_TRUE(queue.try_pop(out));
    out();
    // With the marker at the back the steal fails instead of handing the marker to another thread.
    EXPECT_FALSE(queue.try_steal(out)) << "a thief took the owner's stop marker";
    ASSERT_TRUE(queue.try_pop(out));
    // The owner's second pop yields the marker itself.
    EXPECT_TRUE(out.isNullTask());
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(ran, (std::vector<int>{3, 1, 2}));
}

TEST(GlobalStealThreadPoolTest, WorkersGetTheirPerThreadValuesOtherThreadsTheDefaults) {
    GlobalStealThreadPool pool(3);
    ASSERT_EQ(pool.worker_num(), 3u);
    // The test thread is not a worker, so it sees -1, a default id, no local queue and no stop
    // request.
    EXPECT_EQ(GlobalStealThreadPool::thread_index(), -1);
    EXPECT_EQ(GlobalStealThreadPool::thread_id(), std::thread::id());
    EXPECT_EQ(GlobalStealThreadPool::local_work_queue(), nullptr);
    EXPECT_FALSE(GlobalStealThreadPool::thread_need_stop());

    // One blocking task per worker, so that each worker reports itself once.
    std::atomic<int> arrived{0};
    std::atomic<bool> release{false};
    struct Seen {
        int index;
        bool own_queue;
        bool own_id;
    };
    std::vector<std::future<Seen>> futures;
    for (int k = 0; k < 3; ++k) {
        // Each task blocks until all three have arrived, so no worker can take a second task and
        // each worker reports once.
        futures.push_back(pool.submit([&pool, &arrived, &release] {
            ++arrived;
            spinUntil(release);
            const int index = GlobalStealThreadPool::thread_index();
            // A worker's local queue is its entry in m_queues at its own index.
            return Seen{index, GlobalStealThreadPool::local_work_queue() == pool.m_queues.at(index).get(),
                        GlobalStealThreadPool::thread_id() == std::this_thread::get_id()};
        }));
    }
    while (arrived < 3) {
        std::this_thread::yield();
    }
    release = true;
    std::set<int> indices;
    for (auto& f : futures) {
        Seen seen = f.get();
        indices.insert(seen.index);
        EXPECT_TRUE(seen.own_queue);
        EXPECT_TRUE(seen.own_id);
    }
    EXPECT_EQ(indices, (std::set<int>{0, 1, 2}));
}

TEST(GlobalStealThreadPoolTest, ZeroWorkersMeansTheHardwareThreadsAndNeverNone) {
    GlobalStealThreadPool pool(0);
    // hardware_concurrency may return 0, so the count is raised to at least one worker.
    EXPECT_EQ(pool.worker_num(), std::max<size_t>(std::thread::hardware_concurrency(), 1));
    EXPECT_EQ(pool.m_queues.size(), pool.worker_num());
    EXPECT_EQ(pool.submit([] { return 5; }).get(), 5);
}

TEST(GlobalStealThreadPoolTest, AWorkerThatTakesAStopMarkerStopsAndRefusesWork) {
    GlobalStealThreadPool pool(1);
    auto outcome = pool.submit([&pool] {
        // The marker goes into the worker's own queue, so this worker is the one that takes it.
        GlobalStealThreadPool::local_work_queue()->push_back(FuncWrapper());
        const bool ran = pool.run_available_task_once();
        const bool stopped = GlobalStealThreadPool::thread_need_stop();
        std::string refusal;
        try {
            pool.submit([] {});
        } catch (const std::logic_error& e) {
            refusal = e.what();
        }
        // Once stopped, the worker is refused new work with the stopped text and runs nothing
        // more.
        return std::make_tuple(ran, stopped, refusal, pool.run_available_task_once());
    });
    auto [ran, stopped, refusal, ran_after] = outcome.get();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(refusal, kStoppedText);
    EXPECT_FALSE(ran_after);
}

TEST(GlobalStealThreadPoolTest, ANonWorkerConsumesAMasterQueueMarkerWithoutStopping) {
    GlobalStealThreadPool pool(1);
    std::atomic<bool> busy{false};
    std::atomic<bool> release{false};
    // Keeps the single worker busy so the test thread, not the worker, takes the marker from the
    // master queue.
    auto blocker = pool.submit([&] {
        busy = true;
        spinUntil(release);
    });
    spinUntil(busy);
    pool.m_master_work_queue.push(FuncWrapper());
    EXPECT_FALSE(pool.run_available_task_once());
    EXPECT_FALSE(GlobalStealThreadPool::thread_need_stop());
    EXPECT_TRUE(pool.m_master_work_queue.empty());
    release = true;
    blocker.get();
    // The worker still runs new work: taking the marker stopped neither the test thread nor the
    // worker.
    EXPECT_EQ(pool.submit([] { return 1; }).get(), 1) << "the worker stopped on a marker a non-worker took";
}

TEST(GlobalStealThreadPoolTest, StopRefusesWorkAndBreaksThePromisesOfQueuedTasks) {
    GlobalStealThreadPool pool(1);
    std::atomic<bool> busy{false};
    auto running = pool.submit([&] {
        busy = true;
        spinUntilDone(pool);
    });
    spinUntil(busy);
    // The single worker is held by the running task, so this one is still queued when the pool
    // stops.
    auto queued = pool.submit([] {});  // the only worker is busy: stays queued
    pool.stop();
    // The running task ends once done() turns true after the stop.
    running.get();  // a running task finishes
    // The queued task was destroyed without running, so its future holds broken_promise.
    EXPECT_EQ(futureErrorCode(queued), std::future_errc::broken_promise);
    EXPECT_FALSE(pool.run_available_task_once());
    try {
        pool.submit([] {});
        ADD_FAILURE() << "a stopped pool took work";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), kStoppedText);
    }
    // A second stop returns without error.
    pool.stop();  // idempotent
}

TEST(GlobalStealThreadPoolTest, JoinRunsEveryQueuedTaskFirst) {
    GlobalStealThreadPool pool(2);
    std::atomic<int> ran{0};
    std::vector<std::future<void>> futures;
    for (int k = 0; k < 200; ++k) {
        futures.push_back(pool.submit([&ran] { ++ran; }));
    }
    // join runs all 200 queued tasks before it returns, unlike stop.
    pool.join();
    EXPECT_EQ(ran, 200);
    EXPECT_TRUE(pool.done());
    EXPECT_THROW(pool.submit([] {}), std::logic_error);
}

// A worker's task waits for tasks it queued in its own queue when the pool
// stops: no worker will take them, so the stop must not leave it waiting for
// ever (and the stop itself, which joins that worker, must return).
TEST(GlobalStealThreadPoolTest, StopWhileAWorkerWaitsForItsOwnQueuedTasksReturns) {
    GlobalStealThreadPool pool(1);
    std::atomic<bool> started{false};
    auto outer = pool.submit([&] {
        std::vector<std::future<void>> inner;
        for (int k = 0; k < 3; ++k) {
            // The tasks go to the worker's own queue; the first one run spins until the pool is
            // done.
            inner.push_back(pool.submit([&] {
                started = true;
                spinUntilDone(pool);
            }));
        }
        wait_for_all_non_blocking(&pool, inner);
        for (auto& f : inner) {
            f.get();
        }
    });
    spinUntil(started);
    // This stop must return even though the only worker is waiting inside
    // wait_for_all_non_blocking.
    pool.stop();
    // The outer task's future ends with broken_promise rather than a value.
    EXPECT_EQ(futureErrorCode(outer), std::future_errc::broken_promise);
}

}  // namespace
}  // namespace zel
