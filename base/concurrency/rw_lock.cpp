/*
 * Grants the lock first come, first served, from a reader count, a writer flag and a queue, all
 * guarded by m_mu. An acquirer either takes its hold at once or waits on a oneshot receiver whose
 * sender sits in its queued waiter. A release or an abandoned wait hands the lock straight to the
 * next waiters: their holds are counted under the mutex, and the wake-ups are sent after it is
 * unlocked.
 */
#include "base/concurrency/rw_lock.hpp"

#include <algorithm>
#include <functional>

#include "base/concurrency/awaitable.hpp"

namespace tavo::base {

bool RwLock::compatible(Mode mode) const {
    if (mode == Mode::Read) return !m_writer;
    return !m_writer && m_readers == 0;
}

// Counts each hold before its waiter wakes, so no conflicting newcomer can get in between. With
// the lock free and read, read, write, read queued, the first two are granted, m_readers becomes 2
// and the loop stops at the write; the last read stays behind it.
void RwLock::grant_front(Grants& granted) {
    while (!m_queue.empty()) {
        auto& next = m_queue.front();
        if (!compatible(next->mode)) break;
        if (next->mode == Mode::Read)
            ++m_readers;
        else
            m_writer = true;
        next->granted = true;  // held now on the waiter's behalf
        granted.push_back(std::move(next));
        m_queue.pop_front();
        if (m_writer) break;
    }
}

void RwLock::deliver(Grants& granted) {
    for (auto& waiter : granted) waiter->grant.send(true);
}

std::shared_ptr<RwLock::Waiter> RwLock::acquire_or_enqueue(Mode mode, oneshot::Receiver<bool>& rx) {
    std::lock_guard lock(m_mu);
    // Compatibility alone is not enough: a reader that arrives behind a queued writer has to wait
    // even while other readers hold the lock.
    if (m_queue.empty() && compatible(mode)) {
        if (mode == Mode::Read)
            ++m_readers;
        else
            m_writer = true;
        return nullptr;
    }
    auto [tx, receiver] = oneshot::channel<bool>();
    auto waiter = std::make_shared<Waiter>();
    waiter->mode = mode;
    waiter->grant = std::move(tx);
    rx = std::move(receiver);
    m_queue.push_back(waiter);
    return waiter;
}

// The granted flag, read under m_mu, settles the race between giving up and being granted. With
// one reader holding and write, read, read queued, abandoning the write admits both reads and
// m_readers becomes 3.
void RwLock::abandon(const std::shared_ptr<Waiter>& waiter) {
    Grants granted;
    bool was_granted = false;
    {
        std::lock_guard lock(m_mu);
        was_granted = waiter->granted;
        if (!was_granted) {
            // A writer leaving the front may let the readers queued behind it in.
            m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), waiter), m_queue.end());
            grant_front(granted);
        }
    }
    if (was_granted) {
        // Called after the block above has unlocked m_mu, because release() locks it again and the
        // mutex is not recursive.
        release(waiter->mode);  // it was ours already: pass it on
        return;
    }
    deliver(granted);
}

void RwLock::release(Mode mode) {
    Grants granted;
    {
        std::lock_guard lock(m_mu);
        if (mode == Mode::Read)
            --m_readers;
        else
            m_writer = false;
        grant_front(granted);
    }
    deliver(granted);
}

namespace {

// Abandons the wait unless it completed: runs on cancellation and on frame destruction.
struct WaitTicket {
    std::function<void()> give_up;
    bool done = false;
    ~WaitTicket() {
        if (!done) give_up();
    }
};

}  // namespace

boost::asio::awaitable<void> RwLock::acquire(Mode mode) {
    oneshot::Receiver<bool> rx;
    auto waiter = acquire_or_enqueue(mode, rx);
    if (!waiter) co_return;
    // If the await throws or the frame is destroyed while suspended, done is still false and the
    // ticket's destructor abandons the wait.
    WaitTicket ticket{[this, waiter] { abandon(waiter); }};
    auto got = co_await async_recv(rx);
    ticket.done = true;
    (void)got;  // the sender lives in the queue until it grants, so this is a grant
}

boost::asio::awaitable<RwLock::ReadGuard> RwLock::read() {
    co_await acquire(Mode::Read);
    co_return ReadGuard(this);
}

boost::asio::awaitable<RwLock::WriteGuard> RwLock::write() {
    co_await acquire(Mode::Write);
    co_return WriteGuard(this);
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
    std::lock_guard lock(m_mu);
    if (!m_queue.empty() || !compatible(Mode::Read)) return std::nullopt;
    ++m_readers;
    return ReadGuard(this);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
    std::lock_guard lock(m_mu);
    if (!m_queue.empty() || !compatible(Mode::Write)) return std::nullopt;
    m_writer = true;
    return WriteGuard(this);
}

std::size_t RwLock::readers() const {
    std::lock_guard lock(m_mu);
    return m_readers;
}

bool RwLock::writer() const {
    std::lock_guard lock(m_mu);
    return m_writer;
}

std::size_t RwLock::waiting() const {
    std::lock_guard lock(m_mu);
    return m_queue.size();
}

}  // namespace tavo::base
