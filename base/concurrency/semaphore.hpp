#pragma once
// A counting semaphore for coroutines: a task takes a permit and gives it back when its
// Permit is dropped. Closing the semaphore wakes every waiter and refuses every later
// acquire, which is how a once-cell tells the tasks waiting for its turn that the value
// is in place. A waiting task yields its worker; a cancelled wait holds nothing.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "base/concurrency/event_count.hpp"

namespace tavo::base {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
  public:
    // One permit, given back when dropped or released (unless forgotten or moved from).
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                m_owner = std::exchange(other.m_owner, nullptr);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release();
        // Keeps the permit out of the semaphore for good.
        void forget() { m_owner = nullptr; }
        [[nodiscard]] bool held() const { return m_owner != nullptr; }

      private:
        friend class AsyncSemaphore;
        explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : m_owner(std::move(owner)) {}
        std::shared_ptr<AsyncSemaphore> m_owner;
    };

    // Use make(): permits keep the semaphore alive.
    static std::shared_ptr<AsyncSemaphore> make(std::size_t permits);

    // A permit, waiting while none is free; none once the semaphore is closed. Cancelled,
    // throws system_error(operation_aborted) without holding a permit.
    boost::asio::awaitable<std::optional<Permit>> acquire();
    // A permit at once, or none when none is free or the semaphore is closed.
    std::optional<Permit> try_acquire();

    // Refuses every acquire from now on and wakes the waiters.
    void close();
    [[nodiscard]] bool is_closed() const;
    [[nodiscard]] std::size_t available() const;

    explicit AsyncSemaphore(std::size_t permits);

  private:
    void give_back();

    mutable std::mutex m_mu;
    std::size_t m_permits;
    bool m_closed = false;
    std::shared_ptr<detail::EventCount> m_event = std::make_shared<detail::EventCount>();
};

}  // namespace tavo::base
