#pragma once
// The route group through which the catalog editor's plug-in reaches the engine, all under
// /zivivuzev: the long poll (heartbeat), the plug-in's answers (message) and log records
// (log), and, for the engine's other clients, the plug-in's last state and its install and
// removal.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "engine/http/filter.hpp"
#include "engine/operators/lightroom_plugin.hpp"

namespace tavo::engine::handlers {

enum class PluginLogLevel { Trace, Debug, Info, Warn, Error };

// One log record of the plug-in, already formatted by it (its own UTC time first).
struct LogMessage {
    PluginLogLevel level = PluginLogLevel::Info;
    std::string message;
};

// The record from its JSON text: {"level":..,"message":..} (other keys ignored) or
// [level, message]; a level is "Trace"/"trace" ... "Error"/"error", or the object form
// {"Info": null}.
base::Result<LogMessage> read_log_message(std::string_view text);

// Draws 0 to 24; only a 0 sends an error record to analytics.
using SamplingDraw = std::function<unsigned()>;

// Writes the record to the engine's log (target "zivivuzev") and sends one error record in
// 25, on average, to analytics as "zivivuzev_error".
void log_plugin_message(const LogMessage& record, const SamplingDraw& draw = {});

// Seconds the long poll may wait for a command; 5 when not given.
struct HeartbeatQuery {
    std::uint64_t timeout = 5;
    static base::Result<HeartbeatQuery> from_query(const http::QueryParams& q);
};

struct LightroomPluginRoutes {
    operators::LightroomPlugin broker;
    // The engine's port, for the plug-in's settings.
    std::uint16_t port = 0;
    // Tests seed the sampling; the engine draws from a generator per thread.
    SamplingDraw draw;
    // Where installs and removals of the plug-in do their file work. A group built without
    // one (tests of the plug-in's own calls) answers those two routes as not built.
    std::shared_ptr<base::BlockingPool> blocking;
    // The installer's two operations; the plug-in installer's own when empty (tests give
    // failing ones).
    std::function<base::Result<void>(std::uint16_t)> install;
    std::function<base::Result<void>()> uninstall;
};

http::BoxedFilter lightroom_plugin_routes(LightroomPluginRoutes context);

}  // namespace tavo::engine::handlers
