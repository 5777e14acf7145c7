// The converter as a child process on Linux: the program is spawned by absolute path with
// an argument vector (no shell, no PATH search), its exit is awaited through a pidfd on
// the awaiting task's executor, and a run that outlives its time-out, or whose task is
// cancelled, is killed and reaped. Its standard error goes to an anonymous memory file
// and becomes the error text.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "edit/dng_convert.hpp"

extern char** environ;

namespace tavo::edit {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The stand-in's LibRaw runs its loops on OpenMP threads, which by default spin for a while
// after each loop, a core each. The engine runs many conversions side by side, where that
// spinning only takes the cores of the others, so idle threads sleep. A bulk conversion
// runs beside others of its batch, which keep the cores busy: there a team of threads a
// conversion only adds their start and their wake-ups to every run's CPU (about a tenth of
// a half-size conversion), so it keeps to one. Each run is a fresh process whose tens of
// megabytes of pixel buffers are all touched for the first time: with the allocator's
// buffers on transparent huge pages (where the system allows them) the kernel takes a
// fault for every 2 MB instead of every 4 kB, a fifth of a run's CPU. What the engine's
// own environment sets for any of these is kept.
std::vector<char*> child_environment(bool bulk) {
    static char passive[] = "OMP_WAIT_POLICY=passive";
    static char one_thread[] = "OMP_NUM_THREADS=1";
    static char huge_pages[] = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
    std::vector<char*> env;
    bool policy = false;
    bool threads = false;
    bool tunables = false;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "OMP_WAIT_POLICY=", 16) == 0) policy = true;
        if (std::strncmp(*e, "OMP_NUM_THREADS=", 16) == 0) threads = true;
        if (std::strncmp(*e, "GLIBC_TUNABLES=", 15) == 0) tunables = true;
        env.push_back(*e);
    }
    if (!policy) env.push_back(passive);
    if (bulk && !threads) env.push_back(one_thread);
    if (!tunables) env.push_back(huge_pages);
    env.push_back(nullptr);
    return env;
}

constexpr const char* kTarget = "tavo_ai_edit";
constexpr std::size_t kMaxStderr = 16 * 1024;

base::Error os_error(std::string_view what, int err) {
    return base::Error::format("{}: {} (os error {})", what, std::strerror(err), err);
}

// Kills and reaps the child unless it was reaped already, on every way out of a run.
class Child {
  public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The exit status once the child ended (waits only for a child that has).
    std::optional<int> try_reap(bool wait) {
        int status = 0;
        for (;;) {
            const pid_t got = ::waitpid(m_pid, &status, wait ? 0 : WNOHANG);
            if (got == m_pid) {
                m_pid = -1;
                return status;
            }
            if (got < 0 && errno == EINTR) continue;
            return std::nullopt;
        }
    }
    void kill() { ::kill(m_pid, SIGKILL); }

  private:
    pid_t m_pid;
};

class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd;
};

class RemoveOnExit {
  public:
    explicit RemoveOnExit(fs::path p) : m_path(std::move(p)) {}
    ~RemoveOnExit() {
        if (m_path.empty()) return;
        std::error_code ec;
        fs::remove(m_path, ec);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

  private:
    fs::path m_path;
};

std::string read_stderr(int fd) {
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) != 0) return text;
    char buf[4096];
    while (text.size() < kMaxStderr) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.size() > kMaxStderr) text.resize(kMaxStderr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

base::Result<void> check_program(const fs::path& program) {
    struct stat st{};
    if (!program.is_absolute() || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(program.c_str(), X_OK) != 0) {
        return base::Error::format("DNG Converter is not installed at {}", program.string());
    }
    return {};
}

// User photo paths become arguments: only absolute ones, so that none can read as an
// option, and only a plain file name for the output.
base::Result<void> check_request(const DngConversionRequest& r) {
    if (!r.input.is_absolute()) {
        return base::Error::format("DNG conversion input is not an absolute path: {}",
                                   r.input.string());
    }
    if (!r.output_dir.is_absolute()) {
        return base::Error::format("DNG conversion output folder is not an absolute path: {}",
                                   r.output_dir.string());
    }
    if (r.output_name.empty() || r.output_name.find('/') != std::string::npos ||
        r.output_name == "." || r.output_name == "..") {
        return base::Error::format("DNG conversion output name is not a file name: {}",
                                   r.output_name);
    }
    return {};
}

}  // namespace

ProgramDngConverter::ProgramDngConverter(fs::path program, std::chrono::milliseconds timeout)
    : m_program(std::move(program)), m_timeout(timeout) {}

asio::awaitable<base::Result<void>> ProgramDngConverter::convert(
    const DngConversionRequest& request, bool background) {
    TAVO_CO_TRY_VOID(check_program(m_program));
    TAVO_CO_TRY_VOID(check_request(request));

    fs::path xmp_file;
    if (request.embed_xmp) {
        xmp_file = request.output_dir /
                   fmt::format("{}.embed-{}.xmp", request.output_name, base::Uuid::new_v4());
        std::ofstream out(xmp_file, std::ios::binary | std::ios::trunc);
        out << *request.embed_xmp;
        out.close();
        if (!out) co_return base::Error::format("Writing {} failed", xmp_file.string());
    }
    RemoveOnExit remove_xmp(xmp_file);

    const auto args = dng_convert_arguments(request, xmp_file, background);
    std::vector<char*> argv;
    std::string program = m_program.string();
    argv.push_back(program.data());
    std::vector<std::string> storage(args.begin(), args.end());
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    TAVO_DEBUG(kTarget, "Running DNG converter {} (lane {}, options {},{}{}) for {}", program,
               request.lane == 1 ? "bulk" : "interactive", request.option_a, request.option_b,
               background ? ", background" : "", request.input.string());

    Fd err(::memfd_create("tavo-dng-convert-stderr", MFD_CLOEXEC));
    if (err.get() < 0) co_return os_error("Creating the converter's error buffer failed", errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
    pid_t pid = -1;
    std::vector<char*> env = child_environment(request.lane == 1);
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) co_return os_error(fmt::format("Failed to start {}", program), spawned);
    Child child(pid);

    auto ex = co_await asio::this_coro::executor;
    bool timed_out = false;
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() >= 0) {
        using namespace asio::experimental::awaitable_operators;
        asio::posix::stream_descriptor exited(ex, pidfd.release());
        asio::steady_timer timer(ex, m_timeout);
        auto first = co_await (
            exited.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
            timer.async_wait(asio::use_awaitable));
        timed_out = first.index() == 1;
    } else {
        // Kernels without pidfds: look every 20 ms.
        const auto deadline = std::chrono::steady_clock::now() + m_timeout;
        asio::steady_timer tick(ex);
        for (;;) {
            ::siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            tick.expires_after(std::chrono::milliseconds(20));
            co_await tick.async_wait(asio::use_awaitable);
        }
    }
    if (timed_out) {
        child.kill();
        (void)child.try_reap(true);
        co_return base::Error::format(
            "DNG Converter did not finish within {} s",
            std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count());
    }
    const auto status = child.try_reap(true);
    const std::string stderr_text = read_stderr(err.get());
    if (!status) co_return base::Error("DNG Converter's exit status could not be read");
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) co_return base::Result<void>{};
    std::string how = WIFEXITED(*status)
                          ? fmt::format("DNG Converter exited with status {}", WEXITSTATUS(*status))
                          : fmt::format("DNG Converter was killed by signal {}",
                                        WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    if (!stderr_text.empty()) how += ": " + stderr_text;
    co_return base::Error(std::move(how));
}

}  // namespace tavo::edit
