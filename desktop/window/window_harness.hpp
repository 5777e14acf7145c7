#pragma once
// What the window tests and the window bench share: scripts run in the real page as a
// user's clicks and keys reach it, the main loop turned while they wait, and the small
// helpers around the sessions they start.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// The whole of a file, empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);

// The output of a shell command, or nothing when it could not be run or failed.
std::optional<std::string> command_output(const std::string& command);

// `s` quoted for the shell.
std::string shell_quote(std::string_view s);

}  // namespace tavo::desktop::testing
