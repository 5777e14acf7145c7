#pragma once
// The least-recently-used map behind the in-memory image caches, and the same map behind
// an arrival-ordered read-write lock for coroutines.
//
// Recency follows stores only: an entry becomes the most recent when it is inserted or
// written, never when it is read, so lookups from many tasks share the lock and leave the
// order alone. Nothing is held while a caller loads what it will store.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/concurrency/rw_lock.hpp"

namespace tavo::engine::cache {

template <typename K, typename V, typename Hash = std::hash<K>>
class LruMap {
  public:
    // A capacity of 0 counts as 1.
    explicit LruMap(std::size_t capacity) : m_capacity(std::max<std::size_t>(capacity, 1)) {}

    // The value under `key`, or null; the order is unchanged.
    [[nodiscard]] const V* find(const K& key) const {
        auto it = m_index.find(key);
        return it == m_index.end() ? nullptr : &it->second->second;
    }

    // The value under `key`, made the most recent. A new key starts from an empty value;
    // when the map is full, the least recent entry is removed first.
    V& promote_or_insert(const K& key) {
        if (auto it = m_index.find(key); it != m_index.end()) {
            m_order.splice(m_order.end(), m_order, it->second);
            return it->second->second;
        }
        if (m_index.size() >= m_capacity) {
            m_index.erase(m_order.front().first);
            m_order.pop_front();
        }
        m_order.emplace_back(key, V{});
        auto last = std::prev(m_order.end());
        m_index.emplace(key, last);
        return last->second;
    }

    // Removes every entry whose key satisfies `pred`; the others keep their order.
    template <typename Pred>
    std::size_t remove_keys_if(Pred pred) {
        std::vector<K> doomed;
        for (const auto& entry : m_order)
            if (pred(entry.first)) doomed.push_back(entry.first);
        for (const auto& key : doomed) {
            auto it = m_index.find(key);
            m_order.erase(it->second);
            m_index.erase(it);
        }
        return doomed.size();
    }

    // The keys, least recent first.
    [[nodiscard]] std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(m_order.size());
        for (const auto& entry : m_order) out.push_back(entry.first);
        return out;
    }

    [[nodiscard]] std::size_t size() const { return m_index.size(); }
    [[nodiscard]] std::size_t capacity() const { return m_capacity; }

  private:
    using Order = std::list<std::pair<K, V>>;  // least recent first
    std::size_t m_capacity;
    Order m_order;
    std::unordered_map<K, typename Order::iterator, Hash> m_index;
};

// An LruMap shared by coroutines: reads take the shared hold, writes the exclusive one,
// and waiters are served in arrival order.
template <typename K, typename V, typename Hash = std::hash<K>>
class AsyncLru {
  public:
    explicit AsyncLru(std::size_t capacity) : m_map(capacity) {}
    AsyncLru(const AsyncLru&) = delete;
    AsyncLru& operator=(const AsyncLru&) = delete;

    // `reader(const V*)` under the shared hold (null when the key is absent); its result is
    // returned. The order is unchanged.
    template <typename F>
    boost::asio::awaitable<std::invoke_result_t<F&, const V*>> read(K key, F reader) {
        auto reading = m_lock.read();
        auto guard = co_await std::move(reading);
        co_return reader(m_map.find(key));
    }

    // A copy of the value under `key`, or nothing; the order is unchanged.
    boost::asio::awaitable<std::optional<V>> lookup(K key) {
        auto copy = [](const V* value) -> std::optional<V> {
            if (value == nullptr) return std::nullopt;
            return *value;
        };
        auto reading = read(std::move(key), copy);
        co_return co_await std::move(reading);
    }

    // `write(V&)` on the value under `key` (an empty value for a new key) under the
    // exclusive hold; the key becomes the most recent, and a new key arriving at capacity
    // first removes the least recent one.
    template <typename F>
    boost::asio::awaitable<void> update(K key, F write) {
        auto writing = m_lock.write();
        auto guard = co_await std::move(writing);
        write(m_map.promote_or_insert(key));
    }

    // Stores `value` under `key`, replacing what was there, as the most recent entry.
    boost::asio::awaitable<void> store(K key, V value) {
        auto put = [&value](V& slot) { slot = std::move(value); };
        auto updating = update(std::move(key), put);
        co_await std::move(updating);
    }

    // Removes every entry whose key satisfies `pred`, under the exclusive hold.
    template <typename Pred>
    boost::asio::awaitable<std::size_t> remove_keys_if(Pred pred) {
        auto writing = m_lock.write();
        auto guard = co_await std::move(writing);
        co_return m_map.remove_keys_if(pred);
    }

    // The keys, least recent first.
    boost::asio::awaitable<std::vector<K>> keys() {
        auto reading = m_lock.read();
        auto guard = co_await std::move(reading);
        co_return m_map.keys();
    }

    [[nodiscard]] std::size_t capacity() const { return m_map.capacity(); }
    // The lock itself, so that tests can hold it and watch who waits.
    base::RwLock& lock() { return m_lock; }

  private:
    base::RwLock m_lock;
    LruMap<K, V, Hash> m_map;
};

}  // namespace tavo::engine::cache
