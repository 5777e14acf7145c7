#pragma once
// Edit-inference results as XMP: the eight predicted develop settings as Camera Raw
// properties, the automatic straightening as a rotated crop, a named develop snapshot
// built from the style's template, and the small property operations the sidecar
// writers around them need (own identifiers, style year, lens profile, crop stripping).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ml/edit/inference_output.hpp"
#include "xmp/crop.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::edit_inference {

using ml::EditInferenceOutput;

// The straightening predicted for one photo.
struct AutoLevelPrediction {
    float degree = 0;      // predicted rotation in degrees
    float confidence = 0;  // the model's confidence in it
    bool apply = false;    // the confidence passed its threshold
    float bin_degree = 0;  // the whole-degree bin the model chose (reported, never written)
    friend bool operator==(const AutoLevelPrediction&, const AutoLevelPrediction&) = default;
};

// What the XMP writers read of one photo's inference result.
struct PhotoInferenceResult {
    EditInferenceOutput output;
    // Absent when auto-level did not run (for example, the photo already had a crop).
    std::optional<AutoLevelPrediction> auto_level;
    // The size of the image the prediction refers to; only the ratio shapes the crop.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The log target of the inference XMP writers.
inline constexpr const char* kInferenceTarget = "tavo_revera_engin::operators::edit::inference";

// Own-namespace identifiers, written as given (callers pass hyphenated lower-case UUIDs).
base::Result<void> set_image_id(xmp::XmpPacket& packet, std::string_view image_id);
base::Result<void> set_style_id(xmp::XmpPacket& packet, std::string_view style_id);
// tavo_core:StyleYear, or nothing when absent or not a 32-bit integer.
std::optional<std::int32_t> read_style_year(const xmp::XmpPacket& packet);

// Single crs setters.
base::Result<void> set_crs_highlights(xmp::XmpPacket& packet, std::int64_t value);
base::Result<void> set_crs_shadows(xmp::XmpPacket& packet, std::int64_t value);
base::Result<void> set_crs_whites(xmp::XmpPacket& packet, std::int64_t value);
base::Result<void> set_crs_blacks(xmp::XmpPacket& packet, std::int64_t value);
// crs:LensProfileEnable = 0.
base::Result<void> set_crs_lens_profile_disabled(xmp::XmpPacket& packet);

// Clears the crop, then deletes tiff:Orientation ("Error while removing orientation XMP
// property: {}").
base::Result<void> strip_crop_and_orientation(xmp::XmpPacket& packet);

// The crop as xmp::read_crop_from_xmp reads it, or nothing for any of its errors.
std::optional<xmp::Crop> read_crop_if_any(const xmp::XmpPacket& packet);

// "Crop { left: 0.1, top: 0, right: 0.9, bottom: 1, angle: -2.5 }", or "None".
std::string crop_text(const std::optional<xmp::Crop>& crop);

// The largest rectangle of the photo's aspect ratio that, rotated by `angle_degrees`
// about the centre, stays inside a `width` x `height` photo, as a Camera Raw crop with
// `angle_degrees` as its angle. Width and height must be positive; a zero or negative
// side gives the uncropped (0, 0, 1, 1) rectangle instead of dividing by zero.
xmp::Crop compute_straightening_crop(float width, float height, float angle_degrees);

// Writes the eight settings as the packet's current crs settings (the first failure
// ends the write), then the auto-level crop: an applied prediction writes the crop for
// the negated degree; one below its threshold writes nothing; no prediction only logs
// the packet's existing crop.
base::Result<void> apply_inference_settings(xmp::XmpPacket& packet,
                                            const PhotoInferenceResult& result);

// Adds to `destination` the develop snapshot `snapshot_name` (used as given: callers add
// the creator suffix) built from a copy of `template_xmp` with the prediction applied.
// The destination's existing snapshots stay, renumbered after the new one, except one
// of the same name. A missing or unusable template fails with the toolkit-unavailable
// error; a failed conversion with "Couldn't convert edit inference output to XMP
// snapshot".
base::Result<void> write_inference_snapshot(xmp::XmpPacket& destination,
                                            const xmp::XmpPacket* template_xmp,
                                            const PhotoInferenceResult& result,
                                            std::string_view snapshot_name);

}  // namespace tavo::engine::edit_inference
