#pragma once
// Where the engine keeps its per-user state: one application-support folder, the
// optional `config.yml` inside it, and a process-wide registry of one lock per file
// path with which writers of a file serialise their read-modify-write cycles.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::config {

inline constexpr std::string_view kAppSupportFolderName = "com.tavo_core.select";
inline constexpr std::string_view kHomeUnavailableMessage =
    "Couldn't get user home directory to create database";

// ${XDG_DATA_HOME:-$HOME/.local/share}/com.tavo_core.select. An XDG_DATA_HOME that is not
// an absolute path is ignored, as the XDG rules say; without it, an unset, empty or
// relative HOME fails with "Couldn't get user home directory to create database".
base::Result<std::filesystem::path> application_support_dir();
// application_support_dir() / "config.yml"; checks neither the folder nor the file.
base::Result<std::filesystem::path> config_yml_path();

// Creates `folder` and whichever of its parents are missing, each readable by its owner
// only, whatever the umask allows: the per-user folders hold the user's settings, library
// and photos' data. A `folder` already there (of an older run) is tightened the same way;
// its parents that are there are left as they are. Errors: the folder that could not be
// made with the system's reason, or "{folder} is not a folder".
base::Result<void> create_private_folders(const std::filesystem::path& folder);

// The lock of one file path, the same object for every caller for the rest of the
// process. Paths are the same key when equal component by component: repeated
// separators, a trailing separator and "." components inside the path make no
// difference, ".." components and letter case do.
std::mutex& lock_for_path(const std::filesystem::path& path);
// The registry key of a path (exposed for tests).
std::string path_lock_key(const std::filesystem::path& path);

}  // namespace tavo::config
