#pragma once
// Removing a folder of the engine's own with everything in it, safely: a symbolic link
// is removed as the link itself, never followed, and nothing on another file system (a
// volume still mounted inside the folder) is entered or removed.

#include <filesystem>

#include "base/error.hpp"

namespace tavo::os {

// Removes `root` and its content. Nothing there is not an error. Everything that can be
// removed is; the first failure is returned (with the path), and a mount point inside the
// folder counts as one ("'{}' is on another file system").
base::Result<void> remove_tree(const std::filesystem::path& root);

}  // namespace tavo::os
