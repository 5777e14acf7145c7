#pragma once
// The crash-reporter child: a second copy of the engine, started with an argument that
// begins with "--crash-reporter-server", which writes a crash dump when the engine crashes
// and sends it to the crash-report service, then ends (status 0) once the engine is gone.
// The engine keeps a CrashReporterHandle while it runs; while it exists, a fatal signal in
// the engine makes the child write a dump.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "engine/crash_handler/client.hpp"

namespace tavo::engine::crash_handler {

inline constexpr std::string_view kServerArgument = "--crash-reporter-server";

// True when any argument begins with "--crash-reporter-server".
bool is_crash_reporter_child(int argc, const char* const* argv);

class CrashReporterHandle {
  public:
    virtual ~CrashReporterHandle() = default;
    // The child's process id.
    [[nodiscard]] virtual int child_pid() const = 0;
};

// In the engine: starts the child (this executable again), hands it the client's options
// and `dump_dir`, keeps it following the client's scope, and installs the fatal-signal
// handlers. Dropping the handle removes the handlers and lets the child end.
base::Result<std::shared_ptr<CrashReporterHandle>> start_minidump_reporting(
    const std::shared_ptr<Client>& client, const std::filesystem::path& dump_dir);

// In the child: serves crash requests until the engine is gone; an error means the
// server could not start.
base::Result<void> run_crash_reporter_server(int argc, const char* const* argv);

}  // namespace tavo::engine::crash_handler
