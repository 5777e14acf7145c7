#pragma once
// One budget for the bytes of every service reply the engine holds at once, and for what
// they build. A reply's share starts empty and grows as its bytes arrive and as its values
// are built, and goes back once the reply has been turned into what the engine keeps; so
// a reply that trickles holds only what it has sent. A share that needs room the others
// hold waits until they give some back; no share grows past a quarter of the budget (a
// reply that would need more is too large), so no one reply can hold the rest back.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.hpp"

namespace tavo::cloud {

inline constexpr std::uint64_t kReplyBudgetBytes = std::uint64_t{128} << 20;
// The longest a share waits for room before its reply is given up (and retried as other
// failures are): the replies holding the budget are each read within their own bounds, so
// a wait this long means they are all waiting on one another.
inline constexpr std::chrono::seconds kReplyRoomWait{60};

class ReplyBudget {
    struct State;

  public:
    // A share of the budget, given back when dropped.
    class Share {
      public:
        Share() = default;
        Share(Share&& other) noexcept
            : state_(std::exchange(other.state_, nullptr)), bytes_(other.bytes_) {}
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { release(); }
        void release();
        // Gives back all but `bytes` of the share (nothing when it holds no more).
        void shrink_to(std::uint64_t bytes);
        // `bytes` more, waiting while they do not fit. Fails when the share would pass the
        // most one reply may hold ("reply too large: ..."), or when no room came within
        // kReplyRoomWait; a cancelled wait adds nothing.
        boost::asio::awaitable<base::Result<void>> grow(std::uint64_t bytes);
        // The same, blocking the calling thread (a reply's conversion).
        base::Result<void> grow_blocking(std::uint64_t bytes);
        [[nodiscard]] std::uint64_t bytes() const { return state_ ? bytes_ : 0; }
        // The most this share may come to.
        [[nodiscard]] std::uint64_t limit() const;

      private:
        friend class ReplyBudget;
        Share(std::shared_ptr<State> state, std::uint64_t bytes)
            : state_(std::move(state)), bytes_(bytes) {}
        base::Result<void> within_limit(std::uint64_t bytes) const;
        bool try_add(std::uint64_t bytes);
        std::shared_ptr<State> state_;
        std::uint64_t bytes_ = 0;
    };

    explicit ReplyBudget(std::uint64_t total);

    // The budget every cloud reply shares.
    static ReplyBudget& shared();

    // An empty share, to grow as its reply arrives.
    [[nodiscard]] Share open();
    // `bytes` of the budget (never more than one share's limit), waiting while they do not
    // fit. A cancelled wait holds nothing.
    boost::asio::awaitable<Share> take(std::uint64_t bytes);
    [[nodiscard]] std::uint64_t in_use() const;
    [[nodiscard]] std::uint64_t total() const;
    // The most one share may hold: a quarter of the budget.
    [[nodiscard]] std::uint64_t share_limit() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tavo::cloud
