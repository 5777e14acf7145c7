#pragma once
// The engine's version as the cloud client reports it in its User-Agent.

#include <optional>
#include <string>

namespace tavo::cloud {

// Sets the version once; later calls are ignored and return false.
bool set_app_version(std::string version);
// The version, or nothing before it was set.
std::optional<std::string> app_version();

}  // namespace tavo::cloud
