#pragma once
// Finding the faces (and bodies) on one upright photo: the photo is stretched to the face
// model's fixed input (1248 x 832, or 832 x 1248 for a portrait photo), laid out as
// mean-subtracted blue, green and red planes, run through the face model of its
// orientation under that model's lock, and the decoded detections become face records
// with their main-subject data.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "engine/scan/asset/ml_passes.hpp"
#include "image/rgb8_image.hpp"
#include "jaypeg/image_types.hpp"
#include "ml/face_detections.hpp"
#include "query/bodies.hpp"

namespace tavo::ml {
class OnnxModelSlot;
}

namespace tavo::engine::scan::asset {

inline constexpr const char* kFacesTarget = "tavo_revera_engin::scan::asset::faces";

inline constexpr std::uint32_t kFaceInputLong = 1248;
inline constexpr std::uint32_t kFaceInputShort = 832;
// Subtracted from the blue, green and red bytes, in that order.
inline constexpr std::int32_t kFaceMeanBlue = 104;
inline constexpr std::int32_t kFaceMeanGreen = 117;
inline constexpr std::int32_t kFaceMeanRed = 123;

// The two face models; a null slot is a model this engine left out.
struct FaceSessions {
    ml::OnnxModelSlot* landscape = nullptr;  // faces_landscape_tiny
    ml::OnnxModelSlot* portrait = nullptr;   // faces_portrait_tiny
};

struct PeopleFound {
    std::vector<DetectedFace> faces;  // the decoder's order
    std::vector<query::bodies::Body> bodies;
};

// The model input size for an image: portrait when it is taller than wide, else landscape
// (a square photo counts as landscape).
jaypeg::Dimensions face_input_size(std::uint32_t width, std::uint32_t height);

// The (1, 3, height, width) input of an RGB image already at the model's size: plane 0
// blue - 104, plane 1 green - 117, plane 2 red - 123, no further scaling.
std::vector<float> face_input_tensor(const image::Rgb8Image& resized);
// The same, written into `out` (resized to fit), whose storage is kept.
void face_input_tensor_into(const image::Rgb8Image& resized, std::vector<float>& out);

// The face and body records of decoded detections: new ids, min/max corners, confidence
// as `objness` and `class`, `background` when the detection is not marked as a subject,
// `area_px` from the source size (saturating; none without one), and the main-subject
// data keyed by the face's id. Detections carrying the body mark become bodies.
PeopleFound people_from_detections(std::span<const ml::FaceCandidate> detections,
                                   const base::Uuid& asset_id,
                                   std::optional<jaypeg::Dimensions> source_size);

// The whole detection on one upright photo. Every failure ends with "Failed to find faces
// for asset {}" (the asset's display form) around "Failed to generate ML input for face
// and main subject scan", "Failed to run face finding model", a poisoned lock, or a
// description of face-model outputs of the wrong shape; a face model missing from the
// build ends it with a `ModelUnavailable` error naming the model.
base::Result<PeopleFound> find_people_plus_metadata_from_rgb(
    const FaceSessions& sessions, const data::Asset& asset, const image::Rgb8Image& image,
    std::optional<jaypeg::Dimensions> source_size);

}  // namespace tavo::engine::scan::asset
