/*
 * Turns the pool's settings from text into bounded values, derives the reaper's waking interval,
 * and starts the detached threads for background work. Environment lookups go through the same
 * parsers as explicit text, so unset and malformed settings end at the same defaults.
 */
#include "ml/edit/session_pool.hpp"

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "base/concurrency/thread_name.hpp"

namespace tavo::ml {

std::optional<std::uint64_t> parse_pool_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, a digit 5 just fits the largest 64-bit number, while 6 lowers the
        // limit to ...160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t pool_capacity_from(std::optional<std::string_view> value) {
    if (!value) return kDefaultPoolCapacity;
    const auto n = parse_pool_number(*value);
    if (!n || *n == 0) return kDefaultPoolCapacity;
    if (*n > kMaxPoolCapacity) {
        TAVO_WARN(kEditTarget, "{}={} is above the most session sets kept, {}: using {}",
                  kPoolCapacityVariable, *value, kMaxPoolCapacity, kMaxPoolCapacity);
        return kMaxPoolCapacity;
    }
    return *n;
}

std::chrono::seconds pool_idle_timeout_from(std::optional<std::string_view> value) {
    if (!value) return kDefaultPoolIdleTimeout;
    const auto n = parse_pool_number(*value);
    // Beyond what a duration in seconds holds, the value means "never" in practice.
    constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
    if (!n) return kDefaultPoolIdleTimeout;
    // Cut before the cast, as the duration's count is signed. A timeout of 0 is kept: an idle set
    // is then due at the reaper's next tick.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*n, kMax)));
}

namespace {

std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

}  // namespace

std::uint64_t pool_capacity_from_env() { return pool_capacity_from(env(kPoolCapacityVariable)); }

std::chrono::seconds pool_idle_timeout_from_env() {
    return pool_idle_timeout_from(env(kPoolIdleSecsVariable));
}

std::chrono::milliseconds reaper_tick(std::chrono::seconds idle_timeout) {
    using std::chrono::milliseconds;
    constexpr milliseconds kMin{10};
    constexpr milliseconds kMax{30'000};
    // Compared in seconds first so that a huge timeout cannot overflow milliseconds.
    if (idle_timeout / 4 >= std::chrono::seconds(30)) return kMax;
    // Dividing after the conversion keeps fractions: 1 s gives 250 ms and 119 s gives 29750 ms,
    // while 0 s is raised to 10 ms.
    const auto quarter = std::chrono::duration_cast<milliseconds>(idle_timeout) / 4;
    return std::clamp(quarter, kMin, kMax);
}

// Nobody joins the thread, so it copies the name, and `work` must own or check whatever it
// touches.
base::Result<void> start_named_thread(const std::string& name, std::function<void()> work) {
    try {
        std::thread([name, work = std::move(work)]() mutable {
            base::name_current_thread(name);
            try {
                work();
            } catch (const std::exception& e) {
                // A background thread's fault must not end the process.
                TAVO_ERROR(kEditTarget, "{} failed: {}", name, e.what());
            } catch (...) {
                TAVO_ERROR(kEditTarget, "{} failed", name);
            }
            // The work item goes with the thread's end, whatever it still holds.
            work = nullptr;
        }).detach();
        return {};
    } catch (const std::system_error& e) {
        // Reached when the thread cannot start; exceptions from `work` are caught on its own
        // thread and never reach the caller.
        return base::Error(e.what());
    }
}

}  // namespace tavo::ml
