#include "desktop/engine_child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "desktop/state_files.hpp"

extern char** environ;

namespace tavo::desktop {

namespace fs = std::filesystem;

std::atomic<bool> APP_QUITTING{false};  // NOLINT(readability-identifier-naming)

namespace {

struct EngineChild {
    pid_t pid = -1;
    std::optional<int> exit_status;  // set once collected
};

struct EngineSlot {
    std::mutex mutex;  // serialises starting and stopping
    std::optional<EngineChild> child;
};

EngineSlot& engine_slot() {
    static EngineSlot slot;
    return slot;
}

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

EngineSettings& settings_value() {
    static EngineSettings s;
    return s;
}

// Collects the child's exit status when it has ended; true while it still runs.
bool child_running(EngineChild& child) {
    if (child.exit_status) return false;
    int status = 0;
    pid_t r = 0;
    do {
        r = ::waitpid(child.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return true;
    child.exit_status = r == child.pid ? status : -1;
    return false;
}

std::optional<fs::path> default_engine_program() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path() / "tavo-revera-engine";
}

base::Result<pid_t> spawn_engine(const fs::path& program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string arg0 = program.string();
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return base::Error(
            fmt::format("Failed to start {}: {}", program.string(), os_error_text(rc)));
    return pid;
}

std::string base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::string shutting_down() { return fmt::format("{} is shutting down", kProductName); }

}  // namespace

void set_engine_settings(EngineSettings settings) {
    std::lock_guard lock(settings_mutex());
    settings_value() = std::move(settings);
}

EngineSettings engine_settings() {
    std::lock_guard lock(settings_mutex());
    return settings_value();
}

bool engine_port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return open;
}

base::Result<std::string> ensure_engine_running() {
    if (app_quitting()) return base::Error(shutting_down());
    const EngineSettings settings = engine_settings();
    if (engine_port_open(settings.port)) return base_url(settings.port);

    EngineSlot& slot = engine_slot();
    {
        std::lock_guard lock(slot.mutex);
        // Checked again under the lock: a stop that has begun must not be undone.
        if (app_quitting()) return base::Error(shutting_down());
        if (slot.child && !child_running(*slot.child)) slot.child.reset();
        if (!slot.child) {
            const auto program = settings.program ? settings.program : default_engine_program();
            if (!program) return base::Error("tavo-revera-engine not found");
            auto pid = spawn_engine(*program);
            if (!pid) return pid.error();
            slot.child = EngineChild{*pid, std::nullopt};
        }
    }

    for (int i = 0; i < settings.port_polls; ++i) {
        if (engine_port_open(settings.port)) return base_url(settings.port);
        if (app_quitting()) return base::Error(shutting_down());
        {
            std::lock_guard lock(slot.mutex);
            if (!slot.child || !child_running(*slot.child)) break;
        }
        std::this_thread::sleep_for(settings.poll_interval);
    }
    if (engine_port_open(settings.port)) return base_url(settings.port);
    return base::Error(
        fmt::format("tavo-revera-engine did not bind port {} in time", settings.port));
}

std::optional<pid_t> engine_child_pid() {
    EngineSlot& slot = engine_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.child) return std::nullopt;
    return slot.child->pid;
}

void stop_engine() {
    EngineSlot& slot = engine_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.child) return;
    EngineChild child = *slot.child;
    slot.child.reset();
    if (!child.exit_status) {
        ::kill(child.pid, SIGKILL);
        int status = 0;
        pid_t r = 0;
        do {
            r = ::waitpid(child.pid, &status, 0);
        } while (r < 0 && errno == EINTR);
    }
}

}  // namespace tavo::desktop
