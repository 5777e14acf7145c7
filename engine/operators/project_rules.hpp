#pragma once
// What the projects operator's changes of a whole project share with their handlers: the
// rescan kinds a client can ask for, and the test that a folder can become (or stay) a
// project's photo folder.

#include <cstdint>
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

// Every stage of a full scan has run (the stored status holds every bit of COMPLETE). The
// other bits (archived, failed) do not make a scanned project incomplete.
bool is_complete(std::int32_t status);
// The project was archived: its photos are gone and no scan brings them back.
bool is_archived(std::int32_t status);

}  // namespace tavo::engine::operators
