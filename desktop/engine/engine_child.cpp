/*
 * Finds, starts and stops the engine, a child process that serves HTTP on a loopback port.
 * `ensure_engine_running` is the way in: it seeds the models folder, takes a listener already on
 * the port if it belongs to this user, and otherwise starts a child under the slot's lock and
 * polls until the port opens. The fork itself happens on the one thread of `EngineSpawner`, and
 * the caller waits for its answer. The slot holds the current child for starting, stopping and
 * asking its pid. Settings, owner lookup and start counts each have a mutex of their own. At exit
 * the quitting flag has to be up before `stop_engine`, or a later call could start a new child.
 */
#include "desktop/engine/engine_child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "base/private_files.hpp"
#include "desktop/core/child_priority.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "os/socket_owner.hpp"

extern char** environ;

namespace tavo::desktop {

namespace fs = std::filesystem;

std::atomic<bool> APP_QUITTING{false};  // NOLINT(readability-identifier-naming)

namespace {

// ---------------------------------------------------------------- the child slot

struct EngineChild {
    pid_t pid = -1;
    std::optional<int> exit_status;  // set once collected
    int stdin_fd = -1;               // the application's end of the child's standard input

    void close_pipe() {
        // The struct has no destructor, so copies share the descriptor and dropping one closes
        // nothing; whoever discards a child calls this. Setting -1 makes a second call on the same
        // copy harmless.
        if (stdin_fd >= 0) ::close(stdin_fd);
        stdin_fd = -1;
    }
};

// The lock is held from the decision through the fork, but not while waiting for the port. Once
// `broken` is set it stays set, and later calls only wait for the port.
struct EngineSlot {
    std::mutex mutex;     // the decision to start, and the stop
    bool broken = false;  // a holder failed while holding the lock
    std::optional<EngineChild> child;
};

EngineSlot& engine_slot() {
    static EngineSlot slot;
    return slot;
}

std::atomic<bool>& models_seeded_once() {
    static std::atomic<bool> seeded{false};
    return seeded;
}

// Held for a whole seeding. A seeding that failed half-way leaves nothing that the next
// one cannot redo, so the lock is simply used again.
std::mutex& model_seed_lock() {
    static std::mutex m;
    return m;
}

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

EngineSettings& settings_value() {
    static EngineSettings s;
    return s;
}

// Collects the child's exit status when it has ended; true while it still runs. A
// question that cannot be answered counts as ended.
bool child_running(EngineChild& child) {
    // A collected pid may be given to another process, so it is never waited for again.
    if (child.exit_status) return false;
    int status = 0;
    pid_t r = 0;
    do {
        r = ::waitpid(child.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return true;
    // -1 marks a child whose status could not be had, for example because it was already collected
    // elsewhere.
    child.exit_status = r == child.pid ? status : -1;
    return false;
}

// ---------------------------------------------------------------- starting the child

struct SpawnRequest {
    std::string program;
    std::vector<std::string> argv;  // program name first
    std::vector<std::string> envp;  // "NAME=value"
};

struct SpawnedEngine {
    pid_t pid = -1;
    int stdin_fd = -1;
};

base::Result<SpawnedEngine> fork_engine(const SpawnRequest& request) {
    // Both pointer arrays are built before the fork: another thread may hold the allocator's lock
    // at that moment, and an allocation in the child could then hang forever. They point into
    // `request`, which must outlive the call.
    std::vector<char*> argv;
    for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : request.envp) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Both ends are close-on-exec, so the engine keeps only the copy `dup2` makes on descriptor 0.
    // The application then holds the sole write end, and the engine's input reaches end-of-file
    // when that is closed, also by the application's death.
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return base::Error(os_error_text(errno));
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int report[2];  // carries the exec failure's errno back; closed by a successful exec
    if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        // Kept before the closes below, which may overwrite errno.
        const int err = errno;
        ::close(input[0]);
        ::close(input[1]);
        if (null_fd >= 0) ::close(null_fd);
        return base::Error(os_error_text(err));
    }
    // Read before the fork, so that the child has a value to compare its parent with.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The engine dies with this thread, which
        // lives as long as the application.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after `prctl`. If it died before, the
        // child already has a new parent, and this check ends it. `_exit` skips the exit handlers
        // and buffered output copied from the application.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        // The signal mask survives exec, so without this the engine would start with whatever the
        // spawning thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Exec resets caught signals by itself but leaves ignored ones ignored, hence the explicit
        // defaults.
        struct sigaction defaults{};
        defaults.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &defaults, nullptr);
        // Descriptors a library left inheritable stay with the application.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        // The engine's scans and assessments yield the processor to the window and to what
        // the photographer is waiting for in it (a folder's list, its thumbnails); with the
        // processor idle they run at full speed. Its threads inherit this.
        lower_own_priority(kEngineNiceness);
        ::execve(request.program.c_str(), argv.data(), envp.data());
        // Reached only when `execve` failed, since on success it does not return.
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    // Saved first, as the closes may change errno. The parent's copy of the report pipe's write
    // end has to go before the read below, or that read would never see end-of-file.
    const int fork_error = errno;
    ::close(input[0]);
    ::close(null_fd);
    ::close(report[1]);
    if (pid < 0) {
        ::close(input[1]);
        ::close(report[0]);
        return base::Error(os_error_text(fork_error));
    }
    int exec_error = 0;
    ssize_t n = 0;
    do {
        // Blocks until the child has either replaced itself, which closes the pipe and gives 0
        // bytes, or sent the errno of the failed exec, which gives a whole int.
        n = ::read(report[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        int status = 0;
        // The child that could not exec is collected here, so it does not stay behind as a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(input[1]);
        return base::Error(os_error_text(exec_error));
    }
    return SpawnedEngine{pid, input[1]};
}

// The one thread that starts engine children. The parent-death signal is bound to the
// thread that forks, so forking on a pool thread that later retires would kill the
// engine; this thread is never stopped and ends only with the process.
class EngineSpawner {
  public:
    static EngineSpawner& instance() {
        // The detached thread uses the mutex and queue until the process ends; destroying them at
        // exit would pull them from under it.
        static EngineSpawner* spawner = new EngineSpawner();  // never destroyed
        return *spawner;
    }

    // Hands the request to the spawner thread and blocks until it is answered. The queue holds a
    // pointer to `job` on this stack, which stays valid because `get` does not return before the
    // answer is set. An exception from the fork is thrown again here.
    base::Result<SpawnedEngine> spawn(SpawnRequest request) {
        Job job{std::move(request), {}};
        auto answer = job.answer.get_future();
        {
            std::lock_guard lock(m_mutex);
            // A forked copy of the application has no spawner thread until it asks.
            if (m_owner != ::getpid()) {
                m_owner = ::getpid();
                // After a fork these pointers lead to the stacks of threads that do not exist in
                // this process.
                m_jobs.clear();
                std::thread([this] { run(); }).detach();
            }
            m_jobs.push_back(&job);
        }
        m_wake.notify_one();
        return answer.get();
    }

  private:
    struct Job {
        SpawnRequest request;
        std::promise<base::Result<SpawnedEngine>> answer;
    };

    EngineSpawner() = default;

    void run() {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(m_mutex);
                // The condition is tested before sleeping, so a job queued before this thread
                // first got here is not missed.
                m_wake.wait(lock, [this] { return !m_jobs.empty(); });
                job = m_jobs.front();
                m_jobs.pop_front();
            }
            try {
                // Runs without the lock, so other callers can queue meanwhile.
                job->answer.set_value(fork_engine(job->request));
            } catch (...) {
                // An exception that left `run` would terminate the whole application; the caller
                // gets it instead.
                job->answer.set_exception(std::current_exception());
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job*> m_jobs;
    pid_t m_owner = -1;  // the process whose thread runs `run`
};

// The application's own environment with the engine's variables put in place of inherited ones.
// Inherited entries of the same name are dropped, not just followed by ours, because a lookup
// commonly takes the first match: an inherited BUILD_TYPE=x goes, and BUILD_TYPE=PROD_BUILD is
// added at the end.
std::vector<std::string> child_environment(const EngineDataPaths& paths) {
    const auto ours = engine_environment(paths);
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // For an entry without "=" the whole text counts as the name.
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : ours) replaced = replaced || name == key;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [key, value] : ours) out.push_back(key + "=" + value);
    return out;
}

// ---------------------------------------------------------------- small helpers

std::string base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

base::Error shutting_down() {
    return base::Error(fmt::format("{} is shutting down", kProductName));
}

std::optional<fs::path> xdg_folder(const char* variable) {
    const char* value = std::getenv(variable);
    // A relative value is invalid by the XDG rules and is ignored.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

fs::path application_support(const fs::path& home) {
    return xdg_folder("XDG_DATA_HOME").value_or(home / ".local/share");
}

// With `follow` false a symbolic link is never a regular file, even when it leads to one.
bool regular_nonempty(const fs::path& path, bool follow) {
    struct stat st{};
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool link_file(const fs::path& source, const fs::path& target, int& err) {
    // Following a linked source, so that the models folder never holds a link to a link.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    err = errno;
    return false;
}

// Copies `source` to `temp`, created afresh (never through a link left there); the byte
// count written, or none when the copy failed.
std::optional<std::uint64_t> copy_into(const fs::path& source, const fs::path& temp) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::nullopt;
    // O_EXCL makes the open fail on anything already there, links included. A leftover is then
    // removed and the creation tried once more.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int out = ::open(temp.c_str(), flags, base::kPrivateFileMode);
    if (out < 0 && errno == EEXIST) {
        ::unlink(temp.c_str());
        out = ::open(temp.c_str(), flags, base::kPrivateFileMode);
    }
    if (out < 0) {
        ::close(in);
        return std::nullopt;
    }
    std::uint64_t written = 0;
    bool ok = true;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // A write may take only part of the buffer, so the rest is offered again until all `n`
        // bytes are out.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w =
                ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
            written += static_cast<std::uint64_t>(w);
        }
        if (!ok) break;
    }
    // The data reaches the disk before the caller renames the file, so a crash cannot leave the
    // final name on missing contents.
    ok = ok && ::fsync(out) == 0;
    // `close` stands first so that it runs even after a failure; its own error counts as a failed
    // copy. The temporary file is left for the caller to remove.
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) return std::nullopt;
    return written;
}

bool has_extension_nml(const std::string& name) {
    const auto extension = file_extension(name);
    return extension && equals_ascii_icase(*extension, "nml");
}

std::optional<fs::path> resource_dir_for(const EngineSettings& settings) {
    if (!settings.program) return engine_resource_dir();
    std::error_code ec;
    // A configured program that is missing gives none; the search beside the application is not
    // tried in its place.
    if (!fs::is_regular_file(*settings.program, ec)) return std::nullopt;
    return settings.program->parent_path();
}

fs::path program_in(const EngineSettings& settings, const fs::path& resource_dir) {
    return settings.program ? *settings.program : resource_dir / kEngineProgramName;
}

// Who holds the port, for the photographer: the account's name, else its number.
std::string port_holder(std::optional<uid_t> owner) {
    if (!owner) return std::string(ui_text("name unknown", "không rõ tên"));
    // `getpwuid_r` puts the strings `entry` points to in here, so the name is copied into the
    // result before this goes. An account that is not found, or too long an entry, falls through
    // to the number.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(*owner, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0')
        return found->pw_name;
    return fmt::format("uid {}", *owner);
}

// Also the answer when the owner could not be determined. The example port is the next one up,
// except that 65535 suggests 65534.
base::Error held_by_another_user(std::uint16_t port, std::optional<uid_t> owner) {
    return base::Error(ui_format(
        "Port {0} is held by a program of another user ({1}), so {2} does not start its engine "
        "beside it. Choose another port with the environment variable {3} (1024 to 65535, for "
        "example {3}={4}) and open {2} again.",
        "Cổng {0} đang bị chương trình của người dùng khác ({1}) giữ, nên {2} không khởi "
        "động engine bên cạnh nó. Hãy chọn cổng khác bằng biến môi trường {3} (từ 1024 đến "
        "65535, ví dụ {3}={4}) rồi mở lại {2}.",
        port, port_holder(owner), kProductName, kEnginePortVariable,
        port < 65535 ? port + 1 : port - 1));
}

std::mutex& owner_lookup_mutex() {
    static std::mutex m;
    return m;
}

std::function<std::optional<uid_t>(std::uint16_t)>& owner_lookup() {
    static std::function<std::optional<uid_t>(std::uint16_t)> lookup;
    return lookup;
}

// The base URL of the engine listening on the port, when it is this user's.
base::Result<std::string> own_engine(std::uint16_t port) {
    // Copied under the lock and called outside it, so that a replacement cannot destroy the
    // function during the call and a slow lookup holds nobody up.
    std::function<std::optional<uid_t>(std::uint16_t)> lookup;
    {
        std::lock_guard lock(owner_lookup_mutex());
        lookup = owner_lookup();
    }
    const std::optional<uid_t> owner = lookup ? lookup(port) : engine_port_owner(port);
    // An unknown owner is refused like a foreign one: the URL is given out only for a listener
    // known to run as this user.
    if (!owner || *owner != ::geteuid()) return held_by_another_user(port, owner);
    return base_url(port);
}

// Sleeps after each failed look and looks once more after the last sleep. With 3 polls at 100 ms
// that is four looks over at least 300 ms. Quitting is noticed between sleeps, and an open port
// still has to pass the owner check.
base::Result<std::string> wait_for_port(const EngineSettings& settings) {
    for (int attempt = 0; attempt < settings.port_polls; ++attempt) {
        if (app_quitting()) return shutting_down();
        if (engine_port_open(settings.port)) return own_engine(settings.port);
        std::this_thread::sleep_for(settings.poll_interval);
    }
    if (engine_port_open(settings.port)) return own_engine(settings.port);
    return base::Error(
        fmt::format("{} did not bind port {} in time", kEngineProgramName, settings.port));
}

}  // namespace

// ---------------------------------------------------------------- public

void set_engine_settings(EngineSettings settings) {
    // Takes effect from the next `ensure_engine_running`; a call under way keeps the copy it took
    // at its start.
    std::lock_guard lock(settings_mutex());
    settings_value() = std::move(settings);
}

EngineSettings engine_settings() {
    std::lock_guard lock(settings_mutex());
    return settings_value();
}

base::Result<std::uint16_t> engine_port_setting(const char* value) {
    if (value == nullptr || *value == '\0') return kEnginePort;
    const std::string_view text(value);
    unsigned port = 0;
    // Five digits at most, so the sum stays within 99999 and cannot overflow.
    bool digits = text.size() <= 5;
    for (const char c : text) {
        // Once false it stays false and the sum stops growing. "8080" builds 8, 80, 808, 8080;
        // "+8080" is refused for its sign, and "80" for being below 1024.
        if (c < '0' || c > '9') digits = false;
        if (digits) port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || port < 1024 || port > 65535)
        return base::Error(fmt::format("{} must be a port number from 1024 to 65535, not \"{}\"",
                                       kEnginePortVariable, text));
    return static_cast<std::uint16_t>(port);
}

base::Result<EngineDataPaths> engine_data_paths() {
    const auto home_text = user_home_folder();
    if (!home_text) return base::Error("Cannot resolve home directory");
    const fs::path home(*home_text);
    const fs::path state = xdg_folder("XDG_STATE_HOME").value_or(home / ".local/state");
    return EngineDataPaths{application_support(home) / kProductName / "revera-engine",
                           state / kProductName / "logs" / "revera-engine"};
}

// The order is the precedence: `seed_models_dir` walks the folders in turn, and a file already
// placed is not replaced by a later one.
std::vector<fs::path> legacy_model_folders() {
    const auto home = user_home_folder();
    if (!home) return {};
    const fs::path support = application_support(fs::path(*home));
    return {support / "Tavo Studio V2" / "revera-engine" / "models",
            support / "Tavo Studio" / "revera-engine" / "models"};
}

// Looks beside the application first, then in the sibling lib folder: for /usr/bin/app that is
// /usr/bin, then /usr/lib/tavo-raw/revera-engine. A folder counts only if it holds the engine's
// program as a regular file.
std::optional<fs::path> engine_resource_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    const fs::path beside = exe.parent_path();
    std::vector<fs::path> candidates = {beside};
    if (beside.has_parent_path() && beside.parent_path() != beside)
        candidates.push_back(beside.parent_path() / "lib" / "tavo-raw" / "revera-engine");
    for (const fs::path& folder : candidates) {
        if (fs::is_regular_file(folder / kEngineProgramName, ec)) return folder;
    }
    return std::nullopt;
}

// The address is the loopback one that `engine_port_open` tries, so the two must change together.
std::vector<std::string> engine_arguments(const EngineDataPaths& paths, std::uint16_t port) {
    // No edit service ships with a Linux build: an empty address tells the engine so, and it
    // answers the edit requests that need one as not configured.
    const std::string no_service;
    return {"--database",
            paths.database().string(),
            "--address",
            fmt::format("127.0.0.1:{}", port),
            "--cache-path",
            paths.preview_cache().string(),
            "--cover-cache-path",
            paths.cover_cache().string(),
            "--ai-thumbs-path",
            paths.ai_thumbs().string(),
            "--log-path",
            paths.logs.string(),
            "--edit-resources-base-url",
            no_service,
            "--edit-services-base-url",
            no_service,
            "--feature-flag",
            "faceEmbeddingV2"};
}

const std::string& engine_window_token() {
    // Made once per process, so every engine this process starts receives the same token.
    static const std::string token = [] {
        if (::sodium_init() < 0) std::abort();  // no random source: nothing safe to hand out
        std::array<unsigned char, 32> bytes{};
        ::randombytes_buf(bytes.data(), bytes.size());
        // 32 bytes become 64 digits, plus one place for the terminating zero that `sodium_bin2hex`
        // writes and `pop_back` takes off again.
        std::string hex(bytes.size() * 2 + 1, '\0');
        ::sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
        hex.pop_back();
        return hex;
    }();
    return token;
}

std::vector<std::pair<std::string, std::string>> engine_environment(const EngineDataPaths& paths) {
    // The engine's own fatal-error handler always records the stack of the failing
    // thread, so it has no switch for printing one and none is set. The window's token goes
    // through the environment, which only the user can read, not the arguments.
    return {{"TAVO_AI_MODELS_DIR", paths.models().string()},
            {"ARTIFACTS_BASE_URL", std::string(kEngineNoServiceUrl)},
            {"BUILD_TYPE", "PROD_BUILD"},
            {"TAVO_AI_LOG", "info"},
            {std::string(kEngineWindowTokenVariable), engine_window_token()}};
}

// Puts one model file in place by hard link, or by copy when linking fails. A target with contents
// is kept, an empty file or a link leading to nothing usable is replaced, and a folder or other
// special file is left alone. Failures are not reported: the target is then simply not filled.
void place_model_file(const fs::path& source, const fs::path& target) {
    if (!regular_nonempty(source, true)) return;
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            if (st.st_size > 0) return;
            ::unlink(target.c_str());
        } else if (S_ISLNK(st.st_mode)) {
            if (regular_nonempty(target, true)) return;
            ::unlink(target.c_str());
        } else {
            return;
        }
    } else if (errno != ENOENT) {
        return;
    }

    // A hard link appears in one step and takes no extra space, but works only within one file
    // system.
    int err = 0;
    if (link_file(source, target, err)) return;
    // Something appeared at the target after the look above; it is kept if it has contents.
    if (err == EEXIST) {
        if (regular_nonempty(target, false)) return;
        ::unlink(target.c_str());
        if (link_file(source, target, err)) return;
    }

    // The temporary name lies in the target's folder because a rename cannot cross file systems.
    // "a.nml" becomes "a.nml.tmp-123" for process 123, which keeps two running processes apart.
    fs::path temp = target;
    temp.replace_extension(fmt::format("nml.tmp-{}", ::getpid()));
    const auto written = copy_into(source, temp);
    if (!written) {
        ::unlink(temp.c_str());
        return;
    }
    if (*written > 0 && regular_nonempty(temp, false)) {
        // A file that appeared at the target meanwhile is kept.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return;
        // EINVAL means the file system does not know the no-replace flag, so a plain rename takes
        // over. After other errors, such as a target that now exists, the copy is discarded.
        if (errno == EINVAL && ::rename(temp.c_str(), target.c_str()) == 0) return;
    }
    ::unlink(temp.c_str());
}

// The given folder comes before the older ones, so its files win over theirs. It is taken over
// entry by entry, the older folders only for .nml files and the fingerprints. An empty `source`
// skips the first part, and an error while listing a folder ends that folder only.
void seed_models_dir(const fs::path& source, const fs::path& models) {
    std::lock_guard lock(model_seed_lock());
    std::error_code ec = base::make_private_folder(models);
    if (!source.empty() && fs::is_directory(source, ec)) {
        fs::directory_iterator it(source, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            place_model_file(it->path(), models / it->path().filename());
    }
    for (const fs::path& legacy : legacy_model_folders()) {
        if (!fs::is_directory(legacy, ec)) continue;
        fs::directory_iterator it(legacy, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name == ".fingerprints.json" || has_extension_nml(name))
                place_model_file(it->path(), models / name);
        }
    }
}

bool engine_port_open(std::uint16_t port) {
    // Non-blocking, so that the wait for the connection can be limited below.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!open && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        // A fixed end time: a `poll` interrupted by a signal goes on with what is left, not with
        // the full limit. The floor of 0 matters because a negative timeout would wait without
        // end.
        const auto until = std::chrono::steady_clock::now() + kEngineConnectLimit;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        } while (ready < 0 && errno == EINTR);
        // A refused connection makes the socket ready as well; only SO_ERROR tells it from one
        // that was made.
        int error = 0;
        socklen_t len = sizeof error;
        open =
            ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);
    return open;
}

std::optional<uid_t> engine_port_owner(std::uint16_t port) {
    return os::listening_socket_owner(port);
}

void set_engine_port_owner_lookup(std::function<std::optional<uid_t>(std::uint16_t port)> lookup) {
    // An empty function brings back the system's own lookup, as `own_engine` tests for one.
    std::lock_guard lock(owner_lookup_mutex());
    owner_lookup() = std::move(lookup);
}

namespace {

std::mutex& starts_mutex() {
    static std::mutex mutex;
    return mutex;
}

EngineStarts& starts() {
    static EngineStarts value;
    return value;
}

}  // namespace

EngineStarts engine_starts() {
    std::lock_guard lock(starts_mutex());
    return starts();
}

base::Result<std::string> ensure_engine_running() {
    if (app_quitting()) return shutting_down();
    const EngineSettings settings = engine_settings();
    // The exchange lets a single caller through, once per process. It runs before the port check,
    // so the models are seeded even when an engine is already listening.
    if (!models_seeded_once().exchange(true)) {
        if (auto paths = engine_data_paths(); paths.ok()) {
            const auto resources = resource_dir_for(settings);
            seed_models_dir(resources ? *resources / "models" : fs::path(), paths->models());
        }
    }
    // The common case ends here without touching the slot's lock.
    if (engine_port_open(settings.port)) return own_engine(settings.port);

    const auto resources = resource_dir_for(settings);
    if (!resources)
        return base::Error(
            fmt::format("Tavo Revera Engine binary not found in {} resources", kProductName));
    TAVO_TRY(const EngineDataPaths paths, engine_data_paths());
    // The engine's folders hold this user's library, logs and previews: theirs alone, those
    // of older runs too.
    for (const fs::path& folder : {paths.data, paths.preview_cache(), paths.cover_cache(),
                                   paths.ai_thumbs(), paths.models(), paths.logs})
        (void)base::make_private_folder(folder);
    // The product's folders that hold them ("Tavo Raw" and its "logs").
    for (const fs::path& folder : {paths.data.parent_path(), paths.logs.parent_path(),
                                   paths.logs.parent_path().parent_path()})
        base::make_private(folder);
    // Repeated before a start, since files may have gone since the first seeding. Files already in
    // place are kept, so the repeat costs little.
    seed_models_dir(*resources / "models", paths.models());

    EngineSlot& slot = engine_slot();
    {
        std::unique_lock lock(slot.mutex);
        if (slot.broken) {
            // Released before the wait, so that `stop_engine` and other callers are not held up
            // while the engine comes up.
            lock.unlock();
            return wait_for_port(settings);
        }
        try {
            // Checked again under the lock: a stop that has begun must not be undone.
            if (app_quitting()) return shutting_down();
            // Another caller may have brought the engine up while this one waited for the lock.
            if (engine_port_open(settings.port)) return own_engine(settings.port);
            // A child that runs but does not listen yet is waited for, not doubled. One that has
            // ended is collected by this question and replaced below.
            if (slot.child && child_running(*slot.child)) {
                lock.unlock();
                return wait_for_port(settings);
            }
            const fs::path program = program_in(settings, *resources);
            std::vector<std::string> argv = {program.string()};
            for (std::string& a : engine_arguments(paths, settings.port))
                argv.push_back(std::move(a));
            // Returns once the exec has succeeded or failed, so a program that cannot run is
            // reported here at once and not as a port that never opened.
            auto spawned = EngineSpawner::instance().spawn(
                {program.string(), std::move(argv), child_environment(paths)});
            if (!spawned.ok())
                return base::Error(fmt::format("Failed to spawn {}: {}", kEngineProgramName,
                                               spawned.error().message()));
            {
                // Only children that really started are counted; the time is milliseconds since
                // the epoch.
                std::lock_guard starts_lock(starts_mutex());
                ++starts().count;
                starts().last_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
            }
            // The old handle's pipe is closed; its process, which has ended, is not signalled.
            if (slot.child) slot.child->close_pipe();
            slot.child = EngineChild{spawned->pid, std::nullopt, spawned->stdin_fd};
        } catch (...) {
            // Set while the lock is still held, so the next holder sees it.
            slot.broken = true;
            throw;
        }
    }
    return wait_for_port(settings);
}

std::optional<pid_t> engine_child_pid() {
    EngineSlot& slot = engine_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.child) return std::nullopt;
    // The last child started, which may have ended since: nothing is collected or checked here.
    return slot.child->pid;
}

// Kills the child without notice and waits until it is gone. Holding the lock throughout, it first
// lets a start in progress finish forking and then stops that child too. An engine that was
// already listening and was not started here has no place in the slot and is left running.
void stop_engine() {
    EngineSlot& slot = engine_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.broken || !slot.child) return;
    EngineChild child = *slot.child;
    // Emptied first, so a second stop finds nothing to do.
    slot.child.reset();
    child.close_pipe();
    // With a status collected the process is gone and its pid may belong to another, so no signal
    // is sent.
    if (!child.exit_status) {
        (void)::kill(child.pid, SIGKILL);
        int status = 0;
        // Collects the killed child, so that no zombie remains; only an interrupted wait is
        // repeated.
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace tavo::desktop
