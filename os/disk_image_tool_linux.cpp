// Linux has no disk-image tool of its own: the program named by TAVO_AI_DISK_IMAGE_TOOL
// stands in for it (a wrapper over loop devices or FUSE that keeps the command
// contract). Children are started with posix_spawn, never through a shell.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "os/disk_image_tool.hpp"

extern char** environ;

namespace tavo::os {
namespace {

using base::Error;
using base::Result;

constexpr const char* kTarget = "tavo_ai_os::disk_image_tool";

// Takes the number as an argument instead of reading errno, because posix_spawn returns its error
// and does not report it through errno.
Error errno_error(int err) { return Error(std::strerror(err)); }

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, since two owners
// would close the same number twice, perhaps after it had been reused.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        // o gives up its descriptor before the old one here is closed, so moving an object onto
        // itself keeps it open.
        reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(-1); }
    [[nodiscard]] int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

Result<std::array<Fd, 2>> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of any program started from this process. Index 0
    // is the read end and index 1 the write end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
    return std::array<Fd, 2>{Fd(fds[0]), Fd(fds[1])};
}

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// Reads both pipes to their end, whichever the child fills first.
Result<void> drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
    std::array<char, 8192> buf{};
    // Both pipes are watched together because a child blocked on a full stderr pipe would never
    // finish stdout, so reading one to its end first could hang. The wait has no time limit.
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        // poll skips negative descriptors and reports no events for them, so a pipe that has been
        // closed needs no special case.
        std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not only POLLIN: a hang-up without data is how the end of
            // a pipe can show itself, and read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            Fd& fd = i == 0 ? out_fd : err_fd;
            std::string& sink = i == 0 ? out : err;
            const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return errno_error(errno);
            }
            if (n == 0) {
                // End of file: closing sets the descriptor to -1, and the loop ends once both are
                // there.
                fd.reset(-1);
            } else {
                sink.append(buf.data(), static_cast<std::size_t>(n));
            }
        }
    }
    return {};
}

Result<int> wait_for(pid_t pid) {
    int wstatus = 0;
    // Waiting also reaps the child, which would otherwise stay behind as a zombie. An interrupted
    // wait is simply started again.
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return errno_error(errno);
    }
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137. A program that exits with 137 by
    // itself looks the same.
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return 255;
}

}  // namespace

// Starts the child with both outputs on pipes, drains them, then waits. The order matters: waiting
// first could hang, as a child with more output than a pipe holds cannot exit until someone reads
// it. A non-zero exit status is not an error here; callers look at success().
Result<ProcessOutput> run_program(const std::filesystem::path& program,
                                  std::span<const std::string> args) {
    const std::string program_text = program.string();
    if (!program.is_absolute())
        return Error("the program path is not absolute")
            .context(fmt::format("Failed to start '{}'", program_text));
    auto start_error = [&](Error cause) {
        return std::move(cause).context(fmt::format("Failed to start '{}'", program_text));
    };
    auto out_pipe = make_pipe();
    if (!out_pipe.ok()) return start_error(std::move(out_pipe).error());
    auto err_pipe = make_pipe();
    if (!err_pipe.ok()) return start_error(std::move(err_pipe).error());

    SpawnActions sa;
    posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 does not carry the close-on-exec flag, so the child keeps its stdout
    // and stderr while the original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&sa.actions, (*out_pipe)[1].get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&sa.actions, (*err_pipe)[1].get(), STDERR_FILENO);

    std::vector<char*> argv;
    // Two extra slots: the program's own name in front and the null pointer that ends the list.
    // The pointers are borrowed from program_text and args, which outlive the spawn.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, program_text.c_str(), &sa.actions, nullptr, argv.data(), environ);
    // After a successful start the parent must close its own write ends. While one is open, the
    // read end never reports end of file and drain would not return.
    if (rc != 0) return start_error(errno_error(rc));
    (*out_pipe)[1].reset(-1);
    (*err_pipe)[1].reset(-1);

    ProcessOutput output;
    // The result is only kept for now; returning an error at once would leave the child unreaped.
    auto drained = drain((*out_pipe)[0], (*err_pipe)[0], output.out, output.err);
    // The child is waited for even when its output could not be read.
    (*out_pipe)[0].reset(-1);
    (*err_pipe)[0].reset(-1);
    // With the read ends closed, a child that is still writing gets SIGPIPE or EPIPE instead of
    // blocking on a full pipe, so this wait is not held up by unread output.
    auto status = wait_for(pid);
    // When both steps failed, the output error is the one reported.
    if (!drained.ok())
        return std::move(drained).error().context(
            fmt::format("Failed to read the output of '{}'", program_text));
    if (!status.ok())
        return std::move(status).error().context(
            fmt::format("Failed to wait for '{}'", program_text));
    output.status = *status;
    return output;
}

std::optional<DiskImageTool> DiskImageTool::from_environment() {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // temporary string. The returned pointer refers to the environment, not to that temporary.
    const char* value = std::getenv(std::string(kDiskImageToolVariable).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path program(value);
    if (!program.is_absolute()) {
        TAVO_WARN(kTarget, "Ignoring {}='{}': the disk image tool must be an absolute path",
                  kDiskImageToolVariable, value);
        return std::nullopt;
    }
    return DiskImageTool(std::move(program));
}

Result<ProcessOutput> DiskImageTool::attach(const std::filesystem::path& mounts,
                                            const std::filesystem::path& image) const {
    // Each element reaches the program as one argument, so paths with spaces need no quoting. The
    // mounts folder must directly follow -mountrandom, whose value it is.
    const std::array<std::string, 10> args{"attach",       "-readonly",
                                           "-nobrowse",    "-noverify",
                                           "-imagekey",    "diskimage-class=CRawDiskImage",
                                           "-mountrandom", mounts.string(),
                                           "-plist",       image.string()};
    return run_program(program_, args);
}

Result<ProcessOutput> DiskImageTool::info() const {
    const std::array<std::string, 2> args{"info", "-plist"};
    return run_program(program_, args);
}

Result<ProcessOutput> DiskImageTool::detach(std::string_view target) const {
    const std::array<std::string, 2> args{"detach", std::string(target)};
    return run_program(program_, args);
}

}  // namespace tavo::os
