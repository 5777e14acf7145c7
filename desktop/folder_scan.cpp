/*
 * Walks a folder tree for photos and joins them with ratings from three places: sidecars, saved
 * cull states and an override map. A photo's id, its path relative to the scanned root, is what
 * ties the three together. `run_folder_analysis` builds the list with sidecar values,
 * `merge_stored_ratings` overwrites those with saved ones, and `apply_rating_overrides` overwrites
 * again, so the later steps win only when called in that order. The walk and the search for rated
 * subfolders prune by similar rules and share the same depth limit.
 */
#include "desktop/folder_scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "desktop/path_policy.hpp"
#include "desktop/photo_probe.hpp"
#include "desktop/unicode.hpp"
#include "desktop/xmp_sidecar.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// Only A to Z change; the bytes of UTF-8 letters beyond ASCII pass through as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// `unique_ptr` calls its deleter only for a non-null pointer, so a failed `opendir` never reaches
// `closedir`.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The names of a folder in listing order, "." and ".." left out; none when it cannot be
// listed.
std::optional<std::vector<std::string>> list_folder(const fs::path& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Follows symbolic links, as `stat` does, so a dangling link counts as absent.
bool holds_entry(const fs::path& folder, std::string_view name, bool regular_only) {
    struct stat st {};
    if (::stat((folder / name).c_str(), &st) != 0) return false;
    return !regular_only || S_ISREG(st.st_mode);
}

// `count` is one reference shared by the whole recursion, so the photo limit covers the tree and
// not each folder. A folder that can't be listed is passed over without an error.
void walk(const fs::path& folder, const std::string& rel_prefix, int depth, std::size_t& count,
          const std::function<void(const fs::path&, std::string_view)>& on_photo) {
    if (count >= kWalkPhotoLimit || depth > kWalkDepthLimit) return;
    const auto names = list_folder(folder);
    if (!names) return;
    std::vector<std::pair<fs::path, std::string>> subfolders;
    for (const std::string& name : *names) {
        if (name.starts_with('.') || ascii_lower(name) == "logo.png") continue;
        const fs::path path = folder / name;
        struct stat st {};
        // Links are followed, so a linked folder is walked like a real one; the depth limit bounds
        // a link that points back to a parent.
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // An entry of any kind with the marker's name prunes the folder here, but the root of
            // the walk is not tested for it.
            if (is_skipped_dir_name(name) || holds_entry(path, ".tavo_export_output", false))
                continue;
            subfolders.emplace_back(path, rel_prefix + name + "/");
        } else if (S_ISREG(st.st_mode) && is_supported_photo_path(path)) {
            if (count >= kWalkPhotoLimit) continue;
            ++count;
            on_photo(path, rel_prefix + name);
        }
    }
    // Subfolders wait until the folder's own photos are reported, then go in path order. This
    // decides which photos still fit under the limit: shallow ones come before those in their
    // subfolders.
    std::sort(subfolders.begin(), subfolders.end());
    for (const auto& [path, rel] : subfolders) walk(path, rel, depth + 1, count, on_photo);
}

// Adds a rating, keeping the one with the later time (the first on a tie).
void add_rating(std::map<std::string, SavedPhotoRating>& ratings, std::string key,
                const SavedPhotoRating& rating) {
    auto [it, inserted] = ratings.try_emplace(std::move(key), rating);
    if (!inserted && rating.updated_ms > it->second.updated_ms) it->second = rating;
}

}  // namespace

// The listed names match in exact case, the suffixes in any ASCII case: "Target" is walked,
// "Trip.LRDATA" is skipped.
bool is_skipped_dir_name(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kNames = {
        "target",      "Library",      "_Loai_Bo",     "_Thung_Rac",
        "01_Anh_Xuat", "node_modules", "Applications", "System Volume Information"};
    if (name.empty()) return false;
    if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
    const std::string lower = ascii_lower(name);
    return lower.ends_with(".lrdata") || lower.ends_with(".lrcat-data") ||
           lower.ends_with(".photoslibrary");
}

// `count` is not reset, so a caller that passes the same counter for several folders spends one
// limit across them.
void walk_photo_tree(const fs::path& folder, int depth, std::size_t& count,
                     const std::function<void(const fs::path&, std::string_view)>& on_photo) {
    walk(folder, "", depth, count, on_photo);
}

// Counting goes on after three samples. Entries already in `samples` use up those three places.
void walk_photo_folder(const fs::path& folder, int depth, std::size_t& count,
                       std::vector<std::string>& samples) {
    walk(folder, "", depth, count, [&samples](const fs::path& path, std::string_view) {
        if (samples.size() < 3) samples.push_back(path_text(path));
    });
}

// Reports parents before their children and never `folder` itself. A subfolder without ratings is
// still searched, since deeper ones may have them.
void collect_rated_subfolders(const fs::path& folder, int depth, std::vector<fs::path>& out) {
    if (depth > kWalkDepthLimit) return;
    const auto names = list_folder(folder);
    if (!names) return;
    for (const std::string& name : *names) {
        if (name.starts_with('.') || is_skipped_dir_name(name)) continue;
        const fs::path path = folder / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (holds_entry(path, ".tavo_export_output", true)) continue;
        // A folder counts as rated when its state lies either inside it or at the global path
        // derived from it.
        if (holds_entry(path, ".tavo_cache/cull_state.json", false) ||
            path_exists(global_cull_state_path(path_text(path)))) {
            out.push_back(path);
        }
        collect_rated_subfolders(path, depth + 1, out);
    }
}

// Compares whole normalized paths, so "/mnt" is refused while "/mnt/photos" passes. An empty key
// counts as a whole drive.
bool is_whole_drive(std::string_view folder) {
    static constexpr std::array<std::string_view, 11> kRoots = {
        "/",    "/home", "/root",  "/usr", "/etc",      "/var",
        "/opt", "/boot", "/media", "/mnt", "/run/media"};
    const std::string key = normalize_folder_path(folder);
    std::vector<std::string> candidates{key};
    std::error_code ec;
    if (!key.empty()) {
        // The resolved path is tested as well, so a link that leads to "/home" is caught. When
        // resolving fails, only the path as given is judged.
        const fs::path real = fs::canonical(fs::path(key), ec);
        if (!ec) candidates.push_back(normalize_folder_path(path_text(real)));
    }
    const auto home = user_home_folder();
    for (const std::string& c : candidates) {
        if (c.empty()) return true;
        if (std::find(kRoots.begin(), kRoots.end(), c) != kRoots.end()) return true;
        if (home && !normalize_folder_path(*home).empty() && c == normalize_folder_path(*home))
            return true;
    }
    return false;
}

// Ids from a subfolder's state are rewritten relative to the root: "x.jpg" rated in "day1/a"
// becomes "day1/a/x.jpg". If the root's state holds that id too, the later time wins, and a tie
// keeps the root's rating because it is added first.
std::map<std::string, SavedPhotoRating> collect_folder_ratings(std::string_view folder) {
    std::map<std::string, SavedPhotoRating> ratings;
    for (const auto& [id, rating] : try_load_folder_cull_state(folder)) {
        add_rating(ratings, to_nfc_string(id), rating);
    }
    std::vector<fs::path> subfolders;
    const fs::path root{std::string(folder)};
    // Starting at 1 makes the deepest folder reported the same level as the deepest one `walk`
    // reads when it starts at 0.
    collect_rated_subfolders(root, 1, subfolders);
    for (const fs::path& sub : subfolders) {
        const fs::path rel = sub.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") continue;
        const std::string prefix = path_text(rel.generic_string());
        for (const auto& [id, rating] : try_load_folder_cull_state(path_text(sub))) {
            add_rating(ratings, to_nfc_string(prefix + "/" + id), rating);
        }
    }
    return ratings;
}

// Fails only for a path that can't be reached or a whole drive; a folder that can't be listed
// gives an empty list.
base::Result<std::vector<PhotoItemMetadata>> run_folder_analysis(std::string_view folder,
                                                                 bool take_xmp) {
    const fs::path root{std::string(folder)};
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        return base::Error(fmt::format("Thư mục không tồn tại: {}", folder));
    }
    if (is_whole_drive(folder)) {
        return base::Error("Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa");
    }
    std::vector<PhotoItemMetadata> photos;
    std::size_t count = 0;
    walk_photo_tree(root, 0, count, [&](const fs::path& path, std::string_view rel) {
        auto probed = probe_photo_file(path);
        // The walk has already counted this file, so a failed probe still uses a place under the
        // photo limit.
        if (!probed.ok()) return;
        PhotoItemMetadata photo = std::move(probed).value();
        // Must be set before the sidecar is read, which takes the id, and it has to keep the form
        // that `collect_folder_ratings` builds its keys in.
        photo.id = path_text(fs::path(std::string(rel)));
        if (take_xmp) {
            const auto sidecar = read_xmp_sidecar(photo, photo.id);
            if (sidecar.stars) photo.stars = *sidecar.stars;
            if (sidecar.color_label) photo.color_label = *sidecar.color_label;
            // The source changes only when the sidecar supplied a value; otherwise the probe's own
            // stays.
            if (sidecar.stars || sidecar.color_label) photo.rating_source = "manual";
        }
        photos.push_back(std::move(photo));
    });
    return photos;
}

// Composing to NFC first makes both Unicode forms of a name give one key. Accented capitals still
// differ from their small letters.
std::string preview_index_key(std::string_view path) { return ascii_lower(to_nfc_string(path)); }

// A zero offset or length means there is no preview to record. Keys are prepared before `with`,
// and a newer location replaces an older one for the same file.
void record_preview_locations(EmbeddedPreviewIndex& index,
                              const std::vector<PhotoItemMetadata>& photos) {
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> entries;
    for (const auto& p : photos) {
        if (p.preview_offset != 0 && p.preview_length != 0) {
            entries.emplace_back(preview_index_key(p.file_path),
                                 std::pair(p.preview_offset, p.preview_length));
        }
    }
    if (entries.empty()) return;
    index.with([&entries](auto& map) {
        for (auto& [key, place] : entries) map.insert_or_assign(std::move(key), place);
    });
}

// A match replaces all five rating fields, including any taken from a sidecar; photos without a
// match keep theirs.
void merge_stored_ratings(std::string_view folder, std::vector<PhotoItemMetadata>& photos) {
    const auto ratings = collect_folder_ratings(folder);
    if (ratings.empty()) return;
    for (auto& photo : photos) {
        const auto it = ratings.find(to_nfc_string(photo.id));
        if (it == ratings.end()) continue;
        const SavedPhotoRating& r = it->second;
        photo.stars = r.stars;
        photo.pick_flag = r.pick_flag;
        photo.color_label = r.color_label.empty() ? "None" : r.color_label;
        photo.quick_bin = r.quick_bin;
        photo.rating_source = r.rating_source;
    }
}

// With no saves pending, overrides older than the scan's start yield to what the scan read and are
// then erased: for a start of 1000, one from 900 goes and one from 1000 is applied and kept. While
// saves are pending, every match is applied and nothing is erased.
void apply_rating_overrides(RatingOverrides& overrides, std::string_view folder,
                            std::vector<PhotoItemMetadata>& photos, std::int64_t scan_start_ms,
                            bool saves_pending) {
    const std::string folder_text(folder);
    overrides.with([&](auto& map) {
        for (auto& photo : photos) {
            // The folder is compared as given, without normalizing, so callers must spell it as it
            // was stored.
            const auto it = map.find({folder_text, photo.id.empty() ? photo.file_name : photo.id});
            if (it == map.end()) continue;
            const SavedPhotoRating& r = it->second;
            if (!saves_pending && r.updated_ms < scan_start_ms) continue;
            photo.stars = r.stars;
            photo.pick_flag = r.pick_flag;
            photo.color_label = r.color_label.empty() ? "None" : r.color_label;
            photo.quick_bin = r.quick_bin;
            photo.rating_source = r.rating_source;
        }
        if (saves_pending) return;
        // Runs over the whole map but touches this folder's entries only, including those whose
        // photo is not in the list.
        std::erase_if(map, [&](const auto& entry) {
            return entry.first.first == folder_text && entry.second.updated_ms < scan_start_ms;
        });
    });
}

}  // namespace tavo::desktop
