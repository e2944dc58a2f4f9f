#pragma once
// A pool of driver connections, each a clone of one prototype driver. Handed-out connections
// come back to the pool when their last shared pointer is released.
//
// Header-only: plug-ins compile it in. The pool's state lives in a shared block that every
// handed-out pointer's deleter watches through a weak pointer, so a connection released after
// its pool is gone is simply deleted.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "zelmar/Log.h"
#include "zelmar/driver/KDataDriver.h"
#include "zelmar/driver/KDataDriverConnect.h"

namespace zel {

template <class ConnectType>
class DriverConnectPool {
public:
    using ConnectPtr = std::shared_ptr<ConnectType>;

    /// maxConnect 0 means no limit on live connections; at most maxIdle idle ones are kept.
    explicit DriverConnectPool(const std::shared_ptr<KDataDriver>& prototype, size_t maxConnect = 0,
                               size_t maxIdle = 100)
        : m_state(std::make_shared<State>(prototype, maxConnect, maxIdle)) {}

    DriverConnectPool(const DriverConnectPool&) = delete;
    DriverConnectPool& operator=(const DriverConnectPool&) = delete;

    /// An idle connection, or a new one while the limit allows; at the limit the caller waits,
    /// without a time limit, until a connection comes back or one is deleted. Null when the
    /// prototype gives no clone.
    ConnectPtr getConnect() {
        State& s = *m_state;
        std::unique_lock lock(s.m_mutex);
        s.m_cond.wait(lock, [&s] {
            return !s.m_idle.empty() || s.m_maxConnect == 0 || s.m_count < s.m_maxConnect;
        });
        if (!s.m_idle.empty()) {
            ConnectType* connect = s.m_idle.front();
            s.m_idle.pop_front();
            lock.unlock();
            return ConnectPtr(connect, Closer{m_state});
        }
        ++s.m_count;
        lock.unlock();

        // A clone opens its own connection, which may take long: done outside the lock, and
        // the slot is given back if it fails.
        ConnectType* connect = nullptr;
        try {
            auto driver = s.m_prototype ? s.m_prototype->clone() : nullptr;
            if (driver) {
                connect = new ConnectType(std::move(driver));
            }
        } catch (...) {
            s.dropCount();
            throw;
        }
        if (!connect) {
            s.dropCount();
            return nullptr;
        }
        return ConnectPtr(connect, Closer{m_state});
    }

    /// Takes a connection back: kept idle while fewer than maxIdle are idle, deleted otherwise.
    /// A null pointer only lowers the count of live connections.
    void returnDriver(ConnectType* connect) {
        m_state->returnDriver(connect);
    }

    size_t count() const {
        std::lock_guard lock(m_state->m_mutex);
        return m_state->m_count;
    }
    size_t idleCount() const {
        std::lock_guard lock(m_state->m_mutex);
        return m_state->m_idle.size();
    }
    size_t maxConnect() const noexcept {
        return m_state->m_maxConnect;
    }
    size_t maxIdle() const noexcept {
        return m_state->m_maxIdle;
    }
    const std::shared_ptr<KDataDriver>& getPrototype() const noexcept {
        return m_state->m_prototype;
    }

private:
    struct State {
        State(const std::shared_ptr<KDataDriver>& prototype, size_t maxConnect, size_t maxIdle)
            : m_maxConnect(maxConnect), m_maxIdle(maxIdle), m_prototype(prototype) {}

        ~State() {
            for (ConnectType* connect : m_idle) {
                delete connect;
            }
        }

        // Every drop of m_count wakes the waiters: a caller blocked at the limit must see the
        // free slot even when the returned connection was deleted because the idle queue was
        // full (always so with maxIdle 0), not only when one is queued.
        void dropCount() {
            {
                std::lock_guard lock(m_mutex);
                if (m_count > 0) {
                    --m_count;
                }
            }
            m_cond.notify_all();
        }

        void returnDriver(ConnectType* connect) {
            if (!connect) {
                ZEL_WARN("Trying to return an empty pointer!");
                dropCount();
                return;
            }
            {
                std::lock_guard lock(m_mutex);
                if (m_idle.size() < m_maxIdle) {
                    m_idle.push_back(connect);
                    connect = nullptr;
                }
            }
            if (connect) {
                delete connect;
                dropCount();
            } else {
                m_cond.notify_all();
            }
        }

        const size_t m_maxConnect;
        const size_t m_maxIdle;
        size_t m_count = 0;
        const std::shared_ptr<KDataDriver> m_prototype;
        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::deque<ConnectType*> m_idle;
    };

    struct Closer {
        std::weak_ptr<State> m_pool;
        void operator()(ConnectType* connect) const {
            if (auto pool = m_pool.lock()) {
                pool->returnDriver(connect);
            } else {
                delete connect;
            }
        }
    };

    std::shared_ptr<State> m_state;
};

using KDataDriverConnectPool = DriverConnectPool<KDataDriverConnect>;

}  // namespace zel
