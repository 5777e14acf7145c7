#pragma once
// A counting semaphore whose waiters never block a thread: a request that finds no permit
// leaves its continuation behind and is resumed by the release that frees one. Closing it
// refuses every waiter and every later request.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavo::desktop {

class ProtocolPermits {
  public:
    // Held while a request works; the permit returns when the last copy is dropped.
    using Permit = std::shared_ptr<void>;
    // Called with a permit, or with none when the semaphore is closed.
    using Continuation = std::function<void(Permit)>;

    explicit ProtocolPermits(std::size_t permits);

    // Runs `next` at once when a permit is free (or the semaphore is closed), else when
    // one is released. A released permit resumes the waiter on the releasing thread.
    void acquire(Continuation next);
    void close();

    [[nodiscard]] std::size_t available() const;
    [[nodiscard]] std::size_t in_use() const;

  private:
    struct State {
        std::mutex mutex;
        std::size_t free = 0;
        std::size_t total = 0;
        bool closed = false;
        std::deque<Continuation> waiters;
    };
    static Permit make_permit(const std::shared_ptr<State>& state);
    static void release(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
};

}  // namespace tavo::desktop
