#pragma once
// Busy time of an activity that may run in overlapping pieces. Each start() returns a
// guard; the activity counts as busy while at least one guard is alive. Overlapping
// guards make one interval (a lap); disjoint guards make separate laps, and the gaps
// between them are not counted. `starts` counts every start.
//
// A Timer has one owner; its guards may be released on any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavo::engine::util {

template <typename Clock>
class BasicTimerGuard;

template <typename Clock>
class BasicTimer {
  public:
    using Duration = typename Clock::duration;
    using TimePoint = typename Clock::time_point;

    struct Interval {
        std::mutex mu;
        TimePoint start;
        std::optional<TimePoint> end;
    };

    BasicTimer() = default;
    BasicTimer(BasicTimer&&) noexcept = default;
    BasicTimer& operator=(BasicTimer&&) noexcept = default;

    // Joins the running interval when a guard is still alive, else opens a new one.
    [[nodiscard]] BasicTimerGuard<Clock> start() {
        ++starts_;
        flush();
        if (!current_) {
            current_ = std::make_shared<Interval>();
            current_->start = Clock::now();
        }
        return BasicTimerGuard<Clock>(current_);
    }

    // Ends the timer: (starts, total busy time). An interval with guards still alive
    // counts up to now.
    std::pair<std::uint64_t, Duration> finish() && {
        flush();
        Duration total{};
        for (const auto& lap : laps_) total += lap;
        if (current_) {
            auto now = Clock::now();
            std::lock_guard lock(current_->mu);
            if (now > current_->start) total += now - current_->start;
        }
        return {starts_, total};
    }

    [[nodiscard]] std::uint64_t starts() const { return starts_; }
    [[nodiscard]] const std::vector<Duration>& laps() const { return laps_; }

  private:
    // Closes the current interval into a lap once no guard is left.
    void flush() {
        if (!current_ || current_.use_count() != 1) return;
        {
            std::lock_guard lock(current_->mu);
            auto end = current_->end ? *current_->end : Clock::now();
            laps_.push_back(end > current_->start ? end - current_->start : Duration{});
        }
        current_.reset();
    }

    std::vector<Duration> laps_;
    std::shared_ptr<Interval> current_;
    std::uint64_t starts_ = 0;
};

template <typename Clock>
class BasicTimerGuard {
  public:
    explicit BasicTimerGuard(std::shared_ptr<typename BasicTimer<Clock>::Interval> interval)
        : interval_(std::move(interval)) {}
    BasicTimerGuard(BasicTimerGuard&&) noexcept = default;
    BasicTimerGuard& operator=(BasicTimerGuard&& other) noexcept {
        if (this != &other) {
            release();
            interval_ = std::move(other.interval_);
        }
        return *this;
    }
    BasicTimerGuard(const BasicTimerGuard&) = delete;
    BasicTimerGuard& operator=(const BasicTimerGuard&) = delete;
    ~BasicTimerGuard() { release(); }

    // Marks the end of the interval when this is its last guard while it is still the
    // timer's current interval; a guard of an interval already closed changes nothing.
    void release() {
        if (!interval_) return;
        if (interval_.use_count() == 2) {
            auto now = Clock::now();
            std::lock_guard lock(interval_->mu);
            interval_->end = now;
        }
        interval_.reset();
    }

  private:
    std::shared_ptr<typename BasicTimer<Clock>::Interval> interval_;
};

using Timer = BasicTimer<std::chrono::steady_clock>;
using TimerGuard = BasicTimerGuard<std::chrono::steady_clock>;

}  // namespace tavo::engine::util
