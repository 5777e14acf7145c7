/*
 * Carries ratings and photo metadata between the application's stored state and .xmp sidecars: it
 * writes, reads, restores from .xmp.bak, reapplies stored ratings and reports where the two sides
 * differ. The folder-level functions first resolve the ids or validate the folder and return an
 * error if that fails; after that, the loops record a problem with one photo in a summary and go
 * on to the next. Reapplying and inspecting both merge ratings through load_folder_ratings_tree
 * and compare them through rating_matches_sidecar, so they agree on what counts as a difference.
 * The one piece of shared state is an atomic gate, which a write batch calls once before its first
 * sidecar update.
 */
#include "desktop/ratings/xmp_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/strict_json.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/cull/owed_sidecars.hpp"
#include "desktop/export/edit_recipe.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"
#include "desktop/xmp/xmp_update.hpp"
#include "os/sidecar_lock.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- item decoding ---------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kItemKeys = {"photo_id", "recipe", "ratings", "metadata"};

// One member of an item by position in kItemKeys; fills `item`.
std::optional<std::string> read_item_member(std::size_t index, const json& v, XmpWriteItem& item) {
    // The case numbers are positions in kItemKeys, so reordering that array means reordering these
    // cases and also changes the array form of an item. Both callers keep the index below 4, which
    // leaves `metadata` as the default case.
    switch (index) {
        case 0:
            if (!v.is_string()) return "`photo_id`: " + json_field::invalid_type(v, "a string");
            item.photo_id = v.get<std::string>();
            return std::nullopt;
        case 1:
            // Null counts as absent for `recipe` and `metadata`, while `photo_id` and `ratings`
            // reject it because they demand a string and a boolean.
            if (v.is_null()) return std::nullopt;
            // Validated so that a malformed recipe is caught here; this command writes no
            // recipe into a sidecar.
            if (auto recipe = decode_recipe(v); !recipe.ok())
                return "`recipe`: " + recipe.error().message();
            return std::nullopt;
        case 2:
            if (!v.is_boolean()) return "`ratings`: " + json_field::invalid_type(v, "a boolean");
            item.ratings = v.get<bool>();
            return std::nullopt;
        default:
            if (v.is_null()) return std::nullopt;
            auto edits = photo_metadata_edits_from_json(v);
            if (!edits.ok()) return "`metadata`: " + edits.error().message();
            item.metadata = std::move(*edits);
            return std::nullopt;
    }
}

// Accepts an item either as an object with named members or as an array with the same members by
// position, and returns the fault text or nullopt. On a fault `item` may already be partly filled,
// so the caller has to discard it.
std::optional<std::string> command_read_item(const json& v, XmpWriteItem& item) {
    if (v.is_object()) {
        bool has_id = false;
        for (std::size_t i = 0; i < kItemKeys.size(); ++i) {
            // Members are visited in kItemKeys order, not in the order of the input, so with
            // several bad members the earliest in that order is reported. Keys outside the list
            // are ignored.
            const auto it = v.find(std::string(kItemKeys[i]));
            if (it == v.end()) continue;
            if (i == 0) has_id = true;
            if (auto fault = read_item_member(i, *it, item)) return fault;
        }
        // Reached only when the members that are present decoded well, so a bad `ratings` is
        // reported ahead of a missing `photo_id`.
        if (!has_id) return std::string("missing field `photo_id`");
        return std::nullopt;
    }
    if (v.is_array()) {
        // An empty array is refused because position 0, the photo id, is required. A shorter array
        // leaves the later members at their defaults: ["a.jpg", null, true] sets the id and
        // `ratings` and no metadata.
        if (v.empty() || v.size() > kItemKeys.size())
            return fmt::format("invalid length {}, expected an item of 1 to 4 values", v.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto fault = read_item_member(i, v[i], item)) return fault;
        return std::nullopt;
    }
    return json_field::invalid_type(v, "struct XmpWriteItem");
}

// ---- files -----------------------------------------------------------------------------

bool is_regular_file_at(const fs::path& path) {
    // stat follows symbolic links, so a link to a regular file passes. A missing path, a directory
    // or a failed stat all give false.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Swaps only the last extension, so a.xmp becomes a.xmp.bak beside it. Restore and inspection both
// find backups through this function and must keep doing so to agree on the name.
fs::path backup_path(const fs::path& sidecar) {
    fs::path out = sidecar;
    out.replace_extension("xmp.bak");
    return out;
}

// The whole file as UTF-8 text, or the system's (or the decoder's) description.
base::Result<std::string> read_text_file(const fs::path& path) {
    // Filled in by read_whole_file and used only when it returns no text.
    int err = 0;
    auto text = read_whole_file(path, err);
    if (!text) return base::Error(os_error_text(err));
    if (!base::is_valid_utf8(*text)) return base::Error("stream did not contain valid UTF-8");
    return std::move(*text);
}

// Returns a pointer into the map, or null when the key is absent. It stays valid only while that
// entry remains in `ratings`.
const SavedPhotoRating* find_rating(const FolderCullState& ratings, const std::string& key) {
    const auto it = ratings.find(key);
    return it == ratings.end() ? nullptr : &it->second;
}

// Limits stars to 5, so a stored 7 is written, compared and reported as 5. The explicit template
// argument is needed because the literal 5 is an int and std::min wants both arguments of one
// type.
std::uint8_t capped_stars(std::uint8_t stars) { return std::min<std::uint8_t>(stars, 5); }

}  // namespace

// ---- write -----------------------------------------------------------------------------

namespace {
// Null means no gate is installed. It is atomic so that it can be replaced on one thread while a
// write on another thread loads it.
std::atomic<SidecarWriteGate> g_sidecar_write_gate{nullptr};
}  // namespace

// Replaces the previous gate, and passing null removes it. A write that has already loaded the old
// pointer still calls that one.
void set_sidecar_write_gate(SidecarWriteGate gate) { g_sidecar_write_gate.store(gate); }

// All or nothing: the first bad item rejects the whole list, so no partial batch reaches the
// writer. The index in the message counts from zero, so the third item is reported as "item 2:
// ...".
base::Result<std::vector<XmpWriteItem>> decode_xmp_write_items(const json& items) {
    if (!items.is_array()) return base::Error(json_field::invalid_type(items, "a sequence"));
    std::vector<XmpWriteItem> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        XmpWriteItem item;
        if (auto fault = command_read_item(items[i], item))
            return base::Error(fmt::format("item {}: {}", i, *fault));
        out.push_back(std::move(item));
    }
    return out;
}

ordered_json to_json(const XmpWriteSummary& s) {
    ordered_json failed = ordered_json::array();
    // nlohmann turns a braced list of pairs that start with strings into an object, so each
    // failure becomes {"error": ..., "photo_id": ...}. ordered_json keeps the members in the order
    // given here.
    for (const auto& f : s.failed) failed.push_back({{"error", f.error}, {"photo_id", f.photo_id}});
    ordered_json j = ordered_json::object();
    j["failed"] = std::move(failed);
    j["written"] = s.written;
    return j;
}

// Each item ends either in `written` or in `failed`, so the two add up to items.size(), with
// repeated ids counted each time. The result is an error only when the ids cannot be resolved as a
// whole.
base::Result<XmpWriteSummary> write_photo_metadata_to_xmp(AppSharedState& state,
                                                          std::string_view folder,
                                                          const std::vector<XmpWriteItem>& items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.photo_id);
    // Taken before the ratings are read: a photo rated again while this runs stays owed.
    const OwedMarks owed_before = owed_marks(folder);
    auto resolved = resolve_photo_in_folder(state, folder, ids);
    if (!resolved.ok()) return std::move(resolved).error();
    // Loaded once into a local, so the null test and the call see the same pointer even if the
    // gate is replaced in between. It runs after the ids are resolved, so a failed lookup never
    // calls it.
    if (const SidecarWriteGate gate = g_sidecar_write_gate.load()) gate(folder);

    XmpWriteSummary summary;
    std::vector<std::string> settled;  // photos whose sidecar now says their rating
    for (std::size_t i = 0; i < items.size(); ++i) {
        const XmpWriteItem& item = items[i];
        // Relies on the lookups coming back in the order of `ids`, which was built from `items`;
        // index i must mean the same photo in both.
        const PhotoLookup& lookup = (*resolved)[i].second;
        // Only records the failure. Every use is followed by `continue`, without which the photo
        // would also be processed and counted as written.
        auto fail = [&](std::string message) {
            summary.failed.push_back({item.photo_id, std::move(message)});
        };
        if (const auto* message = std::get_if<std::string>(&lookup)) {
            fail(*message);
            continue;
        }
        const auto& photo = std::get<PhotoItemMetadata>(lookup);
        // When an item asks for both ratings and metadata, the two are merged into this one patch
        // and reach the sidecar in a single update.
        XmpPatch patch;
        // Only stars and label: the pick flag, quick bin and source stay the application's.
        if (item.ratings) patch = rating_and_label_patch(photo);
        fs::path sidecar;
        if (item.metadata) {
            // Runs before anything is written for this photo, so edits that are refused also hold
            // back the rating requested in the same item.
            auto edits = apply_metadata_edits_to_xmp(photo, *item.metadata);
            if (!edits.ok()) {
                fail(edits.error().message());
                continue;
            }
            patch.attributes.insert(patch.attributes.end(), edits->attributes.begin(),
                                    edits->attributes.end());
            patch.elements = std::move(edits->elements);
            patch.removals.insert(patch.removals.end(), edits->removals.begin(),
                                  edits->removals.end());
            // Metadata describes this very file, so it never goes to a RAW partner's sidecar.
            sidecar = xmp_sidecar_path(photo);
        } else {
            sidecar = xmp_sidecar_path(resolve_sidecar_owner(photo));
        }
        // Stars and label alone go where the rating sync puts them: a lone JPEG's own packet.
        auto written = item.ratings && !item.metadata ? update_rating_sidecar(photo)
                                                      : update_xmp_sidecar(sidecar, patch);
        if (!written.ok()) {
            fail(written.error().message());
            continue;
        }
        ++summary.written;
        // Only photos whose rating was part of the write are settled; a metadata-only write says
        // nothing about the stars, so such a photo is left out. The stored photo key is used here,
        // not the id the caller sent.
        if (item.ratings) settled.push_back(photo.photo_key());
    }
    (void)settle_sidecars(folder, settled, owed_before);
    return summary;
}

// ---- read ------------------------------------------------------------------------------

base::Result<ordered_json> read_photo_metadata_from_xmp(AppSharedState& state,
                                                        std::string_view folder,
                                                        const std::vector<std::string>& photo_ids) {
    auto resolved = resolve_photo_in_folder(state, folder, photo_ids);
    if (!resolved.ok()) return std::move(resolved).error();
    ordered_json out = ordered_json::array();
    for (const auto& [id, lookup] : *resolved) {
        // An id that could not be resolved becomes an entry with its error text, so the other
        // photos are still read. Only a failure of the whole lookup makes the function return an
        // error.
        if (const auto* message = std::get_if<std::string>(&lookup)) {
            XmpReadItem item;
            item.photo_id = id;
            item.error = *message;
            out.push_back(to_json(item));
        } else {
            out.push_back(to_json(read_xmp_sidecar(std::get<PhotoItemMetadata>(lookup), id)));
        }
    }
    return out;
}

// ---- restore ---------------------------------------------------------------------------

ordered_json to_json(const XmpRestoreSummary& s) {
    ordered_json j = ordered_json::object();
    j["written"] = s.written;
    j["skipped"] = s.skipped;
    // These are ready-made messages that start with the photo key, unlike the objects in the write
    // summary. `already_matching` is not part of the JSON.
    j["failed"] = s.failed;
    return j;
}

// Puts the text of each .xmp.bak back into its sidecar. Counts are per distinct sidecar, not per
// photo: a RAW and JPEG sharing one add 1 in total, so the three outcomes can sum to less than
// photos.size().
XmpRestoreSummary restore_xmp_from_backups(const std::vector<PhotoItemMetadata>& photos) {
    XmpRestoreSummary summary;
    std::unordered_set<std::string> seen;
    for (const auto& photo : photos) {
        const fs::path sidecar = xmp_sidecar_path(resolve_sidecar_owner(photo));
        // A RAW and its JPEG can share one sidecar: restore it once.
        if (!seen.insert(path_text(sidecar)).second) continue;
        const fs::path backup = backup_path(sidecar);
        // Having no backup is normal and counts as skipped. If the backup disappears after this
        // test, the read below fails and the photo lands in `failed` instead.
        if (!is_regular_file_at(backup)) {
            ++summary.skipped;
            continue;
        }
        // The mutex is taken first and the lock from os::lock_sidecar second. Both last until the
        // end of this iteration, so reading the backup and replacing the sidecar happen under the
        // same hold. Keep `held` a named variable, since its lifetime is what spans the work.
        std::lock_guard lock(sidecar_lock(sidecar_lock_slot(sidecar)));
        auto held = os::lock_sidecar(sidecar);
        if (!held.ok()) {
            summary.failed.push_back(ui_format("{}: could not write the .xmp: {}",
                                               "{}: Ghi .xmp lỗi: {}", photo.photo_key(),
                                               held.error().message()));
            continue;
        }
        // The backup is read and checked as UTF-8 in full before the sidecar is touched, so an
        // unreadable or garbled backup leaves the current sidecar as it was.
        auto text = read_text_file(backup);
        if (!text.ok()) {
            summary.failed.push_back(ui_format("{}: could not read the .xmp.bak: {}",
                                               "{}: Đọc .xmp.bak lỗi: {}", photo.photo_key(),
                                               text.error().message()));
            continue;
        }
        auto written = write_sidecar_atomically(sidecar, *text);
        if (!written.ok()) {
            summary.failed.push_back(ui_format("{}: could not write the .xmp: {}",
                                               "{}: Ghi .xmp lỗi: {}", photo.photo_key(),
                                               written.error().message()));
            continue;
        }
        ++summary.written;
    }
    return summary;
}

base::Result<XmpRestoreSummary> restore_folder_xmp_from_bak(AppSharedState& state,
                                                            std::string_view folder) {
    auto photos = validate_photo_folder(state, folder);
    if (!photos.ok()) return std::move(photos).error();
    return restore_xmp_from_backups(*photos);
}

// ---- reapply ---------------------------------------------------------------------------

FolderCullState load_folder_ratings_tree(std::string_view folder,
                                         const std::vector<PhotoItemMetadata>& photos) {
    // Starts from the state of the folder itself, then merges in the state kept by each subfolder
    // that holds one of the photos. The resulting keys are relative to `folder`.
    FolderCullState ratings = try_load_folder_cull_state(folder);
    std::vector<std::string> parts;
    // `kept` only filters duplicates, while `parts` keeps the order in which the photos first name
    // each subfolder, and that is the order of merging.
    std::set<std::string, std::less<>> kept;
    for (const auto& photo : photos) {
        const std::string& key = photo.photo_key();
        // Cuts at the last slash: day1/raw/a.jpg gives the part day1/raw. A key without a slash
        // belongs to the folder itself, whose state is already loaded.
        const auto slash = key.rfind('/');
        if (slash == std::string::npos) continue;
        std::string part = key.substr(0, slash);
        // An empty part comes from a key such as /a.jpg and would name the folder itself again; a
        // part of exactly ".." would name its parent.
        if (part.empty() || part == "..") continue;
        if (kept.insert(part).second) parts.push_back(std::move(part));
    }
    for (const auto& part : parts) {
        // Joined as text, so a part can never replace the folder itself.
        const std::string sub = fmt::format("{}/{}", folder, part);
        std::error_code ec;
        // The error_code overload makes a missing or inaccessible subfolder a quiet skip, where
        // the other overload could throw.
        if (!fs::is_directory(sub, ec)) continue;
        // A subfolder's bare keys are relative to that subfolder, so a.jpg from day1 becomes
        // day1/a.jpg to match the photo keys. A key that already contains a slash is taken
        // unchanged.
        for (const auto& [key, rating] : try_load_folder_cull_state(sub)) {
            insert_rating_if_newer(
                ratings, key.find('/') != std::string::npos ? key : fmt::format("{}/{}", part, key),
                rating);
        }
    }
    return ratings;
}

bool rating_matches_sidecar(const SavedPhotoRating& stored, std::optional<std::uint8_t> xmp_stars,
                            const std::optional<std::string>& xmp_label) {
    // A sidecar without stars counts as 0 and one without a label as "None", so an unrated photo
    // matches a sidecar that mentions neither. Stored stars are capped first: a stored 7 matches 5
    // in the sidecar and is not seen as a change. The pick flag and quick bin play no part.
    return capped_stars(stored.stars) == xmp_stars.value_or(0) &&
           normalize_color_label(stored.color_label) ==
               normalize_color_label(xmp_label.value_or("None"));
}

// Writes stored ratings out to the sidecars. Each photo ends in exactly one of `written`,
// `skipped` or `failed`, so they add up to photos.size(); `already_matching` names a subset of the
// skipped ones.
XmpRestoreSummary reapply_ratings_to_xmp(
    const std::vector<PhotoItemMetadata>& photos, const FolderCullState& ratings, bool only_changed,
    std::optional<std::int64_t> min_updated_ms,
    const std::function<void(std::size_t done, std::size_t total)>& on_photo) {
    XmpRestoreSummary summary;
    std::size_t done = 0;
    // Told after each photo, however its turn ended.
    struct Tell {
        const std::function<void(std::size_t, std::size_t)>& on_photo;
        std::size_t& done;
        std::size_t total;
        // Runs on every `continue` as well as at the normal end of the loop body. Counting comes
        // before the call, so three photos report (1,3), (2,3), (3,3). The callback must not
        // throw, because a destructor is noexcept by default and an escaping exception would
        // terminate the program.
        ~Tell() {
            ++done;
            if (on_photo) on_photo(done, total);
        }
    };
    for (const auto& photo : photos) {
        // Needs its name and its place at the top of the body: an unnamed temporary would report
        // at once, before the photo is handled.
        const Tell tell{on_photo, done, photos.size()};
        const std::string& key = photo.photo_key();
        // Remembers which key the rating was found under, so that `already_matching` lists keys as
        // they stand in `ratings`. For day1/a.jpg stored only as a.jpg, that is a.jpg.
        const std::string* found = &key;
        const SavedPhotoRating* stored = find_rating(ratings, key);
        if (stored == nullptr) {
            found = &photo.file_name;
            stored = find_rating(ratings, photo.file_name);
        }
        // The limit is inclusive: a rating updated exactly at min_updated_ms is still applied.
        // Without a limit, age does not matter.
        if (stored == nullptr || (min_updated_ms && stored->updated_ms < *min_updated_ms)) {
            ++summary.skipped;
            continue;
        }
        // Costs a sidecar read per photo but spares an update where nothing differs. With no
        // sidecar found, a photo without stars or label counts as the same, so it does not get a
        // sidecar merely to say so.
        if (only_changed) {
            const XmpReadItem read = read_xmp_sidecar(photo, key);
            const bool same =
                read.found
                    ? rating_matches_sidecar(*stored, read.stars, read.color_label)
                    : stored->stars == 0 && normalize_color_label(stored->color_label) == "None";
            if (same) {
                ++summary.skipped;
                summary.already_matching.push_back(*found);
                continue;
            }
        }
        // update_rating_sidecar takes the rating from the photo record, so the stored values are
        // laid over a copy and the caller's list stays unchanged.
        PhotoItemMetadata rated = photo;
        rated.stars = capped_stars(stored->stars);
        // Reduces the flag to its sign: 3 gives 1 - 0 = 1, -2 gives 0 - 1 = -1, and 0 stays 0.
        rated.pick_flag =
            static_cast<std::int8_t>((stored->pick_flag > 0) - (stored->pick_flag < 0));
        rated.color_label = normalize_color_label(stored->color_label);
        rated.quick_bin = stored->quick_bin;
        rated.rating_source = stored->rating_source;
        auto written = update_rating_sidecar(rated);
        if (!written.ok()) {
            summary.failed.push_back(fmt::format("{}: {}", key, written.error().message()));
            continue;
        }
        ++summary.written;
    }
    return summary;
}

base::Result<XmpRestoreSummary> reapply_folder_ratings_to_xmp(
    AppSharedState& state, std::string_view folder, bool only_changed,
    std::optional<std::int64_t> min_updated_ms) {
    auto photos = validate_photo_folder(state, folder);
    if (!photos.ok()) return std::move(photos).error();
    // The merged tree is needed here because the photo keys may include subfolders, whose ratings
    // can live in their own state.
    return reapply_ratings_to_xmp(*photos, load_folder_ratings_tree(folder, *photos), only_changed,
                                  min_updated_ms);
}

// ---- inspection ------------------------------------------------------------------------

ordered_json to_json(const XmpRecoveryReport& r) {
    ordered_json diffs = ordered_json::array();
    for (const auto& d : r.diffs) {
        ordered_json j = ordered_json::object();
        j["photo_id"] = d.photo_id;
        j["file_name"] = d.file_name;
        j["tavo_stars"] = d.tavo_stars;
        j["tavo_label"] = d.tavo_label;
        // Null means the sidecar holds no value, which is kept apart from 0 stars even though the
        // comparison treats the two alike. The label below follows the same rule.
        j["xmp_stars"] = d.xmp_stars ? ordered_json(*d.xmp_stars) : ordered_json(nullptr);
        j["xmp_label"] = d.xmp_label ? ordered_json(*d.xmp_label) : ordered_json(nullptr);
        j["tavo_updated_ms"] = d.tavo_updated_ms;
        diffs.push_back(std::move(j));
    }
    ordered_json j = ordered_json::object();
    j["total_photos"] = r.total_photos;
    j["total_xmp"] = r.total_xmp;
    // Can be larger than the length of `diffs`, which inspect_xmp_recovery cuts to
    // kMaxRecoveryDiffs after counting.
    j["diff_count"] = r.diff_count;
    j["diffs"] = std::move(diffs);
    j["bak_count"] = r.bak_count;
    j["bak_latest_ms"] = r.bak_latest_ms ? ordered_json(*r.bak_latest_ms) : ordered_json(nullptr);
    return j;
}

// Writes nothing. total_photos counts the whole list, while the sidecar, backup and difference
// counts take each sidecar once, through the first photo that leads to it.
XmpRecoveryReport inspect_xmp_recovery(const std::vector<PhotoItemMetadata>& photos,
                                       const FolderCullState& ratings) {
    XmpRecoveryReport report;
    report.total_photos = photos.size();
    std::unordered_set<std::string> seen;
    for (const auto& photo : photos) {
        const fs::path sidecar = xmp_sidecar_path(resolve_sidecar_owner(photo));
        if (!seen.insert(path_text(sidecar)).second) continue;
        struct stat st{};
        // Looked at before the sidecar itself, so a backup whose sidecar is gone is still counted.
        if (::stat(backup_path(sidecar).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ++report.bak_count;
            // A time before 1970 is left out of bak_latest_ms, though the backup stays in
            // bak_count. Otherwise seconds and nanoseconds are joined in milliseconds: 12 s and
            // 345678901 ns give 12000 + 345 = 12345.
            if (st.st_mtim.tv_sec >= 0) {
                const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                        st.st_mtim.tv_nsec / 1000000;
                if (!report.bak_latest_ms || ms > *report.bak_latest_ms) report.bak_latest_ms = ms;
            }
        }
        const std::string& key = photo.photo_key();
        const XmpReadItem read = read_xmp_sidecar(photo, key);
        if (!read.found) continue;
        ++report.total_xmp;
        const SavedPhotoRating* stored = find_rating(ratings, key);
        // Only the user's own decisions count as drift; automatic ones may differ freely.
        if (stored == nullptr || stored->rating_source != "manual") continue;
        if (rating_matches_sidecar(*stored, read.stars, read.color_label)) continue;
        ++report.diff_count;
        // Filled by position, so the order must follow the fields of XmpRatingDiff. The
        // application's values go in capped and normalized, as they were compared, but the
        // sidecar's go in as read.
        report.diffs.push_back({key, photo.file_name, capped_stars(stored->stars),
                                normalize_color_label(stored->color_label), read.stars,
                                read.color_label, stored->updated_ms});
    }
    // Newest ratings come first, and equal times keep the order of the photos. This must precede
    // the cut below, so that the oldest differences are the ones dropped.
    std::stable_sort(report.diffs.begin(), report.diffs.end(),
                     [](const XmpRatingDiff& a, const XmpRatingDiff& b) {
                         return a.tavo_updated_ms > b.tavo_updated_ms;
                     });
    if (report.diffs.size() > kMaxRecoveryDiffs) report.diffs.resize(kMaxRecoveryDiffs);
    return report;
}

base::Result<XmpRecoveryReport> inspect_folder_xmp_recovery(AppSharedState& state,
                                                            std::string_view folder) {
    auto photos = validate_photo_folder(state, folder);
    if (!photos.ok()) return std::move(photos).error();
    return inspect_xmp_recovery(*photos, load_folder_ratings_tree(folder, *photos));
}

}  // namespace tavo::desktop
