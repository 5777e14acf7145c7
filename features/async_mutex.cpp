#include "features/async_mutex.hpp"

namespace tavo::features {

bool AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mu);
    if (state_->locked || !state_->queue.empty()) return false;
    state_->locked = true;
    return true;
}

void AsyncMutex::unlock() {
    Handler next;
    {
        std::lock_guard lock(state_->mu);
        if (state_->queue.empty()) {
            state_->locked = false;
            return;
        }
        // The lock passes straight to the first waiter and stays taken.
        next = std::move(state_->queue.front()->handler);
        state_->queue.pop_front();
    }
    complete(std::move(next), {});
}

}  // namespace tavo::features
