#pragma once
// The identity vector of one detected face for people matching: an enlarged square cut
// around the face (grey where it leaves the photo), turned upright, straightened by the
// face's head direction, run through the embedding model and scaled to unit length,
// with a class telling how frontal the face was.

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "image/rgb8_image.hpp"
#include "image/util.hpp"

namespace tavo::ml {

class InferenceEngine;
class OnnxModelSlot;

namespace face_embedding_v2 {

inline constexpr const char* kNotLoaded =
    "face embedding v2 model not loaded (PeopleFilter capability is unavailable)";

// Stored with the embedding; the codes are those of the stored embeddings.
enum class AlignmentClass : std::uint8_t {
    Frontal = 0,
    LeftProfile = 1,
    RightProfile = 2,
    Extreme = 3
};

struct FaceEmbeddingV2 {
    base::Uuid face_id;
    std::vector<float> embedding;  // unit length, or all zero
    AlignmentClass alignment_class = AlignmentClass::Frontal;
};

// The square 1.3 times the face's larger side around its centre, in pixels of the image
// stored at width x height with `orientation`; it may reach outside the image.
image::CropRegion embedding_crop_region(std::uint32_t width, std::uint32_t height, int orientation,
                                        const image::FaceBox& face);
// Whether the square was cut by the image's border.
bool is_cut(const image::CropRegion& region);

// The alignment class of a face turned by (yaw, pitch) degrees.
AlignmentClass alignment_class(float yaw, float pitch, bool cut);

// Turns the face towards the camera's axis: mirrored when it looks left, then rotated
// about its centre by -pitch degrees when it is turned more than 30 degrees.
image::Rgb8Image align_by_head_direction(image::Rgb8Image image, float yaw, float pitch);

// The upright, aligned crop the model sees (before its resize to 112 x 112).
image::Rgb8Image embedding_crop(const image::Rgb8Image& photo, int orientation,
                                const image::FaceBox& face, const data::HeadDirection& head);

base::Result<FaceEmbeddingV2> assess_face_embedding_v2(const InferenceEngine& engine,
                                                       const data::Face& face,
                                                       const image::Rgb8Image& photo,
                                                       int orientation,
                                                       const data::HeadDirection& head);
// With the slot itself; null stands for a model not loaded yet.
base::Result<FaceEmbeddingV2> assess_face_embedding_v2(OnnxModelSlot* slot, const data::Face& face,
                                                       const image::Rgb8Image& photo,
                                                       int orientation,
                                                       const data::HeadDirection& head);

}  // namespace face_embedding_v2
}  // namespace tavo::ml
