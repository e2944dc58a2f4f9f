#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "zelmar/thread/FuncWrapper.h"

namespace zel {

/// A worker's local queue. The owner works at the front, thieves take from the
/// back: a worker runs its own newest task first and thieves take the oldest.
class WorkStealQueue {
public:
    WorkStealQueue() = default;
    WorkStealQueue(const WorkStealQueue&) = delete;
    WorkStealQueue& operator=(const WorkStealQueue&) = delete;

    /// Owner side; wakes nobody.
    void push_front(FuncWrapper&& task) {
        std::unique_lock lock(m_mutex);
        m_queue.push_front(std::move(task));
    }

    /// Places stop markers behind the queued work.
    void push_back(FuncWrapper&& task) {
        std::unique_lock lock(m_mutex);
        m_queue.push_back(std::move(task));
    }

    /// Owner side: takes the front, a stop marker included.
    bool try_pop(FuncWrapper& out) {
        std::unique_lock lock(m_mutex);
        if (m_queue.empty()) {
            return false;
        }
        out = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    /// Thief side: takes the back, but never a stop marker, which belongs to
    /// the owner and must stay where it is.
    bool try_steal(FuncWrapper& out) {
        std::unique_lock lock(m_mutex);
        if (m_queue.empty() || m_queue.back().isNullTask()) {
            return false;
        }
        out = std::move(m_queue.back());
        m_queue.pop_back();
        return true;
    }

    size_t size() const {
        std::shared_lock lock(m_mutex);
        return m_queue.size();
    }

    bool empty() const {
        std::shared_lock lock(m_mutex);
        return m_queue.empty();
    }

    /// Destroys every queued task; their futures then report a broken promise.
    void clear() {
        std::deque<FuncWrapper> dropped;
        {
            std::unique_lock lock(m_mutex);
            dropped.swap(m_queue);
        }
        // The tasks die outside the lock: their captures may run arbitrary destructors.
    }

private:
    std::deque<FuncWrapper> m_queue;
    mutable std::shared_mutex m_mutex;
};

}  // namespace zel
