#pragma once
// The engine's life between parsing its command line and exiting: worker pools,
// start-up steps, serving HTTP, and the graceful shutdown.

#include <cstdint>
#include <functional>
#include <optional>

#include "base/concurrency/stop.hpp"
#include "engine/lib/startup_settings.hpp"

namespace tavo::engine::lib {

struct RunHooks {
    // Called with the bound port once the server listens (tests use it).
    std::function<void(std::uint16_t)> on_listening;
};

// Serves until `shutdown` fires, then drains and returns. A fatal start-up failure is
// returned as an error whose top message is the stop's text.
base::Result<void> run(StartupSettings settings, base::StopToken shutdown, RunHooks hooks = {});

}  // namespace tavo::engine::lib
