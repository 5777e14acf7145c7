#pragma once
// Watching the project folders the front-end names while the application runs: every two
// seconds each folder is walked and compared with the last pass, so that a card being
// copied in or a folder being moved reaches the dashboard. A change is acted on (the
// project recounted, the folder's cached photo lists dropped) only once two passes in a
// row agree, so a copy in progress costs one walk per pass and nothing more. Polling
// needs nothing of the platform's file-event services and sees network and removable
// drives alike.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

inline constexpr std::size_t kMaxWatchedFolders = 16;
// A walk lists subfolders down to one level below the deepest folder it reads.
inline constexpr int kWatchDepthLimit = 4;
inline constexpr std::size_t kWatchImageLimit = 25000;

// What one walk of a watched folder found: its subfolders as paths relative to it ("/"
// between components, form C), in the order met, and its photos, at most 25,000.
struct ProjectFolderWalk {
    std::vector<std::string> subdirs;
    std::size_t image_count = 0;

    bool operator==(const ProjectFolderWalk&) const = default;
};

// Reads folders down to four levels below `folder`, passing over hidden entries,
// "logo.png", skipped folder names and export output folders. An unreadable folder
// contributes nothing.
ProjectFolderWalk walk_project_folder(const std::filesystem::path& folder);

// The watch list made of the front-end's folders: allowed absolute folders as folder keys,
// each once, in the given order, at most 16.
std::vector<std::string> watch_list_of(const std::vector<std::string>& folders);

// Replaces the watch list; a store left unusable keeps its old list.
void set_watched_project_folders(AppSharedState& state, const std::vector<std::string>& folders);

// Drops the cached photo lists of a folder and of every folder below it.
void drop_cached_photo_lists(PhotoListCache& cache, std::string_view folder_key);

// The payload of the `project-folder-changed` event.
struct ProjectFolderChange {
    std::string root_folder;
    std::vector<std::string> subdirs;
    std::size_t image_count = 0;
    bool subdirs_changed = false;
    bool settled = false;

    bool operator==(const ProjectFolderChange&) const = default;
};
nlohmann::json to_json(const ProjectFolderChange& change);

inline constexpr std::string_view kProjectFolderChangedEvent = "project-folder-changed";

// What the watcher does besides comparing: send an event, act on a settled folder (before
// its event is sent), and tell whether to stop.
struct ProjectWatcherHooks {
    std::function<void(const ProjectFolderChange&)> emit;
    std::function<void(const std::string& folder_key)> settled;
    std::function<bool()> stop;
};

// The comparing half of the watcher, one pass at a time; its state lives as long as it.
class ProjectFolderWatcher {
  public:
    explicit ProjectFolderWatcher(ProjectWatcherHooks hooks);

    // One pass over the watch list. False when `stop` answered true before a folder.
    bool pass(const std::vector<std::string>& folders);

  private:
    struct FolderState {
        std::vector<std::string> subdirs;
        std::size_t image_count = 0;
        std::optional<ProjectFolderWalk> pending;
    };
    void compare(const std::string& key, ProjectFolderWalk now);

    ProjectWatcherHooks m_hooks;
    std::map<std::string, FolderState> m_folders;
};

// Passes until `stop` answers true, each followed by `slices` sleeps of `slice` (two seconds
// in eight steps by default, `stop` asked before each), the watch list read afresh every
// pass.
void run_project_folder_watcher(AppSharedState& state, const ProjectWatcherHooks& hooks,
                                std::chrono::milliseconds slice = std::chrono::milliseconds(250),
                                int slices = 8);

}  // namespace tavo::desktop
