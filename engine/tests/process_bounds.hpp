#pragma once
// What a process test measures of the engine as the operating system counts it: the resident
// size of the engine and every process it started (from /proc), the disk a folder takes, and
// how long another route takes to answer, sampled while the test's requests run.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tavo::engine::testing {

class EngineChild;

// The sanitizers' options for an engine whose memory a test measures: their quarantine keeps
// freed blocks resident (256 MB by default), and the stacks they keep for every thread's
// returned frames grow with each thread's use, which would measure the sanitizer, not the
// engine.
inline constexpr const char* kMeasuredSanitizerOptions =
    "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16:detect_stack_use_after_return=0";

// Stops `engine` and starts it again in the same folders with kMeasuredSanitizerOptions; `port`
// is where it listens then.
void restart_for_measuring(std::unique_ptr<EngineChild>& engine, std::optional<std::uint16_t>& port,
                           const std::filesystem::path& dir);

// The resident bytes of `pid` and of all its descendants (a child spawned but not yet running
// its own program shares its parent's memory, and is not counted again).
std::uint64_t tree_resident_bytes(pid_t pid);
// The bytes the files below `folder` take on disk (blocks, not lengths; links not followed).
std::uint64_t disk_bytes(const std::filesystem::path& folder);

// Samples the engine's tree and its folder every few milliseconds, and asks GET /projects
// every 50 ms, from its start to stop().
class BoundsWatch {
  public:
    BoundsWatch(pid_t engine, std::uint16_t port, std::filesystem::path folder);
    BoundsWatch(const BoundsWatch&) = delete;
    BoundsWatch& operator=(const BoundsWatch&) = delete;
    ~BoundsWatch() { stop(); }
    void stop();

    [[nodiscard]] std::uint64_t idle_resident() const { return idle_resident_; }
    [[nodiscard]] std::uint64_t idle_disk() const { return idle_disk_; }
    [[nodiscard]] std::uint64_t peak_resident() const { return peak_resident_; }
    [[nodiscard]] std::uint64_t peak_disk() const { return peak_disk_; }
    // The engine's own part of the peak, and its children's at their peak.
    [[nodiscard]] std::uint64_t peak_engine() const { return peak_engine_; }
    [[nodiscard]] std::uint64_t peak_children() const { return peak_children_; }
    // "idle ..., peak ... (engine ..., children ...)" in MB, for a failure's message.
    [[nodiscard]] std::string summary() const;
    [[nodiscard]] std::chrono::milliseconds slowest_answer() const {
        return std::chrono::milliseconds(slowest_ms_.load());
    }
    [[nodiscard]] int answered() const { return answered_; }
    [[nodiscard]] int unanswered() const { return unanswered_; }

  private:
    std::uint64_t idle_resident_ = 0;
    std::uint64_t idle_disk_ = 0;
    std::atomic<std::uint64_t> peak_resident_{0};
    std::atomic<std::uint64_t> peak_disk_{0};
    std::atomic<std::uint64_t> peak_engine_{0};
    std::atomic<std::uint64_t> peak_children_{0};
    std::uint64_t idle_engine_ = 0;
    std::atomic<long long> slowest_ms_{0};
    std::atomic<int> answered_{0};
    std::atomic<int> unanswered_{0};
    std::atomic<bool> done_{false};
    std::thread sampler_;
    std::thread asker_;
};

struct TimedResponse {
    unsigned status = 0;  // 0: no answer within the time
    std::string body;
    std::chrono::milliseconds took{0};
};

// What a watched run is held to: the engine and its children within 256 MB above idle, its
// folder within 50 MB more disk, GET /projects answered every time within a second. Prints
// the figures.
void expect_within_bounds(const BoundsWatch& watch);

// Sends SIGTERM to the engine while `count` runs of `request` are in flight, and expects it
// gone within two seconds.
void expect_ends_soon_after_sigterm(EngineChild& engine, int count,
                                    const std::function<void()>& request);

// POSTs `body` (JSON) to `target` and waits at most `timeout` for the answer.
TimedResponse timed_post(std::uint16_t port, const std::string& target, const std::string& body,
                         std::chrono::milliseconds timeout);

}  // namespace tavo::engine::testing
