#pragma once
// The photo record of the folder photo list and its faces: the one record the vision
// tool writes, the file probe builds, the cull screen receives and the caches keep.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "vision-cull/analysis/records.hpp"

namespace tavo::desktop {

// One face found in a photo: the vision tool's own face record.
using FaceCloseUpBox = vision_cull::FaceBoxOut;
using PhotoFace = FaceCloseUpBox;

// One face object: every key optional, unknown keys skipped, `exempt_reason` and
// `looking_down` may be null; a value of the wrong type or out of range is an error.
base::Result<PhotoFace> deserialize_face(const nlohmann::json& object);

// The vision tool's photo record with what only the desktop knows about the photo. The
// defaults are the tool's: those of a freshly probed file. A record read from JSON starts
// from `blank()` instead. `bytes_outside_xmp` is the tool's own cache key: the desktop
// neither reads nor writes it. `focus_issue` is absent when there is no issue: an empty
// text reads as absent, and absent is written as "".
struct PhotoItemMetadata : vision_cull::PhotoMetaOut {
    std::string rating_source;

    bool operator==(const PhotoItemMetadata&) const = default;

    // Every field empty, zero or false, `focus_score` absent, no faces: what `{}` reads as.
    static PhotoItemMetadata blank();

    // The key of the photo in its folder's ratings: `id`, or `file_name` when `id` is empty.
    [[nodiscard]] const std::string& photo_key() const { return id.empty() ? file_name : id; }

    // One record object (an element of the vision tool's output array). Every key is
    // optional; unknown keys are skipped; integers must be whole and in range; floats take
    // any number but not null, except `focus_score`; `faces` is an array of face objects.
    // A repeated key cannot be seen in a parsed value: `parse_photo_item` and
    // `parse_photo_list` refuse it in the text.
    static base::Result<PhotoItemMetadata> deserialize(const nlohmann::json& object);

    // The list as compact JSON text: all 37 keys of each record and all 20 of each face,
    // in their fixed order; 32-bit floats in their shortest form, null when not finite;
    // `focus_score`, `exempt_reason` and `looking_down` null when absent; `[]` when empty.
    static std::string serialize(const std::vector<PhotoItemMetadata>& photos);
};

// One record from its JSON text, or the first fault with its line and column.
base::Result<PhotoItemMetadata> parse_photo_item(std::string_view text);
// A JSON array of records (the vision tool's analysis output); the first bad record
// fails the whole list.
base::Result<std::vector<PhotoItemMetadata>> parse_photo_list(std::string_view text);

// A field-by-field copy of every record and face, in the same order; nothing is shared
// between the copy and the original.
std::vector<PhotoItemMetadata> clone_photo_list(const std::vector<PhotoItemMetadata>& photos);

// The record as a JSON value with its keys in order (the text of `serialize`).
nlohmann::ordered_json to_json(const PhotoFace& face);
nlohmann::ordered_json to_json(const PhotoItemMetadata& photo);

}  // namespace tavo::desktop
