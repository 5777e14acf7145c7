/*
 * Turns photo and face records into JSON objects whose keys keep the order in which they are
 * written here. The photo version calls the face version for each face, and both pass their float
 * values through f32, so a value that is not finite becomes null. Strings are stored as they are,
 * and nlohmann's dump throws by default if one is not valid UTF-8.
 */
#include "desktop/photo_item.hpp"

#include <cstdlib>

#include "data/json_text.hpp"

namespace tavo::desktop {

namespace {

// A 32-bit float as the number its shortest text names (0.36f is written 0.36, not
// 0.36000001430511475); null when it is not finite.
nlohmann::ordered_json f32(float v) {
    // The detour through text matters because JSON numbers are held as doubles: widening the float
    // directly would keep its binary error, while parsing the short text gives the double nearest
    // to 0.36.
    const std::string text = data::f32_json_text(v);
    if (text == "null") return nullptr;
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const PhotoFace& f) {
    nlohmann::ordered_json o;
    o["face_index"] = f.face_index;
    o["x_norm"] = f32(f.x_norm);
    o["y_norm"] = f32(f.y_norm);
    o["w_norm"] = f32(f.w_norm);
    o["h_norm"] = f32(f.h_norm);
    o["left_eye_x"] = f32(f.left_eye_x);
    o["left_eye_y"] = f32(f.left_eye_y);
    o["right_eye_x"] = f32(f.right_eye_x);
    o["right_eye_y"] = f32(f.right_eye_y);
    o["ear_score"] = f32(f.ear_score);
    o["is_blink"] = f.is_blink;
    o["is_wedding_exempt"] = f.is_wedding_exempt;
    // An unset reason leaves the key out altogether, as does looking_down below; a reader has to
    // expect the missing key.
    if (f.exempt_reason) o["exempt_reason"] = *f.exempt_reason;
    o["focus_sharpness"] = f32(f.focus_sharpness);
    o["status_color"] = f.status_color;
    o["is_main_bride"] = f.is_main_bride;
    o["cluster_id"] = f.cluster_id;
    o["eye_status"] = f.eye_status;
    o["expression"] = f.expression;
    if (f.looking_down) o["looking_down"] = *f.looking_down;
    return o;
}

nlohmann::ordered_json to_json(const PhotoItemMetadata& p) {
    nlohmann::ordered_json o;
    o["id"] = p.id;
    o["file_name"] = p.file_name;
    o["stem"] = p.stem;
    o["file_path"] = p.file_path;
    o["ext"] = p.ext;
    o["is_raw"] = p.is_raw;
    o["file_size_bytes"] = p.file_size_bytes;
    o["width"] = p.width;
    o["height"] = p.height;
    o["camera_make"] = p.camera_make;
    o["camera_model"] = p.camera_model;
    o["lens_model"] = p.lens_model;
    o["iso"] = p.iso;
    o["aperture"] = f32(p.aperture);
    o["shutter_speed"] = p.shutter_speed;
    o["focal_length_mm"] = f32(p.focal_length_mm);
    o["capture_timestamp_ms"] = p.capture_timestamp_ms;
    o["af_point_x"] = f32(p.af_point_x);
    o["af_point_y"] = f32(p.af_point_y);
    o["preview_offset"] = p.preview_offset;
    o["preview_length"] = p.preview_length;
    o["rotation"] = p.rotation;
    o["stars"] = p.stars;
    o["pick_flag"] = p.pick_flag;
    o["color_label"] = p.color_label;
    o["quick_bin"] = p.quick_bin;
    o["rating_source"] = p.rating_source;
    o["burst_group_id"] = p.burst_group_id;
    o["is_burst_hero"] = p.is_burst_hero;
    o["overall_cull_score"] = f32(p.overall_cull_score);
    o["focus_sharpness"] = f32(p.focus_sharpness);
    o["green_sharpness"] = f32(p.green_sharpness);
    // Unlike the optional face fields, this key is present in every photo: an unset score is
    // written as null.
    o["focus_score"] = p.focus_score ? f32(*p.focus_score) : nullptr;
    o["ear_min"] = f32(p.ear_min);
    o["is_blink"] = p.is_blink;
    o["focus_issue"] = p.focus_issue;
    // Created as an array up front, so a photo without faces gives [] and not null.
    nlohmann::ordered_json faces = nlohmann::ordered_json::array();
    for (const auto& f : p.faces) faces.push_back(to_json(f));
    o["faces"] = std::move(faces);
    return o;
}

}  // namespace tavo::desktop
