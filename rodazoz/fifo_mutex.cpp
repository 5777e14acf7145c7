#include "rodazoz/fifo_mutex.hpp"

#include <algorithm>
#include <functional>

#include "base/concurrency/awaitable.hpp"

namespace tavo::rodazoz {

std::shared_ptr<FifoMutex::Waiter> FifoMutex::acquire_or_enqueue(
    base::oneshot::Receiver<bool>& rx) {
    std::lock_guard lock(m_mu);
    if (!m_locked) {
        m_locked = true;
        ++m_acquisitions;
        return nullptr;
    }
    auto [tx, receiver] = base::oneshot::channel<bool>();
    auto waiter = std::make_shared<Waiter>();
    waiter->grant = std::move(tx);
    rx = std::move(receiver);
    m_queue.push_back(waiter);
    return waiter;
}

void FifoMutex::abandon(const std::shared_ptr<Waiter>& waiter) {
    {
        std::lock_guard lock(m_mu);
        if (!waiter->granted) {
            m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), waiter), m_queue.end());
            return;
        }
    }
    unlock();  // it was ours already: hand it to the next waiter
}

void FifoMutex::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(m_mu);
        if (m_queue.empty()) {
            m_locked = false;
            return;
        }
        next = m_queue.front();
        m_queue.pop_front();
        next->granted = true;  // the mutex stays locked, now on the waiter's behalf
        ++m_acquisitions;
    }
    next->grant.send(true);
}

namespace {

// Abandons the wait unless it completed: runs on cancellation and on frame destruction.
struct WaitTicket {
    FifoMutex* mutex;
    std::function<void()> give_up;
    bool done = false;
    ~WaitTicket() {
        if (!done) give_up();
    }
};

}  // namespace

boost::asio::awaitable<FifoMutex::Guard> FifoMutex::lock() {
    base::oneshot::Receiver<bool> rx;
    auto waiter = acquire_or_enqueue(rx);
    if (!waiter) co_return Guard(this);
    WaitTicket ticket{this, [this, waiter] { abandon(waiter); }};
    auto got = co_await base::async_recv(rx);
    ticket.done = true;
    (void)got;  // the sender lives in the queue until it grants, so this is a grant
    co_return Guard(this);
}

FifoMutex::Guard FifoMutex::lock_blocking() {
    base::oneshot::Receiver<bool> rx;
    auto waiter = acquire_or_enqueue(rx);
    if (waiter) (void)rx.recv();
    return Guard(this);
}

std::size_t FifoMutex::waiting() const {
    std::lock_guard lock(m_mu);
    return m_queue.size();
}

std::size_t FifoMutex::acquisitions() const {
    std::lock_guard lock(m_mu);
    return m_acquisitions;
}

bool FifoMutex::locked() const {
    std::lock_guard lock(m_mu);
    return m_locked;
}

}  // namespace tavo::rodazoz
