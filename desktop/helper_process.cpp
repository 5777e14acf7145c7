/*
 * Runs the vision tool as a child process and gathers what it prints, under a time limit and with
 * a way to stop it from another thread. run_vision_helper starts the child, puts it in the
 * caller's slot and polls its pipes; kill_helper_child takes it out of that slot and kills it,
 * which the polling loop notices through the child's killed flag. Both sides may wait for the same
 * child, because HelperChild reaps once and keeps the status. The slot's generation, changed and
 * compared under the slot's mutex, settles the race between a start and a stop.
 */
#include "desktop/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "desktop/path_policy.hpp"
#include "desktop/state_files.hpp"

extern char** environ;

namespace tavo::desktop {

namespace fs = std::filesystem;

void HelperChild::kill() {
    std::lock_guard lock(m_mutex);
    // Set even when the child is already reaped, so a stop that arrives just as the child ends
    // still makes the run count as stopped.
    m_killed = true;
    if (!m_reaped) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
    }
}

// The first call reaps the child and stores its status; later calls return the stored value
// without touching the process id again. That lets the run and kill_helper_child both call it.
std::optional<int> HelperChild::wait() {
    std::lock_guard lock(m_mutex);
    if (!m_reaped) {
        int status = 0;
        pid_t r = 0;
        do {
            r = ::waitpid(m_pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        m_reaped = true;
        if (r == m_pid) m_status = status;
    }
    return m_status;
}

bool HelperChild::killed() const {
    std::lock_guard lock(m_mutex);
    return m_killed;
}

std::uint64_t kill_helper_child(HelperSlot& slot) {
    std::shared_ptr<HelperChild> child;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(slot.mutex);
        child = std::move(slot.child);
        slot.child.reset();
        // Advanced even when the slot is empty: a run that has spawned its child but not yet
        // stored it then finds a different number and stops that child itself.
        generation = ++slot.generation;
    }
    if (child) {
        child->kill();
        (void)child->wait();
    }
    return generation;
}

std::optional<fs::path> vision_helper_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const fs::path tool = exe.parent_path() / "tavo-vision-cull";
    // stat follows symbolic links, so a link to a regular file is accepted too.
    struct stat st {};
    if (::stat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return tool;
}

namespace {

// Owns one descriptor and closes it on destruction, so the early returns of run_vision_helper
// release their pipes. A move leaves -1 behind, which reset skips; otherwise two objects would
// close the same number.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    [[nodiscard]] int get() const { return m_fd; }

  private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

base::Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs this process starts. One that inherited
    // a write end would hold back the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The environment of this process with `TAVO_CACHE_DIR` set.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // An inherited value is dropped first, so the child sees the variable exactly once.
        if (std::strncmp(*e, "TAVO_CACHE_DIR=", 15) != 0) env.emplace_back(*e);
    }
    env.push_back("TAVO_CACHE_DIR=" + (app_home_dir() / "cache").native());
    return env;
}

}  // namespace

base::Result<HelperRun> run_vision_helper(const fs::path& tool,
                                          const std::vector<std::string>& args, int timeout_seconds,
                                          HelperSlot* slot, std::uint64_t generation) {
    auto in = make_pipe();
    if (!in.ok()) return std::move(in).error();
    auto out = make_pipe();
    if (!out.ok()) return std::move(out).error();
    auto err = make_pipe();
    if (!err.ok()) return std::move(err).error();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so the child keeps 0, 1 and 2 while the
    // original pipe ends close when the tool starts.
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a kill also reaches whatever the tool started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's own pid, which is what HelperChild::kill
    // relies on when it signals -m_pid.
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> argv_text;
    argv_text.push_back(tool.native());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_text is complete, since adding a string could move the
    // others. The environment below follows the same order.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = child_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number itself, so rc is used for the message and not errno.
    const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return base::Error(
            fmt::format("Không chạy được {}: {}", path_text(tool), os_error_text(rc)));
    }
    // The parent must drop its copies of the child's ends. While it held a write end open, read
    // would never report the end of the output.
    in->read.reset();
    out->write.reset();
    err->write.reset();
    // The tool reads nothing; end its input at once.
    in->write.reset();

    const auto child = std::make_shared<HelperChild>(pid);
    if (slot != nullptr) {
        bool superseded = false;
        {
            std::lock_guard lock(slot->mutex);
            // Comparing and storing under one lock leaves no gap: a stop either comes first and
            // changes the generation, or comes later and finds the child in the slot.
            superseded = slot->generation != generation;
            if (!superseded) slot->child = child;
        }
        if (superseded) {
            child->kill();
            (void)child->wait();
            return HelperRun{};
        }
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    HelperRun run;
    std::array<pollfd, 2> fds{pollfd{out->read.get(), POLLIN, 0},
                              pollfd{err->read.get(), POLLIN, 0}};
    bool timed_out = false;
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (child->killed()) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Short slices, so a stop through the slot is noticed even while a grandchild
        // still holds the pipes open.
        const int r =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 100)));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // poll ignores entries whose descriptor is -1, which is how a finished pipe is marked.
            // Any event leads to one read, a hang-up included, so that remaining bytes and then
            // the end are seen.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                // Only standard output is kept; error output is read and thrown away.
                if (i == 0) run.output.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
            }
        }
    }
    if (timed_out || child->killed()) child->kill();
    const auto status = child->wait();
    if (slot != nullptr) {
        std::lock_guard lock(slot->mutex);
        // The slot is cleared only if it still holds this child. A stop may have emptied it, and a
        // newer run may have stored its own child there since.
        if (slot->child == child) slot->child.reset();
    }
    run.success =
        !timed_out && !child->killed() && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return run;
}

}  // namespace tavo::desktop
