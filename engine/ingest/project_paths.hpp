#pragma once
// Where a path lies inside a project folder: the one rule that the start of an import, the
// copy into the project and the backup use to decide whether a destination or a file
// belongs to the project, and where below it.

#include <filesystem>
#include <optional>

namespace tavo::engine::ingest {

// The path relative to `folder` (empty for the folder itself), or nothing when the path is
// not inside it. Components are compared whole, so "/a/bc" is not under "/a/b" and repeated
// or trailing separators do not matter; a path that does not exist yet but is spelled
// inside the folder counts as inside. Otherwise both are resolved (links followed) and
// compared again; a path that cannot be resolved is not inside. A ".." component is never
// taken at its word: only the resolved form, where the file system has decided what it
// names, can place such a path inside the folder.
std::optional<std::filesystem::path> relative_to_project(const std::filesystem::path& path,
                                                         const std::filesystem::path& folder);

}  // namespace tavo::engine::ingest
