#pragma once
// The least-recently-used map behind the in-memory image caches, and the same map behind
// an arrival-ordered read-write lock for coroutines.
//
// Recency follows stores only: an entry becomes the most recent when it is inserted or
// written, never when it is read, so lookups from many tasks share the lock and leave the
// order alone. Nothing is held while a caller loads what it will store.
//
// A map bounds the number of its entries, and may bound their weight too (the bytes its
// values hold, as a measure given with the map says): the least recent entries leave until
// both bounds hold.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/concurrency/rw_lock.hpp"

namespace tavo::engine::cache {

// The measure of a map bounded by its entry count alone: every value weighs nothing.
struct Weightless {
    template <typename V>
    constexpr std::size_t operator()(const V& /*value*/) const {
        return 0;
    }
};

inline constexpr std::size_t kUnboundedWeight = SIZE_MAX;

template <typename K, typename V, typename Hash = std::hash<K>, typename Weigh = Weightless>
class LruMap {
  public:
    static constexpr bool kWeighed = !std::is_same_v<Weigh, Weightless>;

    // A capacity of 0 counts as 1. `budget` bounds the sum of the values' weights.
    explicit LruMap(std::size_t capacity, std::size_t budget = kUnboundedWeight)
        : m_capacity(std::max<std::size_t>(capacity, 1)), m_budget(budget) {}

    // The value under `key`, or null; the order is unchanged.
    [[nodiscard]] const V* find(const K& key) const {
        auto it = m_index.find(key);
        return it == m_index.end() ? nullptr : &it->second->value;
    }

    // The value under `key`, made the most recent. A new key starts from an empty value;
    // when the map is full, the least recent entry is removed first. Only for a map whose
    // values weigh nothing: a value written through the reference would escape the budget.
    V& promote_or_insert(const K& key)
        requires(!kWeighed)
    {
        return promote_or_insert_entry(key).value;
    }

    // Stores `value` under `key` as the most recent entry; then the least recent entries
    // leave until both the capacity and the budget hold, so the new one always stays. A
    // value that alone weighs more than the whole budget is not kept, and what the key held
    // leaves with it, so that the key never answers with an older value than the last one
    // stored: false then.
    bool store(const K& key, V value) {
        const std::size_t weight = Weigh{}(value);
        if (weight > m_budget) {
            remove_keys_if([&key](const K& k) { return k == key; });
            return false;
        }
        Entry& entry = promote_or_insert_entry(key);
        m_weight = m_weight - entry.weight + weight;
        entry.value = std::move(value);
        entry.weight = weight;
        while (m_weight > m_budget) remove_least_recent();
        return true;
    }

    // Removes every entry whose key satisfies `pred`; the others keep their order.
    template <typename Pred>
    std::size_t remove_keys_if(Pred pred) {
        std::vector<K> doomed;
        for (const auto& entry : m_order)
            if (pred(entry.key)) doomed.push_back(entry.key);
        for (const auto& key : doomed) {
            auto it = m_index.find(key);
            m_weight -= it->second->weight;
            m_order.erase(it->second);
            m_index.erase(it);
        }
        return doomed.size();
    }

    // The keys, least recent first.
    [[nodiscard]] std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(m_order.size());
        for (const auto& entry : m_order) out.push_back(entry.key);
        return out;
    }

    [[nodiscard]] std::size_t size() const { return m_index.size(); }
    [[nodiscard]] std::size_t capacity() const { return m_capacity; }
    [[nodiscard]] std::size_t budget() const { return m_budget; }

  private:
    struct Entry {
        K key;
        V value;
        std::size_t weight = 0;  // the value's, when it was stored
    };
    using Order = std::list<Entry>;  // least recent first

    Entry& promote_or_insert_entry(const K& key) {
        if (auto it = m_index.find(key); it != m_index.end()) {
            m_order.splice(m_order.end(), m_order, it->second);
            return *it->second;
        }
        if (m_index.size() >= m_capacity) remove_least_recent();
        m_order.push_back(Entry{key, V{}, 0});
        auto last = std::prev(m_order.end());
        m_index.emplace(key, last);
        return *last;
    }

    void remove_least_recent() {
        m_weight -= m_order.front().weight;
        m_index.erase(m_order.front().key);
        m_order.pop_front();
    }

    std::size_t m_capacity;
    std::size_t m_budget;
    std::size_t m_weight = 0;  // of every entry held
    Order m_order;
    std::unordered_map<K, typename Order::iterator, Hash> m_index;
};

// An LruMap shared by coroutines: reads take the shared hold, writes the exclusive one,
// and waiters are served in arrival order.
template <typename K, typename V, typename Hash = std::hash<K>, typename Weigh = Weightless>
class AsyncLru {
  public:
    explicit AsyncLru(std::size_t capacity, std::size_t budget = kUnboundedWeight)
        : m_map(capacity, budget) {}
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
    // Only for a map whose values weigh nothing.
    template <typename F>
    boost::asio::awaitable<void> update(K key, F write)
        requires(!LruMap<K, V, Hash, Weigh>::kWeighed)
    {
        auto writing = m_lock.write();
        auto guard = co_await std::move(writing);
        write(m_map.promote_or_insert(key));
    }

    // Stores `value` under `key`, replacing what was there, as the most recent entry, under
    // the exclusive hold; false when it weighs more than the whole budget and is not kept.
    boost::asio::awaitable<bool> store(K key, V value) {
        auto writing = m_lock.write();
        auto guard = co_await std::move(writing);
        co_return m_map.store(key, std::move(value));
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
    [[nodiscard]] std::size_t budget() const { return m_map.budget(); }
    // The lock itself, so that tests can hold it and watch who waits.
    base::RwLock& lock() { return m_lock; }

  private:
    base::RwLock m_lock;
    LruMap<K, V, Hash, Weigh> m_map;
};

}  // namespace tavo::engine::cache
