#pragma once
// Running the vision tool `tavo-vision-cull` as a child process: a time limit, both
// output pipes drained (a tool blocked on a full error pipe would never finish), and a
// slot through which another thread can stop a running child at any time.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

struct HelperRun {
    std::string output;    // the child's standard output
    bool success = false;  // exit status 0 within the time limit
};

// Starts the tool with `TAVO_CACHE_DIR` set to the home folder's `cache` folder and
// collects its standard output. With a slot, the child is placed in it; when the slot's
// generation is no longer `generation`, the child is stopped at once. A child that runs
// past the limit is killed and the run is unsuccessful. Fails only when the child cannot
// be started.
base::Result<HelperRun> run_vision_helper(const std::filesystem::path& tool,
                                          const std::vector<std::string>& args, int timeout_seconds,
                                          HelperSlot* slot = nullptr, std::uint64_t generation = 0);

}  // namespace tavo::desktop
