#pragma once
// What the window tests and the window bench share: scripts run in the real page as a
// user's clicks and keys reach it, the main loop turned while they wait, and the small
// helpers around the sessions they start.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/tests/temp_dir.hpp"

namespace tavo::desktop::testing {

// The helpers every page script can use: sleep, $ and $$, text and shown, waitFor (which
// names what it waited for and the toasts it saw when it gives up), key, click, dblclick,
// and the grid's photo ids (gridIds, selectedId).
extern const char* const kPagePrelude;

// Runs `body`, the body of an async function returning a JSON-able value, in the page after
// kPagePrelude and `helpers` (a test's own functions), turning the main loop until it ends:
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
nlohmann::json run_in_page(void* view, std::string_view body, std::string_view helpers = {});

// Turns the main loop for `span`, so the page's timers and the commands' replies run.
void spin_for(std::chrono::milliseconds span);

// The exit code of child `pid` (128 + the signal for a signalled one) once it ends; after
// `limit` the child is killed and reaped and the answer is nothing.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit);

// A session: this test program started again as a child, which runs the application once.
// Its environment is this process's with the home, the XDG folders and the engine port (and
// the display, when one is given) of the test's own choosing, and `env` added.
struct SessionStart {
    std::filesystem::path home;
    std::uint16_t engine_port = 0;
    std::vector<std::string> env;  // "NAME=value", after the ones above
    // Where the child's standard error goes, and its standard output unless `output_too`
    // is false.
    std::filesystem::path errors;
    bool output_too = true;
    std::optional<std::string> display;
    // Whether the child is sent SIGTERM when this process ends.
    bool quits_with_test = false;
};
// Starts the session and answers its process id (-1 when it could not be forked).
pid_t start_session(const SessionStart& start);

// The whole of a file, empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);

// The output of a shell command, or nothing when it could not be run or failed.
std::optional<std::string> command_output(const std::string& command);

// `s` quoted for the shell.
std::string shell_quote(std::string_view s);

// The processes other than this one whose HOME is `folder` or lies inside it: a session's
// application, its web view's processes and its engine.
std::vector<pid_t> processes_at_home(const std::filesystem::path& folder);

// What a process's descriptors show ("socket:[inode]") for the sockets listening on
// 127.0.0.1:`port`, read from /proc/net/tcp.
std::set<std::string> listening_socket_links(std::uint16_t port);
// Whether process `pid` holds one of them.
bool listens_on(pid_t pid, std::uint16_t port);
// The process that holds one of them; none when no process does.
std::optional<pid_t> listener_of(std::uint16_t port);

// Ends the processes other than this one whose HOME lies in `folder` (SIGTERM, then SIGKILL
// for those left after ten seconds) and waits until they are gone. The web view's processes
// outlive the window until the application's process ends: they write its storage in the
// home as they go, so a home removed before they are gone is made again and left behind.
void end_processes_at_home(const std::filesystem::path& folder);

// A window test's folder for the homes of the sessions it starts, removed once their
// processes are gone.
class WindowRoot : public base::testing::TempDir {
  public:
    WindowRoot() = default;
    WindowRoot(const WindowRoot&) = delete;
    WindowRoot& operator=(const WindowRoot&) = delete;
    ~WindowRoot() { end_processes_at_home(path()); }
};

}  // namespace tavo::desktop::testing
