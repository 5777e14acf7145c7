/*
 * Counts free permits and parks the continuations of requests that find none. Taking, returning
 * and closing all change the shared state under its mutex but run continuations only after letting
 * it go, so a continuation may call back into the same semaphore. A permit's deleter holds a
 * reference to that state, so a permit may outlive the object that gave it.
 */
#include "desktop/core/protocol_permits.hpp"

#include <utility>

namespace tavo::desktop {

ProtocolPermits::ProtocolPermits(std::size_t permits) : m_state(std::make_shared<State>()) {
    m_state->free = permits;
    m_state->total = permits;
}

ProtocolPermits::Permit ProtocolPermits::make_permit(const std::shared_ptr<State>& state) {
    return {static_cast<void*>(state.get()), [state](void*) { release(state); }};
}

void ProtocolPermits::release(const std::shared_ptr<State>& state) {
    Continuation next;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed || state->waiters.empty()) {
            ++state->free;
            return;
        }
        // `free` is left alone on this path, because the permit only changes hands: with two
        // permits, both out, in_use() stays 2.
        next = std::move(state->waiters.front());
        state->waiters.pop_front();
    }
    // The permit passes straight to the waiter.
    next(make_permit(state));
}

void ProtocolPermits::acquire(Continuation next) {
    {
        std::unique_lock lock(m_state->mutex);
        if (m_state->closed) {
            lock.unlock();
            next(nullptr);
            return;
        }
        if (m_state->free == 0) {
            m_state->waiters.push_back(std::move(next));
            return;
        }
        --m_state->free;
    }
    next(make_permit(m_state));
}

void ProtocolPermits::close() {
    std::deque<Continuation> waiters;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        waiters.swap(m_state->waiters);
    }
    for (auto& w : waiters) w(nullptr);
}

std::size_t ProtocolPermits::available() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->free;
}

std::size_t ProtocolPermits::in_use() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->total - m_state->free;
}

}  // namespace tavo::desktop
