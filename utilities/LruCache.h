#pragma once
// A bounded map from keys to shared values for many concurrent readers and writers.
//
// Reads only mark their entry as accessed under the shared lock; the next insert promotes at most
// one marked entry to the recent end. So a read-heavy cache never serialises its readers on the
// recency list, at the price of an approximate LRU order. Eviction runs in batches: the cache may
// grow to max_size + elasticity entries, and the insert that goes past that trims it back to
// max_size at once.

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace zel {

template <typename Key, typename Value, typename Mutex = std::shared_mutex>
class LruCache {
public:
    /// max_size 0 makes the cache unbounded.
    LruCache(size_t max_size, size_t elasticity) : m_max_size(max_size), m_elasticity(elasticity) {}

    ~LruCache() { clear(); }

    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    /// On a hit copies the value into `value` and returns true; on a miss leaves `value` alone.
    bool tryGet(const Key& key, Value& value) {
        std::shared_lock<Mutex> lock(m_mutex);
        auto iter = m_map.find(key);
        if (iter == m_map.end()) {
            return false;
        }
        // Release pairs with the acquire load of the next writer's promotion walk; the exclusive
        // lock already orders them, the explicit order documents the hand-over.
        iter->second.second.second.store(true, std::memory_order_release);
        value = iter->second.second.first;
        return true;
    }

    void insert(const Key& key, const Value& value) {
        std::unique_lock<Mutex> lock(m_mutex);
        promoteOneAccessed();

        auto iter = m_map.find(key);
        if (iter != m_map.end()) {
            iter->second.second.first = value;
            iter->second.second.second.store(false, std::memory_order_relaxed);
            m_keys.splice(m_keys.begin(), m_keys, iter->second.first);
            return;
        }

        m_keys.push_front(key);
        // The accessed flag is atomic and cannot be moved, so each layer is built in place.
        m_map.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(std::piecewise_construct, std::forward_as_tuple(m_keys.begin()),
                                            std::forward_as_tuple(value, false)));

        if (m_max_size != 0 && m_map.size() > m_max_size + m_elasticity) {
            while (m_map.size() > m_max_size) {
                m_map.erase(m_keys.back());
                m_keys.pop_back();
            }
        }
    }

    void clear() {
        std::unique_lock<Mutex> lock(m_mutex);
        m_map.clear();
        m_keys.clear();
    }

private:
    using KeyList = std::list<Key>;
    using Entry = std::pair<typename KeyList::iterator, std::pair<Value, std::atomic<bool>>>;

    // Called under the exclusive lock: moves the accessed entry nearest the back to the front.
    void promoteOneAccessed() {
        for (auto pos = m_keys.rbegin(); pos != m_keys.rend(); ++pos) {
            auto& entry = m_map.find(*pos)->second;
            if (entry.second.second.load(std::memory_order_acquire)) {
                entry.second.second.store(false, std::memory_order_relaxed);
                m_keys.splice(m_keys.begin(), m_keys, entry.first);
                return;
            }
        }
    }

    size_t m_max_size;
    size_t m_elasticity;
    KeyList m_keys;
    std::unordered_map<Key, Entry> m_map;
    Mutex m_mutex;
};

}  // namespace zel
