/*
 * Polls a list of folders and reports what changed in them since the previous pass. The
 * front-end's list is cleaned into folder keys and put in the shared state; the loop copies it out
 * for each pass, walks every listed folder that is present and compares the result with what it
 * last remembered. Differences leave through the hooks: new or vanished subfolders at once, photo
 * counts only when two consecutive walks agree. The remembered state belongs to one watcher object
 * and has no lock of its own, so passes must not overlap.
 */
#include "desktop/folders/project_watcher.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/folders/folder_scan.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

struct WatchDirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Follows links, so a link to a regular file marks the folder too, while a directory of that name
// does not. A failed stat reads as no marker.
bool holds_export_marker(const fs::path& folder) {
    struct stat st{};
    return ::stat((folder / ".tavo_export_output").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

enum class EntryKind { Other, Folder, PlainFile };

// The listing's own type where it gives one, so that plain files cost no stat: a link
// counts as a folder when it leads to one, and never as a photo.
EntryKind entry_kind(const dirent& e, const fs::path& path) {
    struct stat st{};
    switch (e.d_type) {
        case DT_DIR:
            return EntryKind::Folder;
        case DT_REG:
            return EntryKind::PlainFile;
        case DT_LNK:
            return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? EntryKind::Folder
                                                                         : EntryKind::Other;
        case DT_UNKNOWN:
            // Uses lstat so that a link is seen as a link; with stat, a link to a photo would be
            // counted as a plain file here but not on file systems that report the type.
            if (::lstat(path.c_str(), &st) != 0) return EntryKind::Other;
            if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
            if (S_ISREG(st.st_mode)) return EntryKind::PlainFile;
            if (S_ISLNK(st.st_mode))
                return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? EntryKind::Folder
                                                                             : EntryKind::Other;
            return EntryKind::Other;
        default:
            return EntryKind::Other;
    }
}

// Appends to `out` depth first. The root is depth 0, so folders at depth 4 are still read and
// their subfolders listed, but those are not opened. Links to folders are followed, and the depth
// limit is what ends a link that leads back up the tree.
void walk_level(const fs::path& folder, const std::string& relative, int depth,
                ProjectFolderWalk& out) {
    if (depth > kWatchDepthLimit || out.image_count >= kWatchImageLimit) return;
    std::vector<std::pair<fs::path, std::string>> subfolders;
    {
        std::unique_ptr<DIR, WatchDirCloser> dir(::opendir(folder.c_str()));
        if (!dir) return;
        while (const dirent* e = ::readdir(dir.get())) {
            const std::string_view name = e->d_name;
            if (is_passed_over_entry(name)) continue;
            const fs::path path = folder / name;
            switch (entry_kind(*e, path)) {
                case EntryKind::Folder: {
                    if (is_skipped_dir_name(name) || holds_export_marker(path)) break;
                    std::string child =
                        relative.empty() ? std::string(name) : relative + "/" + std::string(name);
                    // Only the reported text is put in form C. The path opened later keeps the
                    // bytes the listing gave, since a file system may hold the name in another
                    // form.
                    out.subdirs.push_back(to_nfc_string(path_text(fs::path(child))));
                    subfolders.emplace_back(path, std::move(child));
                    break;
                }
                case EntryKind::PlainFile:
                    if (out.image_count < kWatchImageLimit &&
                        is_supported_photo_path(fs::path(name)))
                        ++out.image_count;
                    break;
                case EntryKind::Other:
                    break;
            }
        }
    }
    // The folder is closed before descending, so a deep tree never holds many open.
    for (const auto& [path, child] : subfolders) walk_level(path, child, depth + 1, out);
}

// Keeps a missing root from being walked: the walk would come back empty and look as if every
// photo had vanished.
bool watch_is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ProjectFolderWalk walk_project_folder(const fs::path& folder) {
    ProjectFolderWalk out;
    walk_level(folder, "", 0, out);
    return out;
}

std::vector<std::string> watch_list_of(const std::vector<std::string>& folders) {
    std::vector<std::string> list;
    std::set<std::string> seen;
    for (const std::string& folder : folders) {
        if (list.size() >= kMaxWatchedFolders) break;
        if (!is_allowed_folder_path(folder)) continue;
        std::string key = normalize_folder_path(folder);
        if (key.empty() || !key.starts_with('/')) continue;
        // Checked on the key, so two spellings with one key take a single one of the 16 places.
        if (!seen.insert(key).second) continue;
        list.push_back(std::move(key));
    }
    return list;
}

void set_watched_project_folders(AppSharedState& state, const std::vector<std::string>& folders) {
    // Built before the store is entered, leaving only a move to do inside it.
    std::vector<std::string> list = watch_list_of(folders);
    (void)state.watched_project_folders.with(
        [&](std::vector<std::string>& watched) { watched = std::move(list); });
}

void drop_cached_photo_lists(PhotoListCache& cache, std::string_view folder_key) {
    // The added slash keeps siblings apart: for "/a/b" the list of "/a/b/c" is dropped and that of
    // "/a/bc" stays.
    const std::string below = std::string(folder_key) + "/";
    (void)cache.with([&](auto& lists) {
        std::erase_if(lists, [&](const auto& entry) {
            return entry.first == folder_key || entry.first.starts_with(below);
        });
    });
}

nlohmann::json to_json(const ProjectFolderChange& change) {
    return nlohmann::json{{"root_folder", change.root_folder},
                          {"subdirs", change.subdirs},
                          {"image_count", change.image_count},
                          {"subdirs_changed", change.subdirs_changed},
                          {"settled", change.settled}};
}

ProjectFolderWatcher::ProjectFolderWatcher(ProjectWatcherHooks hooks) : m_hooks(std::move(hooks)) {}

bool ProjectFolderWatcher::pass(const std::vector<std::string>& folders) {
    // A folder taken off the list is forgotten, so when it returns its first walk is a new
    // baseline and sends no event.
    std::erase_if(m_folders, [&](const auto& entry) {
        return std::find(folders.begin(), folders.end(), entry.first) == folders.end();
    });
    for (const std::string& key : folders) {
        if (m_hooks.stop && m_hooks.stop()) return false;
        // A folder that is gone (a drive unplugged) keeps what was last seen of it.
        if (!watch_is_directory(key)) continue;
        ProjectFolderWalk now = walk_project_folder(fs::path(key));
        // Directory order is not guaranteed, and the comparison is by position; unsorted, the same
        // subfolders could look like a change.
        std::sort(now.subdirs.begin(), now.subdirs.end());
        compare(key, std::move(now));
    }
    return true;
}

// The first sight of a folder is stored silently. Later, with 10 photos known and walks finding
// 14, 20 and 20, the first two only replace `pending`, and the third matches it and settles at 20.
// A walk that finds 10 again clears `pending` instead.
void ProjectFolderWatcher::compare(const std::string& key, ProjectFolderWalk now) {
    const auto found = m_folders.find(key);
    if (found == m_folders.end()) {
        m_folders.emplace(key, FolderState{std::move(now.subdirs), now.image_count, std::nullopt});
        return;
    }
    FolderState& state = found->second;
    if (now.subdirs == state.subdirs && now.image_count == state.image_count) {
        state.pending.reset();
        return;
    }
    const bool changed = now.subdirs != state.subdirs;
    ProjectFolderChange change{key, now.subdirs, now.image_count, changed, false};
    if (state.pending && *state.pending == now) {
        state.subdirs = std::move(now.subdirs);
        state.image_count = now.image_count;
        state.pending.reset();
        if (m_hooks.settled) m_hooks.settled(key);
        change.settled = true;
        if (m_hooks.emit) m_hooks.emit(change);
        return;
    }
    // Copied before the subfolders are moved out below. From here `pending` and the state hold the
    // same subfolders, which is why a settled event carries `subdirs_changed` as false.
    state.pending = now;
    if (changed) {
        // New or vanished subfolders are shown at once; the count waits until it settles.
        state.subdirs = std::move(now.subdirs);
        if (m_hooks.emit) m_hooks.emit(change);
    }
}

void run_project_folder_watcher(AppSharedState& state, const ProjectWatcherHooks& hooks,
                                std::chrono::milliseconds slice, int slices) {
    ProjectFolderWatcher watcher(hooks);
    const auto stopping = [&] { return hooks.stop && hooks.stop(); };
    while (!stopping()) {
        // Works on a copy, so the store is not held during the walks. If it gives none, the pass
        // gets an empty list and forgets its folders.
        const auto copied =
            state.watched_project_folders.with([](const std::vector<std::string>& w) { return w; });
        if (!watcher.pass(copied.value_or(std::vector<std::string>{}))) return;
        for (int i = 0; i < slices; ++i) {
            if (stopping()) return;
            std::this_thread::sleep_for(slice);
        }
    }
}

}  // namespace tavo::desktop
