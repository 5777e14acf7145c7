#include "engine/tests/engine_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/tests/held_port.hpp"

extern char** environ;

namespace tavo::engine::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Variables the test's own environment may carry that would change the child's folders or
// behaviour.
bool inherited_setting(std::string_view v) {
    return v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") || v.starts_with("TAVO_") ||
           v.starts_with("ASAN_OPTIONS=") || v.starts_with("FEATURE_FLAG=") ||
           v.starts_with("ARTIFACTS_");
}

// The temporary folder the test program was started with: the machine's or the test
// runner's. Read before main, so before any test sets one of its own.
const std::optional<std::string> g_started_tmpdir = [] {
    const char* value = std::getenv("TMPDIR");
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}();

// unshare(1), where the machine has it.
std::optional<std::string> unshare_program() {
    for (const char* candidate : {"/usr/bin/unshare", "/bin/unshare"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Run by sh in the child's new mount namespace before it becomes the engine, with the
// child's data folder as its first argument: detaches every folder mount but the root, the
// kernel's own (/proc, /sys, /dev) and those the data folder lies on (a temporary folder
// that is a mount of its own), innermost first, then execs the program it is given. The
// namespace is private, so nothing reaches the machine.
constexpr const char* kDetachMounts =
    "keep=$1; shift; "
    "awk '{print $5}' /proc/self/mountinfo | sort -r | while IFS= read -r m; do "
    "m=$(printf '%b' \"$m\"); "
    "case \"$m\" in /|/proc|/proc/*|/sys|/sys/*|/dev|/dev/*) continue ;; esac; "
    "case \"$keep/\" in \"$m\"/*) continue ;; esac; "
    "[ -d \"$m\" ] && umount -l \"$m\" 2>/dev/null; "
    "done; exec \"$@\"";

}  // namespace

bool EngineChild::isolating_mounts() const {
    return isolate_mounts_ && ::geteuid() == 0 && unshare_program().has_value();
}

EngineChild::EngineChild(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "share");
    fs::create_directories(dir_ / "tmp");
}

EngineChild::~EngineChild() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool EngineChild::start(const std::string& program, const std::vector<std::string>& extra_args) {
    std::vector<std::string> args = {
        program,
        "--address",
        "127.0.0.1:0",
        "--database",
        (dir_ / "db" / "data.db").string(),
        "--cover-cache-path",
        (dir_ / "covers").string(),
        "--ai-thumbs-path",
        (dir_ / "thumbs").string(),
        "--edit-workspace-dir",
        (dir_ / "edit").string(),
        "--models-dir",
        (dir_ / "models").string(),
    };
    // The engine's edit-resources service defaults to the real one; tests never leave the
    // machine, so a child not pointed at a fake gets a loopback port this process holds and
    // never listens on (a fixed low port could be served by whatever the machine runs).
    if (std::find(extra_args.begin(), extra_args.end(), "--edit-resources-base-url") ==
        extra_args.end()) {
        static const std::uint16_t nobody = base::testing::held_loopback_port();
        args.insert(args.end(),
                    {"--edit-resources-base-url", fmt::format("http://127.0.0.1:{}/", nobody)});
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::string launched = program;
    if (run_as_) {
        launched = "/usr/bin/setpriv";
        args.insert(args.begin(),
                    {launched, fmt::format("--reuid={}", run_as_->first),
                     fmt::format("--regid={}", run_as_->second), "--clear-groups", "--"});
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!inherited_setting(*e)) env.emplace_back(*e);
    }
    env.push_back("HOME=" + dir_.string());
    // The child's temporary folders (its model programs, render workspaces, uploads) lie in
    // the test's folder and go with it: a child that is killed cannot remove them itself.
    // A TMPDIR the test set (in its environment or with add_env) is the test's to keep.
    const char* tmpdir = std::getenv("TMPDIR");
    const auto inherited = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
    if (inherited == g_started_tmpdir) {
        std::erase_if(env, [](const std::string& e) { return e.starts_with("TMPDIR="); });
        env.push_back("TMPDIR=" + (dir_ / "tmp").string());
    }
    env.push_back("XDG_DATA_HOME=" + (dir_ / "share").string());
    env.push_back("TAVO_AI_LOG=" + log_filter_);
    // What the tests check is the child's behaviour and exit status; leaks are other tests'.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    // A test's own setting replaces the inherited one of that name: the C library's getenv
    // takes the first of two, so an inherited TMPDIR would otherwise win over the test's.
    for (const auto& extra : extra_env_) {
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    }
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    if (isolating_mounts()) {
        // Outermost, so that an account of run_as() is taken inside the new namespace.
        launched = *unshare_program();
        std::vector<std::string> wrapped = {launched,  "--mount", "--propagation", "private",
                                            "/bin/sh", "-c",      kDetachMounts,   "sh"};
        wrapped.push_back(fs::absolute(dir_).string());  // the mounts to keep
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        args = std::move(wrapped);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned =
        ::posix_spawn(&pid_, launched.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
    status_.reset();
    return pid_ > 0;
}

std::string EngineChild::output() const { return read_text(dir_ / "stdout"); }
std::string EngineChild::errors() const { return read_text(dir_ / "stderr"); }

bool EngineChild::exited(std::chrono::milliseconds timeout) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return true;
        }
        if (timeout.count() == 0) return false;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::optional<std::uint16_t> EngineChild::wait_listening(std::chrono::milliseconds timeout) {
    static const std::regex listening(R"(Listening on http://127\.0\.0\.1:(\d+))");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        const auto out = output();
        if (std::regex_search(out, m, listening)) {
            return static_cast<std::uint16_t>(std::stoi(m[1].str()));
        }
        if (!running()) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

bool EngineChild::stop() {
    if (pid_ <= 0) return true;
    if (!status_) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
    }
    return WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
}

std::string query_escape(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '/')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace tavo::engine::testing
