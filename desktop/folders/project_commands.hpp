#pragma once
// The bodies of the projects dashboard's commands: list, create, archive, delete and
// recount projects. Each runs on a blocking thread; changes to the list are made under
// `projects_lock` from a fresh read, and photo walks and cover renders happen outside it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/folders/projects.hpp"

namespace tavo::desktop {

// The vision tool the covers are rendered with (none: no tool).
using CoverTool = std::optional<std::filesystem::path>;

// The list as the front-end receives it: one object per project, in list order.
nlohmann::json projects_to_json(const std::vector<StudioProject>& projects);

// The name of a project made without one: the folder's own name when its key ends in an
// ordinary name, else "Dự Án Mới".
std::string default_project_name(const std::string& folder_key);

// The saved list with its disk facts brought up to date (nothing is written), every
// project's folders granted.
base::Result<std::vector<StudioProject>> list_projects(GrantedFolders& granted,
                                                       const CoverTool& tool);

// The project of `root_folder`: the one already saved for that folder key (recounted), or
// a new one at the front of the list. Blank texts take the folder's name, "Khách Hàng" and
// "Ảnh Cưới".
base::Result<StudioProject> create_project(GrantedFolders& granted, const std::string& name,
                                           const std::string& client_name,
                                           const std::string& shoot_type,
                                           const std::string& root_folder, const CoverTool& tool);

// Archives or restores the first project with the id (when not empty) or the root folder
// (when given); "Không tìm thấy dự án" when none matches.
base::Result<StudioProject> set_project_archived(const std::string& project_id,
                                                 const std::optional<std::string>& root_folder,
                                                 bool archived);

// Removes every project that matches as above, then their covers and those of
// `root_folder`. Nothing in the photo folders is touched. The list as saved.
base::Result<std::vector<StudioProject>> delete_project(
    const std::string& project_id, const std::optional<std::string>& root_folder);

// Recounts the given root folders, or (none or empty) every present project that is not
// archived, then lists as `list_projects` does.
base::Result<std::vector<StudioProject>> refresh_project_disk_counts(
    GrantedFolders& granted, const std::optional<std::vector<std::string>>& root_folders,
    const CoverTool& tool);

}  // namespace tavo::desktop
