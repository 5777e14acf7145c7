#pragma once
// The engine's table of routes as the program builds it, described route by route: built
// in a folder of its own (its database, caches and workspaces) and shut down again.

#include <filesystem>
#include <vector>

#include "engine/http/filter.hpp"

namespace tavo::engine::testing {

std::vector<http::RouteDescription> engine_routes(const std::filesystem::path& dir);

}  // namespace tavo::engine::testing
