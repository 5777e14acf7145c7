#pragma once
// The photo record of the folder photo list, as the front-end receives it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vision-cull/analysis/records.hpp"

namespace tavo::desktop {

// The vision tool's per-face record, carried over field by field from its analysis.
using PhotoFace = vision_cull::FaceBoxOut;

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
    std::vector<PhotoFace> faces;

    bool operator==(const PhotoItemMetadata&) const = default;
};

// The record with its keys in the order the front-end and stored lists use; an absent
// `focus_score` is written as null.
nlohmann::ordered_json to_json(const PhotoFace& face);
nlohmann::ordered_json to_json(const PhotoItemMetadata& photo);

}  // namespace tavo::desktop
