#pragma once
// The engine `tavo-revera-engine` as the desktop application's child process: where its
// executable and folders are, the command line and environment it is started with, the
// one-time seeding of its models folder, the one slot that holds the child, and the wait
// until it accepts connections on 127.0.0.1 at the engine port (33045 unless the user sets
// TAVO_ENGINE_PORT). A listening engine is reused; once the application is quitting no new
// engine child is ever started.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tavo::desktop {

inline constexpr std::string_view kProductName = "Tavo Raw";
inline constexpr std::string_view kEngineProgramName = "tavo-revera-engine";
inline constexpr std::uint16_t kEnginePort = 33045;
// The variable a user sets to run the desktop's engine on another port: two desktops on one
// machine, or a port another program already holds.
inline constexpr std::string_view kEnginePortVariable = "TAVO_ENGINE_PORT";
// The variable through which the engine is given the window's token, and the token: made
// once per process from the system's random source (64 hex digits). The window's page adds
// it to the engine images it loads, which its web view marks as another site's; the engine
// refuses such requests of any page without it.
inline constexpr std::string_view kEngineWindowTokenVariable = "TAVO_ENGINE_WINDOW_TOKEN";
const std::string& engine_window_token();
// One connection attempt to the engine port gives up after this long.
inline constexpr std::chrono::milliseconds kEngineConnectLimit{65};
// Every remote service the engine is given points here: nothing listens on port 1.
inline constexpr std::string_view kEngineNoServiceUrl = "http://127.0.0.1:1/";

// Set once the application is ending; never cleared. Written with release ordering and
// read with acquire ordering.
extern std::atomic<bool> APP_QUITTING;  // NOLINT(readability-identifier-naming)
inline bool app_quitting() { return APP_QUITTING.load(std::memory_order_acquire); }
inline void set_app_quitting() { APP_QUITTING.store(true, std::memory_order_release); }

// Where the engine is found and how long its port is waited for. Tests point these at a
// stand-in engine on a port of their own.
struct EngineSettings {
    // The engine executable; none: looked up by `engine_resource_dir`. Its folder is the
    // resource folder whose `models` seed the models folder.
    std::optional<std::filesystem::path> program;
    std::uint16_t port = kEnginePort;
    int port_polls = 120;  // pauses between connection attempts (one attempt more)
    std::chrono::milliseconds poll_interval{50};
};

void set_engine_settings(EngineSettings settings);
EngineSettings engine_settings();

// The engine port that `value` (the text of TAVO_ENGINE_PORT, null when unset) chooses:
// `kEnginePort` when unset or empty, else a decimal number from 1024 to 65535 (the ports
// below 1024 are the system's). Anything else fails with "TAVO_ENGINE_PORT must be a port
// number from 1024 to 65535, not \"{value}\"".
base::Result<std::uint16_t> engine_port_setting(const char* value);

// The engine's folders on this machine. The data folder holds its database and caches:
// `${XDG_DATA_HOME:-$HOME/.local/share}/Tavo Raw/revera-engine`; the log folder is
// `${XDG_STATE_HOME:-$HOME/.local/state}/Tavo Raw/logs/revera-engine`.
struct EngineDataPaths {
    std::filesystem::path data;
    std::filesystem::path logs;

    [[nodiscard]] std::filesystem::path database() const { return data / "data.db"; }
    [[nodiscard]] std::filesystem::path preview_cache() const { return data / "previewCache"; }
    [[nodiscard]] std::filesystem::path cover_cache() const { return data / "coverCache"; }
    [[nodiscard]] std::filesystem::path ai_thumbs() const { return data / "ai-upload"; }
    [[nodiscard]] std::filesystem::path models() const { return data / "models"; }
};

// Pure path arithmetic from HOME (else the user database) and the XDG folders; creates
// nothing. Fails with "Cannot resolve home directory".
base::Result<EngineDataPaths> engine_data_paths();

// Model folders of earlier installations, read in this order when seeding; only those
// that exist are used.
std::vector<std::filesystem::path> legacy_model_folders();

// The folder of the engine executable: beside the running executable, else the install
// layout `<root>/lib/tavo-raw/revera-engine` of `<root>/bin/tavo-raw`. Present only when
// `tavo-revera-engine` there is a regular file (links followed).
std::optional<std::filesystem::path> engine_resource_dir();

// The engine's eighteen arguments after the program name, in their fixed order.
std::vector<std::string> engine_arguments(const EngineDataPaths& paths, std::uint16_t port);
// The variables set on top of the application's own environment, in order.
std::vector<std::pair<std::string, std::string>> engine_environment(const EngineDataPaths& paths);

// Puts one model file at `target` without ever replacing a non-empty file: a hard link
// to `source`, else a copy through a temporary sibling renamed into place. Every failure
// is ignored.
void place_model_file(const std::filesystem::path& source, const std::filesystem::path& target);
// Places every entry of `source` (none when empty or not a folder) and then the `.nml`
// files and `.fingerprints.json` of the legacy model folders into `models`. Seedings never
// overlap; failures are ignored.
void seed_models_dir(const std::filesystem::path& source, const std::filesystem::path& models);

// One connection attempt to 127.0.0.1:`port` within `kEngineConnectLimit`; the connection
// is closed at once.
bool engine_port_open(std::uint16_t port);

// The owner of the socket listening on TCP `port` on this machine, from the kernel's socket
// tables; none when no socket listens there or the tables cannot be read.
std::optional<uid_t> engine_port_owner(std::uint16_t port);
// Replaces how the owner of the engine port's socket is found (tests stand in another user
// with it); an empty function restores `engine_port_owner`.
void set_engine_port_owner_lookup(std::function<std::optional<uid_t>(std::uint16_t port)> lookup);

// The engine's base URL "http://127.0.0.1:{port}", once something accepts connections
// there: a listening engine is used as it is when its socket belongs to this user (another
// user's engine would show and take this user's work: it fails with "Port {port} is held
// by another user's program; Tavo Raw starts no engine beside it"); else a child is
// started unless one is
// still running, and its port waited for. Fails with "Tavo Raw is shutting down", "Tavo
// Revera Engine binary not found in Tavo Raw resources", "Cannot resolve home directory",
// "Failed to spawn tavo-revera-engine: {os error}" or the wait's failure. Blocks for up to
// several seconds. The child is started from one long-lived thread and gets SIGKILL when
// the application's process ends, however it ends.
base::Result<std::string> ensure_engine_running();

// How much lower than the application's the engine's scheduling priority is (its nice value
// above the application's).
inline constexpr int kEngineNiceness = 5;

// How many engine children this run of the application started, and when the last one
// was started (milliseconds since the epoch; 0 before the first). More than one: the engine
// stopped and was started again, which the window tells the photographer.
struct EngineStarts {
    std::uint64_t count = 0;
    std::int64_t last_ms = 0;
};
EngineStarts engine_starts();

// The process id of the engine child in the slot, if any.
std::optional<pid_t> engine_child_pid();

// Takes the engine child out of its slot, closes its standard input, kills it unless it
// has already been collected, and waits for it. Does nothing when the slot is empty.
void stop_engine();

}  // namespace tavo::desktop
