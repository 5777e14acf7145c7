#pragma once
// What the projects operator's changes of a whole project share with their handlers: the
// rescan kinds a client can ask for, and the test that a folder can become (or stay) a
// project's photo folder.

#include <string_view>

#include "base/error.hpp"

namespace tavo::engine::operators {

// How much of a project a rescan redoes, in the order of its codes. Each asks the scanner
// for the scan of the same name.
enum class RescanKind { Force = 0, Update = 1, Rederive = 2 };

// "force", "update", "rederive", matched exactly; anything else is "unknown variant `{}`,
// expected one of `force`, `update`, `rederive`" (no status: it rejects the query).
base::Result<RescanKind> parse_rescan_mode(std::string_view text);
std::string_view to_text(RescanKind kind);

// A project's photo folder must be an existing directory, given by an absolute path. A
// scan of a folder that is not there finds no photos and would drop every stored one, so
// anything else is refused with 400 "'{}' is not an existing folder".
base::Result<void> check_project_folder(std::string_view path);

}  // namespace tavo::engine::operators
