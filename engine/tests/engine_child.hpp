#pragma once
// The engine program as the end-to-end tests run it: a child process with a data folder of
// its own (database, caches, edit workspace, models folder, home, and tmp/ as its TMPDIR
// unless the test sets one), listening on a free loopback port, its standard output and
// error in files of that folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo::engine::testing {

class EngineChild {
  public:
    explicit EngineChild(std::filesystem::path dir);
    EngineChild(const EngineChild&) = delete;
    EngineChild& operator=(const EngineChild&) = delete;
    // A child still running is killed.
    ~EngineChild();

    // Starts `program` with the data folder's options followed by `extra_args`, in an
    // environment whose home, data folder, engine settings and feature flags are the test's
    // own; false when it cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& extra_args = {});
    // The child's log filter (TAVO_AI_LOG), "info" unless set before start().
    void set_log_filter(std::string filter) { log_filter_ = std::move(filter); }
    // A "NAME=value" the child's environment also holds (set before start()).
    void add_env(std::string name_value) { extra_env_.push_back(std::move(name_value)); }
    // Starts the child in a mount namespace of its own where every volume mounted beside the
    // root (a loop or FUSE volume another program has open, a second drive) is detached, but
    // those its data folder lies on, so a test of what the engine finds on the machine's
    // drives sees only what the test made.
    // Needs root and unshare(1); without them the child sees the machine's mounts, and
    // isolating_mounts() says so.
    void isolate_mounts() { isolate_mounts_ = true; }
    [[nodiscard]] bool isolating_mounts() const;
    // Runs the child as another account (through setpriv, with no supplementary groups;
    // set before start()). The data folder must be that account's to write.
    void run_as(uid_t uid, gid_t gid) { run_as_ = std::pair(uid, gid); }

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string output() const;  // standard output so far
    [[nodiscard]] std::string errors() const;  // standard error so far
    [[nodiscard]] std::string log() const { return output() + errors(); }

    // Whether the child ended within `timeout`; its wait status is kept.
    bool exited(std::chrono::milliseconds timeout);
    bool running() { return pid_ > 0 && !exited(std::chrono::milliseconds(0)); }
    [[nodiscard]] std::optional<int> status() const { return status_; }

    // The port of the engine's "Listening on" line; none when the child ended or `timeout`
    // passed first.
    std::optional<std::uint16_t> wait_listening(
        std::chrono::milliseconds timeout = std::chrono::seconds(120));

    // Asks the child to end (SIGTERM) and waits; true when it exited with status 0.
    bool stop();

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string log_filter_ = "info";
    std::vector<std::string> extra_env_;
    bool isolate_mounts_ = false;
    std::optional<std::pair<uid_t, gid_t>> run_as_;
};

// `text` percent-encoded for a query value, with "/" kept, as the tests send paths.
std::string query_escape(const std::string& text);

}  // namespace tavo::engine::testing
