#pragma once
// One budget for the bytes of every service reply the engine holds at once, and for what
// they build. A reply takes its share (what it declares, or the most its kind may carry,
// and what that may build) before its body is read, and gives it back once it has been
// turned into what the engine keeps; a reply that does
// not fit waits until the replies before it have given theirs back, so no number of calls
// at once can take more than the budget together.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace tavo::cloud {

inline constexpr std::uint64_t kReplyBudgetBytes = std::uint64_t{128} << 20;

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
        [[nodiscard]] std::uint64_t bytes() const { return state_ ? bytes_ : 0; }

      private:
        friend class ReplyBudget;
        Share(std::shared_ptr<State> state, std::uint64_t bytes)
            : state_(std::move(state)), bytes_(bytes) {}
        std::shared_ptr<State> state_;
        std::uint64_t bytes_ = 0;
    };

    explicit ReplyBudget(std::uint64_t total);

    // The budget every cloud reply shares.
    static ReplyBudget& shared();

    // `bytes` of the budget (never more than the whole), waiting while they do not fit.
    // A cancelled wait holds nothing.
    boost::asio::awaitable<Share> take(std::uint64_t bytes);
    [[nodiscard]] std::uint64_t in_use() const;
    [[nodiscard]] std::uint64_t total() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tavo::cloud
