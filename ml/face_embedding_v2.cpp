/*
 * Turns one face of a photo into a unit-length vector plus a class for its head pose. The
 * assessment works out the crop region twice from the same inputs, once to learn whether the
 * photo's border cuts it and once to copy its pixels. The copied pixels are padded, turned upright
 * and only then straightened by yaw and pitch. The result is resized, normalised into colour
 * planes, run through the slot's model and scaled. A null slot, a failed resize or a failed run
 * ends the call with an error.
 */
#include "ml/face_embedding_v2.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/log.hpp"
#include "image/opencl.hpp"
#include "image/rotation.hpp"
#include "ml/face_model_run.hpp"
#include "ml/inference_engine.hpp"
#include "ml/onnx_model_slot.hpp"

namespace tavo::ml {
namespace face_embedding_v2 {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::inference::onnx::face_embedding_v2";
constexpr std::uint32_t kSide = 112;
// Fills the corners a rotation leaves empty. After normalisation it becomes (128 - 127.5) / 127.5,
// about 0.004, so it is almost zero to the model.
constexpr std::uint8_t kGrey = 128;

image::Rgb8Image mirrored(image::Rgb8Image img) {
    for (std::uint32_t y = 0; y < img.height; ++y) {
        std::uint8_t* row = img.pixels.data() + std::size_t{y} * img.width * 3;
        // b is one past the right-hand pixel, so widths 0 and 1 swap nothing and no index
        // underflows. Width 3 swaps pixels 0 and 2, then stops at a = 1, b = 2 with the middle one
        // in place.
        for (std::uint32_t a = 0, b = img.width; a + 1 < b; ++a, --b) {
            std::swap_ranges(row + std::size_t{a} * 3, row + std::size_t{a} * 3 + 3,
                             row + std::size_t{b - 1} * 3);
        }
    }
    return img;
}

// Goes over the output pixels and looks up the source point of each, so the turned image has no
// holes. Rows grow downwards, so positive degrees turn clockwise: at 90 the pixel right of the
// centre reads the one above it. The size stays the same, and corners turned past the border are
// lost.
image::Rgb8Image rotated(const image::Rgb8Image& img, float degrees) {
    const std::uint32_t w = img.width, h = img.height;
    image::Rgb8Image out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, kGrey)};
    const float theta = degrees * std::numbers::pi_v<float> / 180.0f;
    const float s = std::sin(theta), c = std::cos(theta);
    const float cx = static_cast<float>(w) / 2.0f, cy = static_cast<float>(h) / 2.0f;
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        return img.pixels.data() + (std::size_t{y} * w + x) * 3;
    };
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
            const float sx = cx + s * dy + c * dx;
            const float sy = cy + c * dy - s * dx;
            // Blending reads x0 + 1 and y0 + 1, so the source point must lie strictly before the
            // last column and row. The negated test also catches NaN. Skipped pixels stay grey.
            if (!(sx >= 0.0f && sy >= 0.0f && sx < static_cast<float>(w - 1) &&
                  sy < static_cast<float>(h - 1))) {
                continue;
            }
            const auto x0 = static_cast<std::uint32_t>(sx), y0 = static_cast<std::uint32_t>(sy);
            const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
            const std::uint8_t* p00 = at(x0, y0);
            const std::uint8_t* p10 = at(x0 + 1, y0);
            const std::uint8_t* p01 = at(x0, y0 + 1);
            const std::uint8_t* p11 = at(x0 + 1, y0 + 1);
            std::uint8_t* d = out.pixels.data() + (std::size_t{y} * w + x) * 3;
            for (int ch = 0; ch < 3; ++ch) {
                const float v = p00[ch] * (1 - fx) * (1 - fy) + p10[ch] * fx * (1 - fy) +
                                p01[ch] * (1 - fx) * fy + p11[ch] * fx * fy;
                d[ch] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
            }
        }
    }
    return out;
}

}  // namespace

image::CropRegion embedding_crop_region(std::uint32_t width, std::uint32_t height, int orientation,
                                        const image::FaceBox& f) {
    const image::FaceBox o = image::oriented_face_box(orientation, f);
    const float hl = o.xmin, hh = o.xmax, vl = o.ymin, vh = o.ymax;
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const float cx = (hl + hh) / 2.0f * w, cy = (vl + vh) / 2.0f * h;
    // Example: a face spanning 0 to 0.25 across and 0.25 to 0.5 down a 400 x 400 image has sides
    // of 100, so half is 65 around (50, 150). The origin is (-15, 85) and the size 130 x 130, of
    // which 115 x 130 is visible.
    const float half = std::max((hh - hl) * w, (vh - vl) * h) * 1.3f * 0.5f;
    image::CropRegion r;
    r.origin.x = static_cast<std::int64_t>(std::floor(cx - half));
    r.origin.y = static_cast<std::int64_t>(std::floor(cy - half));
    // Rounding outwards can make width and height differ by a pixel. The minimum of 1 keeps a face
    // of zero size from giving an empty canvas.
    const auto full_w =
        std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(cx + half)) - r.origin.x, 1);
    const auto full_h =
        std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(cy + half)) - r.origin.y, 1);
    // The origin stays signed and may be negative, while the visible part is clamped to the image.
    // A region wholly outside ends with a visible size of 0 instead of wrapping around.
    const std::int64_t vx = std::clamp<std::int64_t>(r.origin.x, 0, width);
    const std::int64_t vy = std::clamp<std::int64_t>(r.origin.y, 0, height);
    r.visible.x = static_cast<std::uint32_t>(vx);
    r.visible.y = static_cast<std::uint32_t>(vy);
    r.visible.width = static_cast<std::uint32_t>(
        std::max<std::int64_t>(std::min<std::int64_t>(r.origin.x + full_w, width) - vx, 0));
    r.visible.height = static_cast<std::uint32_t>(
        std::max<std::int64_t>(std::min<std::int64_t>(r.origin.y + full_h, height) - vy, 0));
    r.size = {static_cast<std::uint32_t>(full_w), static_cast<std::uint32_t>(full_h)};
    return r;
}

bool is_cut(const image::CropRegion& r) {
    return r.visible.width != r.size.width || r.visible.height != r.size.height;
}

// The order of the tests matters: a cut crop is Extreme whatever its angles, and pitch counts only
// within 30 degrees of yaw. Yaw 20 with pitch -40 is Extreme, but yaw 50 with pitch -40 is
// RightProfile.
AlignmentClass alignment_class(float yaw, float pitch, bool cut) {
    if (std::fabs(yaw) > 95.0f || cut) return AlignmentClass::Extreme;
    if (std::fabs(yaw) <= 30.0f) {
        return pitch < -35.0f ? AlignmentClass::Extreme : AlignmentClass::Frontal;
    }
    return yaw < -30.0f ? AlignmentClass::LeftProfile : AlignmentClass::RightProfile;
}

image::Rgb8Image align_by_head_direction(image::Rgb8Image img, float yaw, float pitch) {
    if (std::fabs(yaw) > 95.0f) return img;
    if (yaw < -30.0f) img = mirrored(std::move(img));
    // Tiny pitches skip the resampling, and the blend needs at least two pixels each way. Yaw -40
    // with pitch 10 is mirrored, then turned 10 degrees anticlockwise; at yaw 20 the image stays
    // as it is.
    if (std::fabs(yaw) > 30.0f && std::fabs(pitch) >= 0.1f && img.width >= 2 && img.height >= 2) {
        return rotated(img, -pitch);
    }
    return img;
}

image::Rgb8Image embedding_crop(const image::Rgb8Image& photo, int orientation,
                                const image::FaceBox& face, const data::HeadDirection& head) {
    const auto r = embedding_crop_region(photo.width, photo.height, orientation, face);
    image::Rgb8Image visible{r.visible.width, r.visible.height, {}};
    visible.pixels.reserve(std::size_t{r.visible.width} * r.visible.height * 3);
    for (std::uint32_t y = 0; y < r.visible.height; ++y) {
        const std::uint8_t* src =
            photo.pixels.data() + ((std::size_t{r.visible.y} + y) * photo.width + r.visible.x) * 3;
        visible.pixels.insert(visible.pixels.end(), src, src + std::size_t{r.visible.width} * 3);
    }
    auto upright =
        image::correct_rotation(image::pad_to_canvas(std::move(visible), r), orientation);
    return align_by_head_direction(std::move(upright), head.yaw, head.pitch);
}

base::Result<FaceEmbeddingV2> assess_face_embedding_v2(OnnxModelSlot* slot, const data::Face& face,
                                                       const image::Rgb8Image& photo,
                                                       int orientation,
                                                       const data::HeadDirection& head) {
    base::log::Span span(base::log::Level::Info, kTarget, "assess_face_embedding_v2");
    if (slot == nullptr) return base::Error(kNotLoaded);
    const image::FaceBox box{face.xmin, face.xmax, face.ymin, face.ymax};
    // Taken from the region because the padded crop no longer shows where the photo ended. It
    // affects only the class; a cut face still gets its embedding.
    const bool cut = is_cut(embedding_crop_region(photo.width, photo.height, orientation, box));
    const auto crop = embedding_crop(photo, orientation, box, head);
    auto resized = image::opencl_resize_rgb8(crop, kSide, kSide, image::ResizeFilter::Triangle);
    if (!resized.ok()) {
        return std::move(resized).error().context(
            "Failed to generate ML input for face embedding v2");
    }
    const std::size_t plane = std::size_t{kSide} * kSide;
    std::vector<float> input(plane * 3);
    for (std::size_t i = 0; i < plane; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Interleaved bytes become three whole planes, with 0 mapped to -1 and 255 to 1.
            // Channel 2 of pixel 5 lands at 2 * 12544 + 5 = 25093.
            input[c * plane + i] =
                (static_cast<float>(resized->pixels[i * 3 + c]) - 127.5f) / 127.5f;
        }
    }
    const TensorInput tensor{input, {1, 3, kSide, kSide}};
    TAVO_TRY(auto v, detail::first_row(*slot, std::span(&tensor, 1), nullptr));
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    // The floor avoids dividing by zero, so an all-zero output stays zero. An output of (3, 4) has
    // norm 5 and becomes (0.6, 0.8).
    const float norm = std::max(std::sqrt(sum), 1e-12f);
    for (float& x : v) x /= norm;
    return FaceEmbeddingV2{face.id, std::move(v), alignment_class(head.yaw, head.pitch, cut)};
}

base::Result<FaceEmbeddingV2> assess_face_embedding_v2(const InferenceEngine& engine,
                                                       const data::Face& face,
                                                       const image::Rgb8Image& photo,
                                                       int orientation,
                                                       const data::HeadDirection& head) {
    return assess_face_embedding_v2(engine.face_embedding_v2(), face, photo, orientation, head);
}

}  // namespace face_embedding_v2
}  // namespace tavo::ml
