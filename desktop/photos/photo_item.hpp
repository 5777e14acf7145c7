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

namespace tavo::desktop {

// One face found in a photo, with the vision tool's keys.
struct FaceCloseUpBox {
    std::uint64_t face_index = 0;
    float x_norm = 0;
    float y_norm = 0;
    float w_norm = 0;
    float h_norm = 0;
    float left_eye_x = 0;
    float left_eye_y = 0;
    float right_eye_x = 0;
    float right_eye_y = 0;
    float ear_score = 0;
    bool is_blink = false;
    bool is_wedding_exempt = false;
    std::optional<std::string> exempt_reason;
    float focus_sharpness = 0;
    std::string status_color;
    bool is_main_bride = false;
    std::string cluster_id;
    std::string eye_status;
    std::string expression;
    std::optional<bool> looking_down;

    bool operator==(const FaceCloseUpBox&) const = default;

    // One face object: every key optional, unknown keys skipped, `exempt_reason` and
    // `looking_down` may be null; a value of the wrong type or out of range is an error.
    static base::Result<FaceCloseUpBox> deserialize(const nlohmann::json& object);
};

using PhotoFace = FaceCloseUpBox;

// The member defaults are those of a freshly probed file (upright, no label, burst 1,
// quick bin 1, the focus point a little above the middle); a record read from JSON
// starts from `blank()` instead.
struct PhotoItemMetadata {
    std::string id;  // the path relative to the opened folder, "/" between components
    std::string file_name;
    std::string stem;
    std::string file_path;
    std::string ext;
    bool is_raw = false;
    std::uint64_t file_size_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string camera_make;
    std::string camera_model;
    std::string lens_model;
    std::uint32_t iso = 0;
    float aperture = 0;
    std::string shutter_speed;
    float focal_length_mm = 0;
    std::int64_t capture_timestamp_ms = 0;
    float af_point_x = 0.5f;
    float af_point_y = 0.36f;
    std::uint64_t preview_offset = 0;
    std::uint64_t preview_length = 0;
    std::uint8_t rotation = 1;
    std::uint8_t stars = 0;
    std::int8_t pick_flag = 0;
    std::string color_label = "None";
    std::uint8_t quick_bin = 1;
    std::string rating_source;
    std::uint64_t burst_group_id = 1;
    bool is_burst_hero = false;
    float overall_cull_score = 0;
    float focus_sharpness = 0;
    float green_sharpness = 0;
    std::optional<float> focus_score;
    float ear_min = 0;
    bool is_blink = false;
    std::string focus_issue;
    std::vector<FaceCloseUpBox> faces;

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
