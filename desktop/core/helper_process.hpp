#pragma once
// Running the vision tool `tavo-vision-cull` as a child process: an idle limit watched by
// a thread of its own, standard error read line by line on another, and a slot through
// which another thread can stop a running child at any time.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tavo::desktop {

// One started child. Reaping happens once, under the lock, so a signal is never sent to
// a process id that may already belong to someone else.
class HelperChild {
  public:
    explicit HelperChild(pid_t pid) : m_pid(pid) {}
    HelperChild(const HelperChild&) = delete;
    HelperChild& operator=(const HelperChild&) = delete;

    // SIGKILL to the child's process group, unless it has been reaped already.
    void kill();
    // Waits for the child to end; the wait status, or none when it could not be waited for.
    std::optional<int> wait();
    // True once `kill` was called.
    [[nodiscard]] bool killed() const;

  private:
    const pid_t m_pid;
    mutable std::mutex m_mutex;
    bool m_reaped = false;
    bool m_killed = false;
    std::optional<int> m_status;
};

// The running child of one kind of work (folder analysis, full-size render) and a
// generation that every stop advances, so a child started for superseded work is stopped.
struct HelperSlot {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::shared_ptr<HelperChild> child;
};

// Takes the child out of the slot and advances the generation, then kills and waits for
// the child outside the lock. Returns the new generation.
std::uint64_t kill_helper_child(HelperSlot& slot);

// `tavo-vision-cull` beside the running executable, when that is a regular file.
std::optional<std::filesystem::path> vision_helper_path();

// A job's claim on a slot: the generation it took when it started. Stale as soon as the
// slot's generation has moved on, and never valid again.
struct CancelGuard {
    HelperSlot* slot = nullptr;
    std::uint64_t generation = 0;

    [[nodiscard]] bool stale() const;
};

// How one run of the tool ended.
struct HelperRunOutcome {
    enum class Kind { Finished, Failed, TimedOut, Cancelled };
    Kind kind = Kind::Failed;
    std::string output;   // Finished: the whole standard output
    int status = 0;       // Finished: the raw wait status; 0 is a normal exit with code 0
    std::string message;  // Failed: what went wrong

    static HelperRunOutcome finished(std::string output, int status);
    static HelperRunOutcome failed(std::string message);
    static HelperRunOutcome timed_out();
    static HelperRunOutcome cancelled();

    // Finished with exit status 0.
    [[nodiscard]] bool succeeded() const { return kind == Kind::Finished && status == 0; }
};

// Called on the standard-error reader thread with each line, its line end removed.
using HelperLineCallback = std::function<void(std::string_view line)>;

// Starts the tool with `TAVO_CACHE_DIR` set to the home folder's `cache` folder (created
// first), standard input from the null device, and collects its standard output. With a
// line callback, standard error is read line by line (bytes that are not UTF-8 are
// replaced, and reading goes on) and every line counts as activity: the run is killed
// once standard error has been silent for `idle_seconds`. Without one, standard error
// goes to the null device and the limit covers the whole run. The limit stops applying
// once standard output has ended. Without a guard the run gets a private slot; with one,
// a stale guard kills the new child at once, and a guard made stale during the run (the
// child killed through the slot) ends it as cancelled, whatever the tool printed.
HelperRunOutcome run_vision_helper(const std::filesystem::path& tool,
                                   const std::vector<std::string>& args, int idle_seconds,
                                   const HelperLineCallback& on_line = {},
                                   std::optional<CancelGuard> guard = std::nullopt);

// The standard output of a run that finished with exit status 0; none for every other
// outcome, and when there is no tool. The first form finds the tool beside the executable.
std::optional<std::string> run_vision_helper_output(const std::vector<std::string>& args,
                                                    int idle_seconds);
std::optional<std::string> run_vision_helper_output(
    const std::optional<std::filesystem::path>& tool, const std::vector<std::string>& args,
    int idle_seconds);

// "PROGRESS {done} {total}": exactly three words split at Unicode white space, each
// number ASCII digits with at most one leading "+", within 64 bits. None otherwise.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_progress_line(std::string_view line);

// A line callback that hands each progress pair to `on_progress` and drops other lines.
HelperLineCallback progress_line_adapter(
    std::function<void(std::uint64_t done, std::uint64_t total)> on_progress);

}  // namespace tavo::desktop
