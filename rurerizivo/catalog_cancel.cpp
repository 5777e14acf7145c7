// The cancel of catalog jobs (rurerizivo/catalog_child.hpp): a flag of its own, and the
// cancels it follows.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "rurerizivo/catalog_child.hpp"

namespace tavo::rurerizivo {

// Decides whether a job is cancelled: its own flag is set, or it follows at least one other cancel
// and all of those are cancelled. The flag is atomic, while the list of followed states is guarded
// by the mutex.
struct CatalogJobCancel::State {
    std::atomic<bool> flag{false};
    std::mutex mu;
    std::vector<std::shared_ptr<State>> followed;

    bool cancelled() {
        if (flag.load(std::memory_order_acquire)) return true;
        std::vector<std::shared_ptr<State>> others;
        {
            // The list is copied so that the lock is released before the others are asked, which
            // take locks of their own.
            const std::lock_guard lock(mu);
            others = followed;
        }
        // all_of is true for an empty range, so a cancel that follows nothing would otherwise
        // count as cancelled.
        if (others.empty()) return false;
        return std::all_of(others.begin(), others.end(),
                           [](const std::shared_ptr<State>& other) { return other->cancelled(); });
    }
};

CatalogJobCancel::CatalogJobCancel() : state_(std::make_shared<State>()) {}

void CatalogJobCancel::cancel() { state_->flag.store(true, std::memory_order_release); }

bool CatalogJobCancel::cancelled() const { return state_->cancelled(); }

void CatalogJobCancel::follow(const CatalogJobCancel& other) {
    // A state that followed itself would call its own cancelled() without end.
    if (other.state_ == state_) return;
    const std::lock_guard lock(state_->mu);
    state_->followed.push_back(other.state_);
}

}  // namespace tavo::rurerizivo
