#pragma once
// A pool of resources built from one parameter set (ClickHouse connections, for one), lent
// out as shared pointers that come back to the pool when their last owner lets go.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/core.h>

#include "zelmar/Exception.h"
#include "zelmar/Parameter.h"

namespace zel {

class GetResourceTimeoutException : public exception {
public:
    explicit GetResourceTimeoutException(const std::string& msg)
        : exception(fmt::format("GetResourceTimeoutException {}", msg)) {}
};

class CreateResourceException : public exception {
public:
    explicit CreateResourceException(const std::string& msg)
        : exception(fmt::format("CreateResourceException {}", msg)) {}
};

/// ResourceType must be constructible from a zel::Parameter.
template <typename ResourceType>
class ResourcePool {
public:
    /// The deleter of a lent resource: puts it back into its pool, or deletes it when the
    /// pool keeps enough idle ones or is gone.
    class ResourceCloser {
    public:
        explicit ResourceCloser(ResourcePool* pool) : m_pool(pool) {}

        void operator()(ResourceType* resource) {
            if (!resource) {
                return;
            }
            if (!m_pool) {
                delete resource;
                return;
            }
            std::lock_guard<std::mutex> lock(m_pool->m_mutex);
            if (m_pool->m_idleList.size() < m_pool->m_maxIdleSize) {
                m_pool->m_idleList.push_back(resource);
            } else {
                delete resource;
                m_pool->m_count--;
            }
            // Wake the waiters in both cases: a deleted resource makes room for a new one,
            // and with no idle room at all nothing else would ever wake them.
            m_pool->m_cond.notify_all();
            m_pool->m_closerSet.erase(this);
        }

    private:
        friend class ResourcePool;
        ResourcePool* m_pool;
    };

    using ResourcePtr = std::shared_ptr<ResourceType>;

    /// maxPoolSize: the most live resources (lent plus idle), 0 for no limit; maxIdleSize:
    /// the most idle resources kept for reuse.
    ResourcePool(const Parameter& param, size_t maxPoolSize, size_t maxIdleSize)
        : m_maxPoolSize(maxPoolSize), m_maxIdleSize(maxIdleSize), m_count(0), m_param(param) {}

    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    /// Resources still lent are deleted by their closers when released.
    virtual ~ResourcePool() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ResourceCloser* closer : m_closerSet) {
            closer->m_pool = nullptr;
        }
        while (!m_idleList.empty()) {
            delete m_idleList.front();
            m_idleList.pop_front();
        }
    }

    /// An idle resource, else a new one while the pool is below its maximum, else the next
    /// one released. timeoutMs 0 waits without limit. Throws CreateResourceException when a
    /// resource cannot be built and GetResourceTimeoutException when the time-out passes.
    ResourcePtr getWaitFor(size_t timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (!m_idleList.empty()) {
                ResourceType* resource = m_idleList.front();
                m_idleList.pop_front();
                return lend(resource);
            }
            if (m_maxPoolSize == 0 || m_count < m_maxPoolSize) {
                // Built under the lock: other borrowers and releases wait for the attempt.
                ResourceType* resource = nullptr;
                try {
                    resource = new ResourceType(m_param);
                } catch (const std::exception& e) {
                    ZEL_THROW_EXCEPTION(CreateResourceException, "Failed create a new Resource! {}", e.what());
                } catch (...) {
                    ZEL_THROW_EXCEPTION(CreateResourceException, "Failed create a new Resource! Unknown error!");
                }
                m_count++;
                return lend(resource);
            }
            // At the maximum with nothing idle: a release either puts one on the idle list
            // or deletes one and so makes room; the loop rechecks both.
            if (timeoutMs == 0) {
                m_cond.wait(lock);
            } else if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout &&
                       m_idleList.empty() && m_count >= m_maxPoolSize) {
                ZEL_THROW_EXCEPTION(GetResourceTimeoutException, "Failed get resource!");
            }
        }
    }

private:
    // Under m_mutex. The closer is bound to the pool only once nothing can fail any more:
    // an unbound closer deletes the resource without taking m_mutex, which is held here.
    ResourcePtr lend(ResourceType* resource) {
        try {
            ResourcePtr ptr(resource, ResourceCloser(nullptr));
            ResourceCloser* closer = std::get_deleter<ResourceCloser>(ptr);
            m_closerSet.insert(closer);
            closer->m_pool = this;
            return ptr;
        } catch (...) {
            m_count--;  // the resource is gone
            throw;
        }
    }

    size_t m_maxPoolSize;
    size_t m_maxIdleSize;
    size_t m_count;
    Parameter m_param;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<ResourceType*> m_idleList;
    std::unordered_set<ResourceCloser*> m_closerSet;
};

}  // namespace zel
