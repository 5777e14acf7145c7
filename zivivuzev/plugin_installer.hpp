#pragma once
// Installing the catalog editor's plug-in, through which it calls the engine.

#include <cstdint>

#include "base/error.hpp"

namespace tavo::zivivuzev {

// Installs the plug-in and points it at the engine on the loopback interface with
// `port`. The catalog editor has no Linux version, so on Linux this always fails with
// a clear message and installs nothing.
base::Result<void> write_plugin_settings(std::uint16_t port);

}  // namespace tavo::zivivuzev
