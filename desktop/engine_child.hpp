#pragma once
// The engine `tavo-revera-engine` as the desktop application's child process: started on
// demand, reused while it listens, and stopped when the application ends. Once the
// application is quitting no new engine child is ever started.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tavo::desktop {

inline constexpr std::string_view kProductName = "Tavo Raw";
inline constexpr std::uint16_t kEnginePort = 33045;

// Set once the application is ending; never cleared. Written with release ordering and
// read with acquire ordering.
extern std::atomic<bool> APP_QUITTING;  // NOLINT(readability-identifier-naming)
inline bool app_quitting() { return APP_QUITTING.load(std::memory_order_acquire); }
inline void set_app_quitting() { APP_QUITTING.store(true, std::memory_order_release); }

// Where the engine is found and how long its port is waited for.
struct EngineSettings {
    std::optional<std::filesystem::path> program;  // none: beside the running executable
    std::uint16_t port = kEnginePort;
    int port_polls = 120;
    std::chrono::milliseconds poll_interval{50};
};

// The settings used by `ensure_engine_running`; tests point them at a stand-in engine.
void set_engine_settings(EngineSettings settings);
EngineSettings engine_settings();

// True when something accepts TCP connections on 127.0.0.1 at `port`.
bool engine_port_open(std::uint16_t port);

// The engine's base URL "http://127.0.0.1:33045". Fails at once with "Tavo Raw is
// shutting down" while quitting; reuses a listening engine or the running child; else
// starts the child, keeps it in the engine slot and waits for its port ("{program} did not
// bind port {port} in time", or the start's own failure).
base::Result<std::string> ensure_engine_running();

// The process id of the engine child in the slot, if any.
std::optional<pid_t> engine_child_pid();

// Takes the engine child out of its slot, kills it unless it has already been collected,
// and waits for it. Does nothing when the slot is empty.
void stop_engine();

}  // namespace tavo::desktop
