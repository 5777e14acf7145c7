#pragma once
// Bringing the disk-dependent facts of the saved project list up to date: whether each
// root folder is present, how many photos it holds and how many were picked, and that its
// cover images exist. The list is changed in memory only; callers save it themselves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/folders/projects.hpp"

namespace tavo::desktop {

struct FolderTotals {
    std::uint64_t photo_count = 0;
    std::uint64_t picked_count = 0;
    std::vector<std::string> cover_candidates;  // at most 3, the root folder's first
};

// The picked photos recorded for a folder and its rated subfolders. A rating stored under
// a name without extension is not counted again when one exists for a file of that name.
std::uint64_t count_picked_photos(std::string_view folder);

// Photos, picked photos and cover candidates of a root folder and its extra folders.
FolderTotals project_folder_totals(std::string_view root_folder,
                                   const std::vector<std::string>& extra_folders);

// Refreshes every project of the list in place; renders the covers of a present project
// whose first cover file is missing. Never fails.
void refresh_project_list(std::vector<StudioProject>& projects);
// The same with the vision tool given (none: no tool).
void refresh_project_list(std::vector<StudioProject>& projects,
                          const std::optional<std::filesystem::path>& tool);

// Recounts the saved project whose root folder is `folder` (an existing directory) and
// renews its covers when one of them is gone; the list is written only when a count or the
// covers changed. None when the folder is not a directory or no project has it; a message
// when the list cannot be read or written. The walk runs without the list's lock.
base::Result<std::optional<StudioProject>> refresh_project_by_root(
    std::string_view folder, const std::optional<std::filesystem::path>& tool);

}  // namespace tavo::desktop
