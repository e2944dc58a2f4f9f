#include "zelmar/thread/GlobalStealThreadPool.h"

#include <algorithm>
#include <chrono>

namespace zel {

GlobalStealThreadPool* global_steal_thread_pool = nullptr;

namespace {

size_t workerCount(size_t n) {
    if (n == 0) {
        n = std::thread::hardware_concurrency();
    }
    // Never 0: callers split work by the worker count.
    return std::max<size_t>(n, 1);
}

}  // namespace

// Defined here rather than inline in the header: a module built with hidden
// inline symbols would otherwise get its own copy of each value per thread,
// and a plug-in's helpers would not see what the host's workers set.
int& GlobalStealThreadPool::thread_index() {
    thread_local int index = -1;
    return index;
}

std::thread::id& GlobalStealThreadPool::thread_id() {
    thread_local std::thread::id id;
    return id;
}

bool& GlobalStealThreadPool::thread_need_stop() {
    thread_local bool need_stop = false;
    return need_stop;
}

WorkStealQueue*& GlobalStealThreadPool::local_work_queue() {
    thread_local WorkStealQueue* queue = nullptr;
    return queue;
}

GlobalStealThreadPool::GlobalStealThreadPool(size_t n)
    : m_worker_num(workerCount(n)), m_ready(static_cast<std::ptrdiff_t>(m_worker_num)) {
    m_queues.reserve(m_worker_num);
    for (size_t i = 0; i < m_worker_num; ++i) {
        m_queues.push_back(std::make_unique<WorkStealQueue>());
    }
    m_threads.reserve(m_worker_num);
    try {
        for (size_t i = 0; i < m_worker_num; ++i) {
            m_running_num.fetch_add(1);
            try {
                m_threads.emplace_back(&GlobalStealThreadPool::_workerLoop, this, i);
            } catch (...) {
                m_running_num.fetch_sub(1);
                throw;
            }
        }
    } catch (...) {
        _stopWorkers();
        throw;
    }
    m_ready.wait();
}

GlobalStealThreadPool::~GlobalStealThreadPool() {
    stop();
}

void GlobalStealThreadPool::_workerLoop(size_t index) {
    thread_index() = static_cast<int>(index);
    thread_id() = std::this_thread::get_id();
    local_work_queue() = m_queues[index].get();
    thread_need_stop() = false;
    m_ready.count_down();

    while (!m_done && !thread_need_stop()) {
        if (run_available_task_once()) {
            continue;
        }
        if (m_done || thread_need_stop()) {
            break;
        }
        // Timed: the helpers notify without m_cv_mutex, so a wake-up can slip in
        // between the predicate check and the wait; 10 ms bounds that loss.
        std::unique_lock lock(m_cv_mutex);
        ++m_idle_num;
        m_cv.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_done || _anyTaskQueued(); });
        --m_idle_num;
    }
    m_running_num.fetch_sub(1);
}

bool GlobalStealThreadPool::_anyTaskQueued() const {
    // Lock order: m_cv_mutex (held by the caller) before any queue lock.
    if (!m_master_work_queue.empty()) {
        return true;
    }
    for (const auto& queue : m_queues) {
        if (!queue->empty()) {
            return true;
        }
    }
    return false;
}

void GlobalStealThreadPool::_clearQueues() {
    m_master_work_queue.clear();
    for (auto& queue : m_queues) {
        queue->clear();
    }
}

void GlobalStealThreadPool::_stopWorkers() {
    for (const auto& queue : m_queues) {
        if (local_work_queue() == queue.get()) {
            throw std::logic_error("GlobalStealThreadPool can't be stopped from one of its own workers!");
        }
    }
    m_done = true;
    {
        // Taking the mutex orders the flag before any worker's next predicate check.
        std::lock_guard lock(m_cv_mutex);
    }
    m_cv.notify_all();
    // A task still running may wait for work it queued itself, which no worker
    // will take now; the worker would never finish and the join would hang.
    // Destroying the queued tasks gives each abandoned future a broken promise
    // instead. Repeat until every worker has left: a task that saw the pool
    // running just before the flag was set may still queue one more.
    while (m_running_num.load() > 0) {
        _clearQueues();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    _clearQueues();
}

void GlobalStealThreadPool::stop() {
    std::lock_guard guard(m_stop_mutex);
    _stopWorkers();
}

void GlobalStealThreadPool::join() {
    std::lock_guard guard(m_stop_mutex);
    if (!m_done) {
        while (!m_master_work_queue.empty() && m_running_num.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Markers go behind each worker's own tasks, not into the master queue:
        // a waiting non-worker could consume a master-queue marker without
        // stopping anyone, and this join would never return.
        for (auto& queue : m_queues) {
            queue->push_back(FuncWrapper());
        }
        {
            std::lock_guard lock(m_cv_mutex);
        }
        m_cv.notify_all();
        for (auto& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    _stopWorkers();
}

void init_global_steal_thread_pool(size_t n) {
    if (!global_steal_thread_pool) {
        global_steal_thread_pool = new GlobalStealThreadPool(n);
    }
}

void release_global_steal_thread_pool() {
    GlobalStealThreadPool* pool = global_steal_thread_pool;
    global_steal_thread_pool = nullptr;
    if (pool) {
        pool->stop();
        delete pool;
    }
}

}  // namespace zel
