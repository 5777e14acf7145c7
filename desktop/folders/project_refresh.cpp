/*
 * Measures project folders on disk and fits the stored projects to what it finds, in two ways.
 * refresh_project_list corrects a list in the caller's memory, taking no lock and saving nothing;
 * it walks a folder only when the photo count or the covers are lacking. refresh_project_by_root
 * does a full walk for one project and saves differences under projects_lock, so its caller must
 * not hold that lock. Both rely on project_folder_totals for photo totals and on
 * count_picked_photos for picks.
 */
#include "desktop/folders/project_refresh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "desktop/core/helper_process.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/folders/project_covers.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// A flag of 1 is a pick and -1 never is, whatever the stars; with other flags the stars decide. So
// flag 0 with 3 stars counts, and flag -1 with 5 stars does not.
bool is_picked(const SavedPhotoRating& r) {
    return r.pick_flag == 1 || (r.pick_flag != -1 && r.stars != 0);
}

std::string_view last_component(std::string_view key) {
    const std::size_t slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// The position of the extension's "." in the key's last component, when it has one.
std::optional<std::size_t> extension_dot(std::string_view key) {
    const std::string_view name = last_component(key);
    if (name == ".." || name.size() < 2) return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A dot at the start is part of the name, so .hidden has no extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // Turns the dot's place in the name into one in the whole key: sub/IMG_1.CR2 has 13 characters
    // and a name of 9 with its dot at 5, so the result is 13 - 9 + 5 = 9.
    return key.size() - name.size() + dot;
}

bool refresh_is_directory(std::string_view path) {
    struct stat st{};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool refresh_is_regular_at(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Picked photos of the root folder and every extra folder.
std::uint64_t picked_in_project(const StudioProject& project) {
    std::uint64_t picked = count_picked_photos(project.root_folder);
    for (const auto& extra : project.extra_folders) picked += count_picked_photos(extra);
    return picked;
}

}  // namespace

std::uint64_t count_picked_photos(std::string_view folder) {
    const std::string_view trimmed = trim_unicode_white_space(folder);
    if (trimmed.empty()) return 0;
    const auto ratings = collect_folder_ratings(trimmed);
    std::set<std::string_view> stems;
    for (const auto& [key, rating] : ratings) {
        if (const auto dot = extension_dot(key))
            stems.insert(std::string_view(key).substr(0, *dot));
    }
    std::uint64_t count = 0;
    for (const auto& [key, rating] : ratings) {
        if (!is_picked(rating)) continue;
        // A key without an extension is taken as the same photo as a key that adds one, and only
        // the latter counts. IMG_1 and IMG_1.CR2 both picked give 1; if only IMG_1 is picked the
        // result is 0, since the fuller key's rating decides. IMG_1.CR2 and IMG_1.JPG count
        // separately.
        if (stems.empty() || extension_dot(key) || !stems.contains(key)) ++count;
    }
    return count;
}

FolderTotals project_folder_totals(std::string_view root_folder,
                                   const std::vector<std::string>& extra_folders) {
    FolderTotals totals;
    std::size_t count = 0;
    walk_photo_folder(fs::path(std::string(root_folder)), 0, count, totals.cover_candidates);
    totals.photo_count = count;
    totals.picked_count = count_picked_photos(root_folder);
    for (const std::string& extra : extra_folders) {
        std::size_t extra_count = 0;
        std::vector<std::string> samples;
        walk_photo_folder(fs::path(extra), 0, extra_count, samples);
        totals.photo_count += extra_count;
        totals.picked_count += count_picked_photos(extra);
        for (auto& s : samples) {
            // The root's own candidates come first and extra folders only fill up to three: with
            // two from the root, the first new path of an extra folder is taken and the rest are
            // dropped.
            if (totals.cover_candidates.size() >= 3) break;
            if (std::find(totals.cover_candidates.begin(), totals.cover_candidates.end(), s) ==
                totals.cover_candidates.end()) {
                totals.cover_candidates.push_back(std::move(s));
            }
        }
    }
    return totals;
}

void refresh_project_list(std::vector<StudioProject>& projects,
                          const std::optional<fs::path>& tool) {
    for (StudioProject& p : projects) {
        p.folder_exists = refresh_is_directory(p.root_folder);
        // Root and extra folders alike, so the count does not depend on whether this
        // refresh also recounted the photos.
        p.picked_count = picked_in_project(p);
        if (!p.folder_exists) continue;
        if (p.photo_count == 0 || p.cover_photos.empty()) {
            FolderTotals totals = project_folder_totals(p.root_folder, p.extra_folders);
            p.picked_count = totals.picked_count;
            // A walk that finds no photo keeps the earlier photo count and covers.
            if (totals.photo_count != 0) {
                p.photo_count = totals.photo_count;
                if (p.cover_photos.empty()) p.cover_photos = totals.cover_candidates;
                // An empty text is what older lists wrote for no cover.
                if ((!p.cover_photo_path || p.cover_photo_path->empty()) &&
                    !totals.cover_candidates.empty())
                    p.cover_photo_path = totals.cover_candidates.front();
            }
        }
        // Only the image at position 0 is looked for; while it exists the covers are not rendered
        // again here.
        if (!p.cover_photos.empty() &&
            !refresh_is_regular_at(project_cover_path(p.root_folder, 0))) {
            refresh_project_covers(p.root_folder, p.cover_photos, tool);
        }
    }
}

base::Result<std::optional<StudioProject>> refresh_project_by_root(
    std::string_view folder, const std::optional<fs::path>& tool) {
    using Outcome = std::optional<StudioProject>;
    const std::string key = normalize_folder_path(folder);
    // An absent folder returns before anything is counted, so a drive that is not connected does
    // not set the saved counts to zero.
    if (key.empty() || !refresh_is_directory(key)) return Outcome();
    const auto find = [&](std::vector<StudioProject>& list) {
        return std::find_if(list.begin(), list.end(), [&](const StudioProject& p) {
            return same_folder(p.root_folder, key);
        });
    };

    TAVO_TRY(auto listed, load_projects());
    const auto it = find(listed);
    if (it == listed.end()) return Outcome();
    // The walk may take long: it runs before the lock, and the project is found again
    // under it so that a change made meanwhile is kept.
    const FolderTotals totals = project_folder_totals(key, it->extra_folders);

    StudioProject project;
    {
        std::lock_guard lock(projects_lock());
        TAVO_TRY(auto current, load_projects());
        const auto at = find(current);
        if (at == current.end()) return Outcome();
        bool changed = false;
        if (at->photo_count != totals.photo_count) {
            at->photo_count = totals.photo_count;
            changed = true;
        }
        if (at->picked_count != totals.picked_count) {
            at->picked_count = totals.picked_count;
            changed = true;
        }
        // One missing photo replaces the whole set, but only when the walk found candidates;
        // otherwise the old paths stay.
        const bool cover_gone =
            at->cover_photos.empty() ||
            std::any_of(at->cover_photos.begin(), at->cover_photos.end(),
                        [](const std::string& c) { return !refresh_is_regular_at(fs::path(c)); });
        if (cover_gone && !totals.cover_candidates.empty()) {
            at->cover_photos = totals.cover_candidates;
            at->cover_photo_path = totals.cover_candidates.front();
            changed = true;
        }
        at->folder_exists = true;  // seen, but not worth a write on its own
        // Saving only on a difference keeps updated_at from moving with each recount.
        if (changed) {
            at->updated_at = local_timestamp_now();
            TAVO_TRY_VOID(save_projects(current));
        }
        project = *at;
    }
    // Runs even when nothing changed, which also lets the manifest's touched_ms be renewed for
    // pruning. The lock is already free, as rendering can be slow.
    refresh_project_covers(key, project.cover_photos, tool);
    return Outcome(std::move(project));
}

void refresh_project_list(std::vector<StudioProject>& projects) {
    refresh_project_list(projects, vision_helper_path());
}

}  // namespace tavo::desktop
