#pragma once
// The XMP command family's work: writing the user's stars, labels and metadata edits into
// the photos' sidecars, reading them back, putting sidecars back from their one-time
// backups, rewriting them from the stored ratings, and looking at a folder for drift
// between the two. Every function here is blocking file work; a failure of one photo is
// reported for that photo and never stops the others.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/xmp/metadata_edits.hpp"

namespace tavo::desktop {

// One element of the write command's `items`.
struct XmpWriteItem {
    std::string photo_id;
    bool ratings = true;
    std::optional<PhotoMetadataEdits> metadata;
};

// Reads `items`: each element an object (`photo_id` required, `recipe` null or a valid
// recipe, `ratings` a boolean when given, `metadata` null or a metadata edits record;
// other keys ignored) or an array of one to four values in that order. The first element
// that breaks a rule fails the whole list, naming its position.
base::Result<std::vector<XmpWriteItem>> decode_xmp_write_items(const nlohmann::json& items);

// {"failed":[{"error","photo_id"}...],"written":n}.
struct XmpWriteFailure {
    std::string photo_id;
    std::string error;
};
struct XmpWriteSummary {
    std::size_t written = 0;
    std::vector<XmpWriteFailure> failed;
};
nlohmann::ordered_json to_json(const XmpWriteSummary& summary);

// Called as a write of sidecars begins, before any of them is written. The kill tests hold
// the writer there, to end the application at a known point between storing ratings and
// writing their sidecars. Set before the application starts; nullptr removes it.
using SidecarWriteGate = void (*)(std::string_view folder);
void set_sidecar_write_gate(SidecarWriteGate gate);

// Writes each item's current stars and label (when `ratings`) and metadata edits into its
// sidecar, in item order. Fails only when the folder's photo list cannot be had.
base::Result<XmpWriteSummary> write_photo_metadata_to_xmp(AppSharedState& state,
                                                          std::string_view folder,
                                                          const std::vector<XmpWriteItem>& items);

// One read item per id, in order, as a JSON array. Fails only with the folder.
base::Result<nlohmann::ordered_json> read_photo_metadata_from_xmp(
    AppSharedState& state, std::string_view folder, const std::vector<std::string>& photo_ids);

// {written, skipped, failed} of the restore and the reapply; a failure text is the photo's
// key, ": " and the message.
struct XmpRestoreSummary {
    std::size_t written = 0;
    std::size_t skipped = 0;
    // The keys (as the ratings hold them) of the photos whose sidecar already held their rating (a
    // pass that writes only changed sidecars skips them): another writer, the engine, may have
    // rewritten them.
    std::vector<std::string> already_matching;
    std::vector<std::string> failed;
};
nlohmann::ordered_json to_json(const XmpRestoreSummary& summary);

// Puts each distinct sidecar of the photos back from its `.xmp.bak`, under the sidecar's
// lock; sidecars without a backup are skipped. The backups stay.
XmpRestoreSummary restore_xmp_from_backups(const std::vector<PhotoItemMetadata>& photos);
base::Result<XmpRestoreSummary> restore_folder_xmp_from_bak(AppSharedState& state,
                                                            std::string_view folder);

// The folder's stored ratings together with those of the subfolders that photo keys name
// ("sub/IMG_1.CR3" brings in sub's store, its keys taken as "sub/<key>"); an entry replaces
// one of the same key only when strictly newer.
FolderCullState load_folder_ratings_tree(std::string_view folder,
                                         const std::vector<PhotoItemMetadata>& photos);

// Whether a stored rating says what the sidecar says: stars (capped at 5; none read as 0)
// and normalised labels (none read as "None"). The pick flag is not compared.
bool rating_matches_sidecar(const SavedPhotoRating& stored, std::optional<std::uint8_t> xmp_stars,
                            const std::optional<std::string>& xmp_label);

// Writes the stored ratings of `ratings` into the photos' sidecars, in photo order: all of
// them, or with `only_changed` only those whose sidecar disagrees; with `min_updated_ms`
// only ratings changed at or after it.
// `on_photo` hears (done, total) after each photo, skipped ones included.
XmpRestoreSummary reapply_ratings_to_xmp(
    const std::vector<PhotoItemMetadata>& photos, const FolderCullState& ratings, bool only_changed,
    std::optional<std::int64_t> min_updated_ms,
    const std::function<void(std::size_t done, std::size_t total)>& on_photo = {});
base::Result<XmpRestoreSummary> reapply_folder_ratings_to_xmp(
    AppSharedState& state, std::string_view folder, bool only_changed,
    std::optional<std::int64_t> min_updated_ms);

// How a folder's sidecars stand against the stored manual ratings; nothing is written.
struct XmpRatingDiff {
    std::string photo_id;
    std::string file_name;
    std::uint8_t tavo_stars = 0;
    std::string tavo_label;
    std::optional<std::uint8_t> xmp_stars;
    std::optional<std::string> xmp_label;
    std::int64_t tavo_updated_ms = 0;
};
struct XmpRecoveryReport {
    std::size_t total_photos = 0;
    std::size_t total_xmp = 0;
    std::size_t diff_count = 0;
    std::vector<XmpRatingDiff> diffs;  // at most kMaxRecoveryDiffs, newest first
    std::size_t bak_count = 0;
    std::optional<std::int64_t> bak_latest_ms;
};
inline constexpr std::size_t kMaxRecoveryDiffs = 150;
nlohmann::ordered_json to_json(const XmpRecoveryReport& report);

XmpRecoveryReport inspect_xmp_recovery(const std::vector<PhotoItemMetadata>& photos,
                                       const FolderCullState& ratings);
base::Result<XmpRecoveryReport> inspect_folder_xmp_recovery(AppSharedState& state,
                                                            std::string_view folder);

}  // namespace tavo::desktop
