#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "zelmar/thread/FuncWrapper.h"
#include "zelmar/thread/ThreadSafeQueue.h"
#include "zelmar/thread/WorkStealQueue.h"

namespace zel {

/// The host's global work-stealing pool. The plug-ins' thread helpers
/// (utilities/thread/algorithm.h) read and change the public members below
/// directly, so their order and types are part of the host's interface.
///
/// Use one pool per process: the per-thread values are per thread, not per pool.
class GlobalStealThreadPool {
public:
    /// n = 0 means std::thread::hardware_concurrency(), and always at least one
    /// worker. Returns once every worker has set its per-thread values.
    explicit GlobalStealThreadPool(size_t n = 0);
    ~GlobalStealThreadPool();

    GlobalStealThreadPool(const GlobalStealThreadPool&) = delete;
    GlobalStealThreadPool& operator=(const GlobalStealThreadPool&) = delete;

    size_t worker_num() const { return m_worker_num; }
    bool done() const { return m_done; }

    /// Immediate stop: sets the done flag, lets every worker finish the task it
    /// is running and destroys the tasks still queued (their futures report a
    /// broken promise). Idempotent.
    void stop();

    /// Graceful stop: waits for the master queue to empty, lets every worker run
    /// its local tasks up to a stop marker, then stops as stop() does.
    void join();

    /// Per-thread values, one instance per thread for the whole process.
    static int& thread_index();
    static std::thread::id& thread_id();
    static bool& thread_need_stop();
    static WorkStealQueue*& local_work_queue();

    template <typename F>
    auto submit(F f) -> std::future<std::invoke_result_t<F>> {
        if (thread_need_stop() || m_done) {
            throw std::logic_error("You can't submit a task to the stopped GlobalStealThreadPool!!");
        }
        using result_type = std::invoke_result_t<F>;
        std::packaged_task<result_type()> task(std::move(f));
        std::future<result_type> res(task.get_future());
        WorkStealQueue* local = local_work_queue();
        if (local && thread_id() == std::this_thread::get_id()) {
            local->push_front(FuncWrapper(std::move(task)));
        } else {
            m_master_work_queue.push(FuncWrapper(std::move(task)));
            m_cv.notify_one();
        }
        return res;
    }

    /// Runs one queued task on the calling thread: own queue first, then steals
    /// from the other workers, then the master queue. False when nothing ran.
    bool run_available_task_once() {
        if (m_done || thread_need_stop()) {
            return false;
        }
        FuncWrapper task;
        WorkStealQueue* local = local_work_queue();
        if (local) {
            bool found = local->try_pop(task);
            if (!found) {
                const size_t index = static_cast<size_t>(thread_index());
                for (size_t k = 1; k < m_worker_num; ++k) {
                    if (m_queues[(index + k) % m_worker_num]->try_steal(task)) {
                        found = true;
                        break;
                    }
                }
            }
            if (!found && !m_master_work_queue.try_pop(task)) {
                return false;
            }
            if (task.isNullTask()) {
                thread_need_stop() = true;
                return false;
            }
        } else {
            if (!m_master_work_queue.try_pop(task)) {
                return false;
            }
            if (task.isNullTask()) {
                // Not a worker: the marker is consumed, nobody stops.
                return false;
            }
        }
        task();
        return true;
    }

    std::atomic<bool> m_done{false};
    size_t m_worker_num;
    std::condition_variable m_cv;
    std::mutex m_cv_mutex;          // workers wait with it; the helpers notify without it
    std::atomic<int> m_idle_num{0};  // read without a lock by the helpers
    ThreadSafeQueue<FuncWrapper> m_master_work_queue;
    std::vector<std::unique_ptr<WorkStealQueue>> m_queues;

private:
    void _workerLoop(size_t index);
    bool _anyTaskQueued() const;
    void _clearQueues();
    void _stopWorkers();

    std::vector<std::thread> m_threads;
    std::atomic<size_t> m_running_num{0};  // workers that have not left their loop
    std::latch m_ready;
    std::mutex m_stop_mutex;  // serialises stop() and join()
};

/// The host's pool; null while the host has none.
extern GlobalStealThreadPool* global_steal_thread_pool;

/// Creates the pool when none exists; a second call with a pool in place does nothing.
void init_global_steal_thread_pool(size_t n = 0);

/// Clears the pointer first, so that a late caller sees the null-pool assertion
/// rather than a dying object, then stops and deletes the pool.
void release_global_steal_thread_pool();

}  // namespace zel
