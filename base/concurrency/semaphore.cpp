/*
 * Keeps a permit count and a closed flag under one mutex, and an event that is notified after
 * either a returned permit or a close. Waiters are not queued: whoever locks the mutex first after
 * a wake-up takes the permit, and the others wait again.
 */
#include "base/concurrency/semaphore.hpp"

#include "base/concurrency/awaitable.hpp"

namespace tavo::base {

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : m_permits(permits) {}

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::make(std::size_t permits) {
    return std::make_shared<AsyncSemaphore>(permits);
}

void AsyncSemaphore::Permit::release() {
    // Emptying m_owner first makes a second release do nothing, and the local pointer keeps the
    // semaphore alive until give_back() returns.
    if (auto owner = std::exchange(m_owner, nullptr)) owner->give_back();
}

void AsyncSemaphore::give_back() {
    {
        std::lock_guard lock(m_mu);
        ++m_permits;
    }
    m_event->notify_all();
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
    std::lock_guard lock(m_mu);
    if (m_closed || m_permits == 0) return std::nullopt;
    --m_permits;
    return Permit(shared_from_this());
}

boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
    for (;;) {
        // The key must precede the check: a permit returned between the check and the wait then
        // ends the wait instead of being missed.
        const auto key = m_event->prepare();
        {
            std::lock_guard lock(m_mu);
            if (m_closed) co_return std::nullopt;
            if (m_permits > 0) {
                --m_permits;
                co_return Permit(shared_from_this());
            }
        }
        co_await detail::wait_event(m_event, key);
    }
}

void AsyncSemaphore::close() {
    {
        std::lock_guard lock(m_mu);
        m_closed = true;
    }
    m_event->notify_all();
}

bool AsyncSemaphore::is_closed() const {
    std::lock_guard lock(m_mu);
    return m_closed;
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(m_mu);
    return m_permits;
}

}  // namespace tavo::base
