#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records the tool writes for each analysed photo and its faces: the lines of `analyze`'s
// output and the photos of the folder's analysis file. They are the one definition of these
// records: the desktop reads the same output into the same structs (its photo record adds
// what only the desktop knows), so a width or a default changed here changes it on both
// sides. This header stays free of JSON and image headers for that reason.

namespace tavo::vision_cull {

// One face of an analysed photo. Coordinates are fractions of the upright frame, origin at
// the top-left corner. `face_index` is signed: the tool numbers faces from 0 and the reader
// on either side takes any 64-bit signed value.
struct FaceBoxOut {
    std::int64_t face_index = 0;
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

    bool operator==(const FaceBoxOut&) const = default;
};

// The analysis record of one photo. The member defaults are those of a file nobody has
// analysed yet (upright, no label, burst 1, quick bin 1, the focus point a little above the
// middle, where a portrait's eyes usually are); the analysis sets every field it writes.
struct PhotoMetaOut {
    std::string id;
    std::string file_name;
    std::string stem;
    std::string file_path;
    std::string ext;
    bool is_raw = false;
    std::uint64_t file_size_bytes = 0;
    // A JPEG's bytes outside its XMP segments when it was analysed (0: not a JPEG or not
    // known), so that a photo whose only change is its XMP keeps its analysis.
    std::uint64_t bytes_outside_xmp = 0;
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
    std::int64_t burst_group_id = 1;
    bool is_burst_hero = false;
    float overall_cull_score = 0;
    float focus_sharpness = 0;
    float green_sharpness = 0;
    std::optional<float> focus_score;
    // Absent until the analysis measured the photo; "" when it could not decode it.
    std::optional<std::string> focus_issue;
    float ear_min = 0;
    bool is_blink = false;
    std::vector<FaceBoxOut> faces;

    bool operator==(const PhotoMetaOut&) const = default;
};

// What the `faces` subcommand writes per face.
struct SkinFaceOut {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    float r = 0;
    float g = 0;
    float b = 0;
};

struct FolderAnalysisFile {
    std::int64_t version = 0;
    std::vector<PhotoMetaOut> photos;
};

inline constexpr std::int64_t kAnalysisFormatVersion = 11;

// Compact UTF-8 JSON. Optional values without a value are left out, never written as null.
// Nothing when a value cannot be encoded (a real number that is not finite, a text that is
// not UTF-8).
std::optional<std::string> encode_photo_records(const std::vector<PhotoMetaOut>& photos);
std::optional<std::string> encode_folder_analysis(const std::vector<PhotoMetaOut>& photos);
std::optional<std::string> encode_skin_faces(const std::vector<SkinFaceOut>& faces);

// Strict readers of the tool's own files: a missing required key, a wrong type or a value
// out of its type's range makes the whole text undecodable. Unknown keys are ignored and
// null counts as absent.
std::optional<std::vector<PhotoMetaOut>> decode_photo_records(std::string_view json);
std::optional<FolderAnalysisFile> decode_folder_analysis(std::string_view json);

}  // namespace tavo::vision_cull
