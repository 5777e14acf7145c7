#pragma once
// Once-cells for coroutines, and a table of them by key.
//
// A OnceCell holds at most one value, set once and never changed. A task that finds it
// empty waits for the cell's one turn; with the turn it runs its initialiser. On success
// the value is stored and every waiter wakes to read it; on failure (an error, an
// exception, or the task being cancelled and destroyed) the turn passes to the next
// waiter, or to a later caller, which runs its own initialiser. So a failed production is
// tried again, and a finished one is never repeated.
//
// KeyedOnceCells maps keys to shared cells. Callers hold a cell by its shared pointer;
// the table counts as one holder, which is what lets the table drop the cells nobody
// uses. Its mutex is held for one lookup or update, never across a wait.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/concurrency/semaphore.hpp"
#include "base/error.hpp"

namespace tavo::base {

template <typename T>
class OnceCell {
  public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    [[nodiscard]] bool initialized() const { return m_set.load(std::memory_order_acquire); }
    // The value once set (a copy), else none.
    [[nodiscard]] std::optional<T> get() const {
        if (!initialized()) return std::nullopt;
        return *m_value;
    }

    // The value, running `init` (a callable returning awaitable<Result<T>>) when the
    // cell is empty and this task gets the turn. An error of `init` is returned to this
    // caller only and leaves the cell empty.
    template <typename Init>
    boost::asio::awaitable<Result<T>> get_or_try_init(Init init) {
        if (initialized()) co_return *m_value;
        auto permit = co_await m_turn->acquire();
        // A closed turn means the value is in place.
        if (!permit || initialized()) co_return *m_value;
        Result<T> made = co_await init();
        if (!made.ok()) co_return made;  // the permit goes back: the next waiter tries
        m_value.emplace(*made);
        m_set.store(true, std::memory_order_release);
        permit->forget();
        m_turn->close();
        co_return made;
    }

  private:
    std::atomic<bool> m_set{false};
    std::optional<T> m_value;  // written once, before m_set
    std::shared_ptr<AsyncSemaphore> m_turn = AsyncSemaphore::make(1);
};

template <typename K, typename T, typename Hash = std::hash<K>>
class KeyedOnceCells {
  public:
    using Cell = OnceCell<T>;
    using CellPtr = std::shared_ptr<Cell>;

    // The key's cell, created empty first when there is none.
    CellPtr get_or_create(const K& key) {
        std::lock_guard lock(m_mu);
        auto& cell = m_cells[key];
        if (!cell) cell = std::make_shared<Cell>();
        return cell;
    }

    // The key's cell when there is one.
    CellPtr find(const K& key) const {
        std::lock_guard lock(m_mu);
        auto it = m_cells.find(key);
        return it == m_cells.end() ? nullptr : it->second;
    }

    // Puts a fresh cell in place of `stale` when the table still holds that very cell (by
    // identity), inserts one when the key is absent, and leaves a different cell alone.
    // Returns the cell registered afterwards.
    CellPtr reset_stale(const K& key, const CellPtr& stale) {
        CellPtr dropped;  // released outside the lock
        std::lock_guard lock(m_mu);
        auto& cell = m_cells[key];
        if (!cell) {
            cell = std::make_shared<Cell>();
        } else if (cell == stale) {
            dropped = std::exchange(cell, std::make_shared<Cell>());
        }
        return cell;
    }

    // Removes the key's entry when it still holds `cell`, unless `keep` says otherwise;
    // `keep` is called under the table's mutex with the cell's holder count (the table
    // and `cell` included). Returns whether the entry was removed.
    template <typename Keep>
    bool release(const K& key, const CellPtr& cell, Keep keep) {
        CellPtr dropped;
        std::lock_guard lock(m_mu);
        auto it = m_cells.find(key);
        if (it == m_cells.end() || it->second != cell) return false;
        if (keep(it->second.use_count())) return false;
        dropped = std::move(it->second);
        m_cells.erase(it);
        return true;
    }
    bool release(const K& key, const CellPtr& cell) {
        return release(key, cell, [](long) { return false; });
    }

    // Drops every entry that `keep` does not want and that no task holds (the table is
    // its cell's only holder).
    template <typename KeepKey>
    void retain_if(KeepKey keep) {
        std::vector<CellPtr> dropped;
        std::lock_guard lock(m_mu);
        for (auto it = m_cells.begin(); it != m_cells.end();) {
            if (!keep(it->first) && it->second.use_count() == 1) {
                dropped.push_back(std::move(it->second));
                it = m_cells.erase(it);
            } else {
                ++it;
            }
        }
    }

    // How many entries `pred` (called with each key under the mutex) accepts.
    template <typename Pred>
    [[nodiscard]] std::size_t count_if(Pred pred) const {
        std::lock_guard lock(m_mu);
        std::size_t n = 0;
        for (const auto& [key, cell] : m_cells) n += pred(key) ? 1 : 0;
        return n;
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(m_mu);
        return m_cells.size();
    }

  private:
    mutable std::mutex m_mu;
    std::unordered_map<K, CellPtr, Hash> m_cells;
};

}  // namespace tavo::base
