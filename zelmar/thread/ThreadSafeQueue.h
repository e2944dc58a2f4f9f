#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace zel {

/// A locked FIFO; the pool's master queue is a ThreadSafeQueue<FuncWrapper>.
template <typename T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    void push(T&& value) {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(value));
        m_cond.notify_one();
    }

    bool try_pop(T& out) {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty()) {
            return false;
        }
        out = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_queue.size();
    }

    bool empty() const {
        std::lock_guard lock(m_mutex);
        return m_queue.empty();
    }

    void clear() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_mutex);
            dropped.swap(m_queue);
        }
        // Elements die outside the lock: a task's captures may run arbitrary destructors.
    }

private:
    mutable std::mutex m_mutex;
    std::deque<T> m_queue;
    std::condition_variable m_cond;
};

}  // namespace zel
