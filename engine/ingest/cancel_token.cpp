#include "engine/ingest/cancel_token.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tavo::engine::ingest {

struct CancelToken::State {
    std::mutex mu;
    base::StopSource source;
    std::vector<std::weak_ptr<State>> children;  // guarded by mu
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::vector<std::weak_ptr<State>> children;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->source.request_stop()) return;
        children.swap(state_->children);
    }
    // Outside the lock: a child's own children are cancelled under the child's lock.
    for (const auto& weak : children)
        if (auto child = weak.lock()) CancelToken(std::move(child)).cancel();
}

bool CancelToken::is_cancelled() const { return state_->source.stop_requested(); }

CancelToken CancelToken::child() const {
    CancelToken made;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->source.stop_requested()) {
            // Children that ended are dropped here, so a long-lived parent does not grow.
            auto& list = state_->children;
            list.erase(
                std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }),
                list.end());
            list.push_back(made.state_);
            return made;
        }
    }
    made.cancel();
    return made;
}

base::StopToken CancelToken::stop_token() const { return state_->source.token(); }

}  // namespace tavo::engine::ingest
