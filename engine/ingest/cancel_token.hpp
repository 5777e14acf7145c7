#pragma once
// A cancellation signal that can be split into children: cancelling a token cancels every
// token made from it, while cancelling a child leaves its parent alone. A backup of a
// project runs under a child of the project's token, so stopping the project stops the
// running backup and every backup queued behind it at once.

#include <memory>
#include <optional>
#include <utility>

#include "base/concurrency/stop.hpp"

namespace tavo::engine::ingest {

class CancelToken {
  public:
    // A new token, not cancelled, with no parent.
    CancelToken();

    // Cancels this token and all its children; cancelling again does nothing.
    void cancel() const;
    [[nodiscard]] bool is_cancelled() const;
    // A token cancelled with this one (at once when this one already is).
    [[nodiscard]] CancelToken child() const;
    // The stop signal that fires on cancellation, for waits (`base::async_wait`).
    [[nodiscard]] base::StopToken stop_token() const;

    // Cancels the token when it goes out of scope, however its holder ends.
    class DropGuard;
    [[nodiscard]] DropGuard drop_guard() const;

    friend bool operator==(const CancelToken& a, const CancelToken& b) {
        return a.state_ == b.state_;
    }

  private:
    struct State;
    explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class CancelToken::DropGuard {
  public:
    explicit DropGuard(CancelToken token) : token_(std::move(token)) {}
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    DropGuard(DropGuard&& other) noexcept : token_(std::exchange(other.token_, std::nullopt)) {}
    DropGuard& operator=(DropGuard&&) = delete;
    ~DropGuard() {
        if (token_) token_->cancel();
    }

  private:
    std::optional<CancelToken> token_;
};

inline CancelToken::DropGuard CancelToken::drop_guard() const { return DropGuard(*this); }

}  // namespace tavo::engine::ingest
