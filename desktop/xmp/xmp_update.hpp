#pragma once
// Changing properties in a photo's XMP sidecar. A sidecar holds the photographer's ratings
// and may hold another application's develop settings, so an update:
// - changes only the byte ranges of the properties it sets or removes;
// - keeps the sidecar as it was before the application first touched it, once, as
//   "<name>.xmp.bak" beside it, and never refreshes that backup;
// - copies a sidecar in which no rdf:Description can be found to "<name>.xmp.unreadable"
//   before replacing it with a fresh packet;
// - replaces the file in one rename of a fully written and flushed temporary file, so a
//   reader never sees half a sidecar;
// - runs under a per-sidecar lock, so two updates of one sidecar never interleave.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/xmp/xmp_text.hpp"

namespace tavo::desktop {

// The lock slot of a sidecar: 64-bit FNV-1a of its normalised, lower-cased path text, low
// 6 bits. Spellings that normalise alike share a slot; unrelated sidecars sometimes do too.
std::size_t sidecar_lock_slot(const std::filesystem::path& sidecar);
// The process's 64 sidecar locks. A holder that failed leaves no mark: the file it was
// writing was either renamed into place whole or not at all.
std::mutex& sidecar_lock(std::size_t slot);
inline constexpr std::size_t kSidecarLockSlots = 64;

// Applies `patch` to the sidecar at `sidecar` (created when missing) and returns its path
// as text, or the failure message. Nothing is written when the existing sidecar cannot be
// read or backed up; on every failure the sidecar itself is unchanged.
base::Result<std::string> update_xmp_sidecar(const std::filesystem::path& sidecar,
                                             const XmpPatch& patch);

// Writes `bytes` to a new hidden temporary file in the target's folder
// (".{name}.tavo-tmp-{pid}-{thread}-{counter}"), flushes it to stable storage and renames
// it over `target`. On failure the temporary file is removed, the target is untouched, and
// the error is the operating system's text.
base::Result<void> write_sidecar_atomically(const std::filesystem::path& target,
                                            std::string_view bytes);

// Whether `name` is among the patch's attributes, or stands in `existing` as an attribute
// or an element.
bool xmp_property_present(std::string_view name,
                          const std::vector<std::pair<std::string, std::string>>& attributes,
                          const std::optional<std::string>& existing);
// Sets attribute `name` in a start tag's text: its value replaced when present, else
// "\n   name=\"value\"" added before the closing "/>" or ">".
void set_tag_attribute(std::string& tag, std::string_view name, std::string_view value);

// The photo's stars and colour label as a patch: the label's property removed when the
// photo has none.
XmpPatch rating_and_label_patch(const PhotoItemMetadata& photo);

// Whether the photo (a sidecar owner) keeps its stars and label in its own XMP packet and
// not in a sidecar: a JPEG with no RAW file beside it.
bool keeps_rating_in_own_packet(const PhotoItemMetadata& owner);

// Writes the photo's stars and colour label into the sidecar of its owner (a JPEG without
// a sidecar of its own writes to its single RAW partner's), with the photo's own values;
// a lone JPEG takes them into its own packet instead (and a sidecar it already has is
// updated too). Answers the sidecar's path, or the lone JPEG's when it has none.
base::Result<std::string> update_rating_sidecar(const PhotoItemMetadata& photo);

// Whether a path names a sidecar (its extension ".xmp" in any case).
bool is_sidecar_path(std::string_view path);

// The workflow's rating sync of one photo: nothing unless both switches are on and the
// photo has a stored rating (a `rating_source`); then `update_rating_sidecar`. True when
// a sidecar was written (not for a lone JPEG's own packet alone).
base::Result<bool> write_rating_sidecar(const PhotoItemMetadata& photo, bool write_xmp_sidecar,
                                        bool write_xmp_ratings);

}  // namespace tavo::desktop
