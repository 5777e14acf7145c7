#include "desktop/folders/folder_scan.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/core/child_priority.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/cull/owed_sidecars.hpp"
#include "desktop/folders/stored_ratings.hpp"
#include "desktop/photos/bursts.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"
#include "desktop/xmp/xmp_update.hpp"
#include "xmp/property_changes.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavo_desktop::folder_scan";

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

bool scan_is_regular(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool holds_entry(const fs::path& folder, std::string_view name, bool regular_only) {
    struct stat st{};
    if (::stat((folder / name).c_str(), &st) != 0) return false;
    return !regular_only || S_ISREG(st.st_mode);
}

using FileVisitor = std::function<void(const fs::path&, std::string_view)>;

// `on_unread`, when given, sees the regular files that are not photos: the walk's rules
// decide what is listed and what is left out alike.
void walk(const fs::path& folder, const std::string& rel_prefix, int depth, std::size_t& count,
          const FileVisitor& on_photo, const FileVisitor& on_unread = {}) {
    if (count >= kWalkPhotoLimit || depth > kWalkDepthLimit) return;
    const auto names = list_folder(folder);
    if (!names) return;
    std::vector<std::pair<fs::path, std::string>> subfolders;
    for (const std::string& name : *names) {
        if (is_passed_over_entry(name)) continue;
        const fs::path path = folder / name;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (is_skipped_dir_name(name) || holds_entry(path, ".tavo_export_output", true))
                continue;
            subfolders.emplace_back(path, rel_prefix + name + "/");
        } else if (S_ISREG(st.st_mode) && is_supported_photo_path(path)) {
            if (count >= kWalkPhotoLimit) continue;
            ++count;
            on_photo(path, rel_prefix + name);
        } else if (S_ISREG(st.st_mode) && on_unread) {
            on_unread(path, rel_prefix + name);
        }
    }
    std::sort(subfolders.begin(), subfolders.end());
    for (const auto& [path, rel] : subfolders)
        walk(path, rel, depth + 1, count, on_photo, on_unread);
}

}  // namespace

bool is_passed_over_entry(std::string_view name) {
    return name.starts_with('.') || equals_ascii_icase(name, "logo.png");
}

bool is_skipped_dir_name(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kNames = {
        "target",      "Library",      "_Loai_Bo",     "_Thung_Rac",
        "01_Anh_Xuat", "node_modules", "Applications", "System Volume Information"};
    if (name.empty()) return false;
    if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
    const std::string lower = ascii_lowercase(name);
    return lower.ends_with(".lrdata") || lower.ends_with(".lrcat-data") ||
           lower.ends_with(".photoslibrary");
}

void walk_photo_folder(const fs::path& folder, int depth, std::size_t& count,
                       std::vector<std::string>& samples) {
    walk(folder, "", depth, count, [&samples](const fs::path& path, std::string_view) {
        if (samples.size() < 3) samples.push_back(path_text(path));
    });
}

void collect_rated_subfolders(const fs::path& folder, int depth, std::vector<fs::path>& out) {
    if (depth > kWalkDepthLimit) return;
    const auto names = list_folder(folder);
    if (!names) return;
    for (const std::string& name : *names) {
        if (name.starts_with('.') || is_skipped_dir_name(name)) continue;
        const fs::path path = folder / name;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (holds_entry(path, ".tavo_export_output", true)) continue;
        if (holds_entry(path, ".tavo_cache/cull_state.json", true) ||
            scan_is_regular(global_cull_state_path(path_text(path)))) {
            out.push_back(path);
        }
        collect_rated_subfolders(path, depth + 1, out);
    }
}

std::vector<fs::path> list_photo_files(const fs::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return {};
    if (is_whole_drive(path_text(folder))) return {};
    std::vector<std::pair<std::string, fs::path>> found;
    std::size_t count = 0;
    walk(folder, "", 0, count, [&found](const fs::path& path, std::string_view) {
        found.emplace_back(path_text(path), path);
    });
    // By the path's text, byte by byte: a/IMG_10.jpg before a/IMG_2.jpg before b/IMG_1.jpg.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> paths;
    paths.reserve(found.size());
    for (auto& [text, path] : found) paths.push_back(std::move(path));
    return paths;
}

bool is_unread_camera_file_path(const fs::path& path) {
    // Only raw files of cameras: a card or a shoot also holds sidecars, catalogs, videos
    // and notes, which are nobody's missing photos.
    static constexpr std::array<std::string_view, 24> kKinds = {
        "3fr", "ari", "bay", "crw", "dcr", "erf", "fff", "gpr", "iiq", "k25", "kdc", "mef",
        "mos", "mrw", "nrw", "pef", "ptx", "raw", "rwl", "sr2", "srf", "srw", "x3f", "eip"};
    const std::string name = path.filename().native();
    const auto ext = file_extension(name);
    if (!ext || ext->empty()) return false;
    const std::string lower = ascii_lowercase(*ext);
    return std::find(kKinds.begin(), kKinds.end(), lower) != kKinds.end();
}

LeftOutFiles list_left_out_files(const fs::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return {};
    if (is_whole_drive(path_text(folder))) return {};
    LeftOutFiles out;
    std::set<std::string> kinds;
    std::size_t count = 0;
    walk(
        folder, "", 0, count, [](const fs::path&, std::string_view) {},
        [&out, &kinds](const fs::path& path, std::string_view) {
            if (!is_unread_camera_file_path(path)) return;
            ++out.count;
            const std::string name = path.filename().native();
            std::string kind(*file_extension(name));
            for (char& c : kind) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
            kinds.insert(std::move(kind));
        });
    out.kinds.assign(kinds.begin(), kinds.end());
    return out;
}

std::map<std::string, SavedPhotoRating> collect_folder_ratings(std::string_view folder) {
    std::map<std::string, SavedPhotoRating> ratings;
    for (const auto& [id, rating] : try_load_folder_cull_state(folder)) {
        insert_rating_if_newer(ratings, to_nfc_string(id), rating);
    }
    std::vector<fs::path> subfolders;
    const fs::path root{std::string(folder)};
    collect_rated_subfolders(root, 1, subfolders);
    for (const fs::path& sub : subfolders) {
        const fs::path rel = sub.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") continue;
        const std::string prefix = path_text(rel.generic_string());
        for (const auto& [id, rating] : try_load_folder_cull_state(path_text(sub))) {
            insert_rating_if_newer(ratings, to_nfc_string(prefix + "/" + id), rating);
        }
    }
    return ratings;
}

std::size_t quick_scan_workers(std::size_t files, long processors) {
    if (files <= kQuickScanInlineLimit) return 0;
    const std::size_t online = processors > 0 ? static_cast<std::size_t>(processors) : 4;
    return std::min(std::max<std::size_t>(4, std::min<std::size_t>(online, 6)), files);
}

namespace {

// One probe that never throws: a file that cannot be read, or whose probe fails in any
// way, is left out of the list.
std::optional<PhotoItemMetadata> probe_quietly(const fs::path& path) {
    try {
        auto probed = probe_photo_file(path);
        if (!probed.ok()) return std::nullopt;
        return std::move(probed).value();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One file's probe and, when asked, what its XMP sidecar says: read by the same worker,
// since finding a JPEG's sidecar looks for its RAW partners under many names, which for a
// few thousand photos took longer than the probes.
struct ProbedFile {
    PhotoItemMetadata photo;
    std::optional<std::uint8_t> sidecar_stars;
    std::optional<std::string> sidecar_label;
};

std::optional<ProbedFile> probe_with_sidecar(const fs::path& path, bool read_sidecars) {
    auto probed = probe_quietly(path);
    if (!probed) return std::nullopt;
    ProbedFile out{std::move(*probed), std::nullopt, std::nullopt};
    if (read_sidecars) {
        try {
            XmpReadItem sidecar = read_xmp_sidecar(out.photo, out.photo.file_name);
            if (sidecar.found) {
                out.sidecar_stars = sidecar.stars;
                out.sidecar_label = std::move(sidecar.color_label);
            }
        } catch (const std::exception&) {
            // A sidecar that cannot be read leaves the stored rating in place.
        }
    }
    return out;
}

// Whether a sidecar's stars and label are the photo's own (a label left out agrees).
bool sidecar_agrees(const ProbedFile& sidecar, const PhotoItemMetadata& photo) {
    const auto label_key = [](std::string_view label) {
        std::string name = normalize_color_label(label);
        return name == "None" ? std::string() : name;
    };
    if (sidecar.sidecar_stars && *sidecar.sidecar_stars != photo.stars) return false;
    return !sidecar.sidecar_label ||
           label_key(*sidecar.sidecar_label) == label_key(photo.color_label);
}

// The probes of the files in file order; spread over worker threads for a larger folder,
// which with `yielding` run below the application's priority.
std::vector<ProbedFile> probe_files(const std::vector<fs::path>& files, bool read_sidecars,
                                    bool yielding) {
    std::vector<ProbedFile> photos;
    const std::size_t workers = quick_scan_workers(files.size(), ::sysconf(_SC_NPROCESSORS_ONLN));
    if (workers == 0) {
        for (const fs::path& path : files) {
            if (auto probed = probe_with_sidecar(path, read_sidecars))
                photos.push_back(std::move(*probed));
        }
        return photos;
    }
    std::atomic<std::size_t> next{0};
    std::mutex results_mutex;
    std::vector<std::pair<std::size_t, ProbedFile>> results;
    const auto work = [&] {
        // This thread only; it ends with the scan.
        if (yielding) lower_own_priority(kYieldingScanNiceness);
        std::vector<std::pair<std::size_t, ProbedFile>> mine;
        try {
            for (std::size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
                if (auto probed = probe_with_sidecar(files[i], read_sidecars))
                    mine.emplace_back(i, std::move(*probed));
            }
            std::lock_guard lock(results_mutex);
            for (auto& entry : mine) results.push_back(std::move(entry));
        } catch (const std::exception&) {
            // Out of memory while keeping results: the files this worker probed are left out.
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    std::sort(results.begin(), results.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    photos.reserve(results.size());
    for (auto& [index, photo] : results) photos.push_back(std::move(photo));
    return photos;
}

}  // namespace

base::Result<std::vector<PhotoItemMetadata>> run_folder_analysis(
    std::string_view folder, bool read_sidecars, std::size_t first_files, bool yielding,
    std::vector<RatingNotHeld>* not_held) {
    const fs::path root{std::string(folder)};
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) {
        return base::Error(
            ui_format("The folder does not exist: {}", "Thư mục không tồn tại: {}", folder));
    }
    if (is_whole_drive(folder)) {
        return base::Error(
            std::string(ui_text("Choose the folder of one shoot rather than a whole drive",
                                "Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa")));
    }
    std::vector<fs::path> files = list_photo_files(root);
    if (files.size() > first_files) files.resize(first_files);
    std::vector<ProbedFile> probed = probe_files(files, read_sidecars, yielding);
    std::vector<PhotoItemMetadata> photos;
    photos.reserve(probed.size());
    // What each file's sidecar says, by the file's path: the list is sorted into capture
    // order below, while the probes stay in file order.
    std::unordered_map<std::string, const ProbedFile*> sidecars;
    for (auto& p : probed) photos.push_back(std::move(p.photo));
    for (std::size_t i = 0; i < probed.size(); ++i) {
        if (probed[i].sidecar_stars || probed[i].sidecar_label)
            sidecars.emplace(photos[i].file_path, &probed[i]);
    }
    assign_photo_ids(photos, folder);
    assign_burst_groups(photos);
    pick_burst_heroes(photos);
    // Taken before the stored ratings are read: a photo rated while this open writes its
    // owed sidecar stays owed.
    const OwedMarks owed_before = read_sidecars ? owed_marks(folder) : OwedMarks{};
    const FolderCullState stored = gather_stored_ratings(folder, photos);
    const std::vector<const SavedPhotoRating*> applied = apply_stored_ratings(photos, stored);
    // The sidecars' stars and labels win over the stored ratings, except where the sidecar
    // is still owed its photo's rating (a desktop killed before the delayed write): there
    // the stored rating shows, and the sidecar is written now.
    const std::set<std::string> owed_keys =
        read_sidecars ? load_owed_sidecars(folder) : std::set<std::string>{};
    std::vector<const PhotoItemMetadata*> owed;
    // Owed by an earlier run to a rating that never got stored (it stopped between the two
    // writes), or to a photo that is gone: nothing is owed there. An owe of this run may
    // still be on its way to its store, and stays.
    std::set<std::string> owed_nothing;
    for (const auto& key : owed_keys)
        if (!owed_before.contains(key)) owed_nothing.insert(key);
    for (std::size_t i = 0; i < photos.size(); ++i) {
        PhotoItemMetadata& photo = photos[i];
        const std::string key = photo.photo_key();
        if (applied[i] != nullptr && owed_keys.contains(key)) {
            owed_nothing.erase(key);
            owed.push_back(&photo);
            continue;
        }
        const auto found = sidecars.find(photo.file_path);
        if (found == sidecars.end()) continue;
        const ProbedFile& sidecar = *found->second;
        // A sidecar that says what the folder's record holds is the one this application
        // wrote from it: the record's source (an automatic rating stays automatic) holds.
        // One that says anything else was changed by hand, here or in another editor.
        if (applied[i] != nullptr && sidecar_agrees(sidecar, photo)) continue;
        if (sidecar.sidecar_stars) photo.stars = *sidecar.sidecar_stars;
        if (sidecar.sidecar_label) photo.color_label = *sidecar.sidecar_label;
        photo.rating_source = "manual";
    }
    std::vector<std::string> settled(owed_nothing.begin(), owed_nothing.end());
    for (const PhotoItemMetadata* photo : owed) {
        if (auto written = update_rating_sidecar(*photo); !written.ok()) {
            TAVO_WARN(kTarget, "Could not write the sidecar owed to {}: {}", photo->file_path,
                      written.error().message());
            // Still owed, so every open tries again; until one succeeds the window names it.
            if (not_held && written.error().find_kind<xmp::ChangeNotHeld>())
                not_held->push_back({photo->id, photo->file_name, written.error().message()});
            continue;
        }
        settled.push_back(photo->photo_key());
    }
    if (auto done = settle_sidecars(folder, settled, owed_before); !done.ok()) {
        TAVO_WARN(kTarget, "Could not update the record of owed sidecars: {}",
                  done.error().message());
    }
    return photos;
}

std::string preview_index_key(std::string_view path) {
    return ascii_lowercase(to_nfc_string(path));
}

void record_preview_locations(EmbeddedPreviewIndex& index,
                              const std::vector<PhotoItemMetadata>& photos, bool reset) {
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> entries;
    for (const auto& p : photos) {
        if (p.preview_offset != 0 && p.preview_length != 0) {
            entries.emplace_back(preview_index_key(p.file_path),
                                 std::pair(p.preview_offset, p.preview_length));
        }
    }
    if (entries.empty() && !reset) return;
    (void)index.with([&](auto& map) {
        if (reset || map.size() + entries.size() > kPreviewIndexLimit) map.clear();
        for (auto& [key, place] : entries) map.insert_or_assign(std::move(key), place);
    });
}

}  // namespace tavo::desktop
