/*
 * Carries out the dashboard commands as short read, change and save rounds over the stored project
 * list. create_project, set_project_archived and delete_project load the list under projects_lock
 * and save it before letting go, so an edit made by another thread is not overwritten from a stale
 * copy. Recounts go through refresh_project_by_root, which takes that lock itself, so it is called
 * here only while the lock is free. Listing corrects a copy in memory and grants the projects'
 * folders, and the recount command ends by listing, so its caller gets the list as it stands after
 * the saves.
 */
#include "desktop/folders/project_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/folders/project_covers.hpp"
#include "desktop/folders/project_refresh.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void grant_project_folders(GrantedFolders& granted, const StudioProject& project) {
    grant_folder_access(granted, project.root_folder);
    for (const std::string& extra : project.extra_folders) grant_folder_access(granted, extra);
}

void grant_all(GrantedFolders& granted, const std::vector<StudioProject>& projects) {
    for (const StudioProject& project : projects) grant_project_folders(granted, project);
}

// The first project whose root folder has exactly this folder key.
const StudioProject* with_key(const std::vector<StudioProject>& projects, const std::string& key) {
    const auto it = std::find_if(projects.begin(), projects.end(), [&](const StudioProject& p) {
        return normalize_folder_path(p.root_folder) == key;
    });
    return it == projects.end() ? nullptr : &*it;
}

// A project given by id or by root folder; an empty id and an absent folder match nothing.
bool matches(const StudioProject& p, const std::string& project_id,
             const std::optional<std::string>& root_folder) {
    // Either test is enough: with an id that fits one project and a folder that fits another, both
    // match, so set_project_archived takes the one earlier in the list and delete_project removes
    // the two.
    if (!project_id.empty() && p.id == project_id) return true;
    return root_folder && same_folder(p.root_folder, *root_folder);
}

std::string project_trimmed(const std::string& text) {
    return std::string(trim_unicode_white_space(text));
}

// "proj-" and the creation instant in milliseconds. Two projects made within one
// millisecond would share an id, and deleting one by id would take the other along, so
// the instant moves on past any id the list already holds.
std::string new_project_id(const std::vector<StudioProject>& projects) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    const auto taken = [&](const std::string& id) {
        return std::any_of(projects.begin(), projects.end(),
                           [&](const StudioProject& p) { return p.id == id; });
    };
    // With the clock at 1000 and proj-1000 and proj-1001 in the list, the loop steps twice and
    // gives proj-1002. The id stays unique only if the list is read and saved under one hold of
    // projects_lock, as create_project does.
    std::string id = fmt::format("proj-{}", ms);
    while (taken(id)) id = fmt::format("proj-{}", ++ms);
    return id;
}

// The saved project of an existing folder key, recounted when it can be.
base::Result<StudioProject> existing_project(const StudioProject& loaded, const std::string& key,
                                             const CoverTool& tool) {
    // The recount comes back empty when the folder is not a directory or the project has left the
    // list meanwhile; the copy loaded earlier is then returned unchanged. A failed load or save is
    // passed on as an error.
    TAVO_TRY(auto refreshed, refresh_project_by_root(key, tool));
    return refreshed ? std::move(*refreshed) : loaded;
}

}  // namespace

std::string default_project_name(const std::string& folder_key) {
    const std::size_t slash = folder_key.rfind('/');
    // For example /photos/anna gives anna and a key without a slash is taken whole, while / leaves
    // an empty text and gets the fallback.
    const std::string last = slash == std::string::npos ? folder_key : folder_key.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return std::string(ui_text("New Project", "Dự Án Mới"));
    return last;
}

json projects_to_json(const std::vector<StudioProject>& projects) {
    json out = json::array();
    for (const StudioProject& p : projects) out.push_back(json::parse(to_json(p).dump()));
    return out;
}

base::Result<std::vector<StudioProject>> list_projects(GrantedFolders& granted,
                                                       const CoverTool& tool) {
    TAVO_TRY(auto projects, load_projects());
    refresh_project_list(projects, tool);
    grant_all(granted, projects);
    return projects;
}

base::Result<StudioProject> create_project(GrantedFolders& granted, const std::string& name,
                                           const std::string& client_name,
                                           const std::string& shoot_type,
                                           const std::string& root_folder, const CoverTool& tool) {
    const std::string key = normalize_folder_path(root_folder);
    // Shared by the three successful returns, so the folders are granted only after the recount or
    // the save went through.
    const auto finish = [&](StudioProject project) -> base::Result<StudioProject> {
        grant_project_folders(granted, project);
        return project;
    };

    // This first look takes no lock and spares the folder walk when the project is already saved;
    // the check is made again under the lock below.
    TAVO_TRY(auto listed, load_projects());
    if (const StudioProject* known = with_key(listed, key)) {
        TAVO_TRY(auto project, existing_project(*known, key, tool));
        return finish(std::move(project));
    }

    // The walk runs before the lock; only a creation for the same folder racing in between
    // makes it wasted.
    const FolderTotals totals = project_folder_totals(key, {});

    StudioProject project;
    {
        std::unique_lock lock(projects_lock());
        TAVO_TRY(auto current, load_projects());
        if (const StudioProject* known = with_key(current, key)) {
            const StudioProject found = *known;
            // The recount takes projects_lock itself, so it must be released first or this thread
            // would lock it twice.
            lock.unlock();
            TAVO_TRY(auto existing, existing_project(found, key, tool));
            return finish(std::move(existing));
        }
        const std::string now = local_timestamp_now();
        project.id = new_project_id(current);
        project.name = project_trimmed(name);
        if (project.name.empty()) project.name = default_project_name(key);
        project.client_name = project_trimmed(client_name);
        if (project.client_name.empty()) project.client_name = ui_text("Client", "Khách Hàng");
        project.shoot_type = project_trimmed(shoot_type);
        if (project.shoot_type.empty()) project.shoot_type = ui_text("Wedding", "Ảnh Cưới");
        project.root_folder = key;
        project.created_at = now;
        project.updated_at = now;
        project.photo_count = totals.photo_count;
        project.picked_count = totals.picked_count;
        // With no photo found the path stays unset rather than becoming an empty text.
        if (!totals.cover_candidates.empty())
            project.cover_photo_path = totals.cover_candidates.front();
        project.cover_photos = totals.cover_candidates;
        project.archived = false;
        project.folder_exists = is_directory(key);
        current.insert(current.begin(), project);
        TAVO_TRY_VOID(save_projects(current));
    }
    // Rendering may start the vision tool for up to three photos, so it waits until the lock is
    // free. It reports nothing, and a cover that fails does not undo the project just saved.
    refresh_project_covers(key, project.cover_photos, tool);
    return finish(std::move(project));
}

base::Result<StudioProject> set_project_archived(const std::string& project_id,
                                                 const std::optional<std::string>& root_folder,
                                                 bool archived) {
    std::lock_guard lock(projects_lock());
    TAVO_TRY(auto projects, load_projects());
    const auto it = std::find_if(projects.begin(), projects.end(), [&](const StudioProject& p) {
        return matches(p, project_id, root_folder);
    });
    if (it == projects.end())
        return base::Error(std::string(ui_text("Project not found", "Không tìm thấy dự án")));
    it->archived = archived;
    it->updated_at = local_timestamp_now();
    TAVO_TRY_VOID(save_projects(projects));
    return *it;
}

base::Result<std::vector<StudioProject>> delete_project(
    const std::string& project_id, const std::optional<std::string>& root_folder) {
    std::vector<StudioProject> kept;
    std::vector<std::string> removed_roots;
    {
        std::lock_guard lock(projects_lock());
        TAVO_TRY(auto projects, load_projects());
        // Projects that stay are moved over in their old order. When none matches, the list is
        // saved again with the same projects.
        for (StudioProject& p : projects) {
            if (matches(p, project_id, root_folder))
                removed_roots.push_back(p.root_folder);
            else
                kept.push_back(std::move(p));
        }
        TAVO_TRY_VOID(save_projects(kept));
    }
    // Covers go only after the save succeeded, so a failed save leaves the project with its
    // images.
    for (const std::string& root : removed_roots) remove_project_covers(root);
    // Also clears covers left for the given folder when no project matched it; a second removal of
    // the same files does nothing.
    if (root_folder) remove_project_covers(*root_folder);
    return kept;
}

base::Result<std::vector<StudioProject>> refresh_project_disk_counts(
    GrantedFolders& granted, const std::optional<std::vector<std::string>>& root_folders,
    const CoverTool& tool) {
    std::vector<std::string> roots;
    if (!root_folders || root_folders->empty()) {
        TAVO_TRY(auto projects, load_projects());
        refresh_project_list(projects, tool);
        for (const StudioProject& p : projects) {
            if (!p.archived && is_directory(p.root_folder)) roots.push_back(p.root_folder);
        }
    } else {
        // Folders named by the caller are taken as they are, archived projects included;
        // refresh_project_by_root passes over one that is absent or belongs to no project.
        roots = *root_folders;
    }
    // One folder that cannot be recounted does not stop the others.
    for (const std::string& root : roots) (void)refresh_project_by_root(root, tool);
    return list_projects(granted, tool);
}

}  // namespace tavo::desktop
