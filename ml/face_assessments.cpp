/*
 * Turns a face crop into normalised channel planes, runs one ONNX session on them and converts the
 * first output row into a record that carries the face's id. The overloads taking the engine only
 * look a slot up by name and hand over to the slot overloads, which do the work. Pixels are
 * prepared before first_row takes the session's lock, and softmax, scaling and conversion work on
 * the copied row after the lock is gone. Failures at each stage come back as error results, so a
 * record is returned only when every step succeeded.
 */
#include "ml/face_assessments.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "image/opencl.hpp"
#include "ml/face_model_run.hpp"
#include "ml/inference_engine.hpp"
#include "ml/model_io.hpp"
#include "ml/onnx_model_slot.hpp"

namespace tavo::ml {
namespace detail {

// A missing model becomes an error here, so on success the pointer is never null and the engine
// overloads dereference it without a check.
base::Result<OnnxModelSlot*> engine_slot(const InferenceEngine& engine, std::string_view name) {
    OnnxModelSlot* slot = engine.model(name);
    if (slot == nullptr) {
        return base::Error::format("model {} is not loaded (its file is in no model folder)", name);
    }
    return slot;
}

// Copies row 0 of the first output into a vector of its own, so nothing the caller holds depends
// on the session. A null run_context passes a run error on unchanged; lock, type and shape errors
// never get that context.
base::Result<std::vector<float>> first_row(OnnxModelSlot& slot, std::span<const TensorInput> inputs,
                                           const char* run_context) {
    // The guard lives until the function returns, so the values are copied before another user of
    // the slot can run it.
    TAVO_TRY(auto guard, slot.lock());
    auto value = guard.run_first_output(inputs);
    if (!value.ok()) {
        if (run_context == nullptr) return std::move(value).error();
        return std::move(value).error().context(run_context);
    }
    TAVO_TRY(auto view, OnnxModelSlot::float_view(*value));
    // More than one row is accepted but only the first is used: a (2, 6) output yields six values.
    // An output of shape (6) is refused because the row length is read from the second dimension.
    if (view.shape.size() != 2 || view.shape[0] < 1) {
        return base::Error::format("the model's first output has the shape [{}], expected (1, n)",
                                   fmt::join(view.shape, ", "));
    }
    const auto n = static_cast<std::size_t>(view.shape[1]);
    return std::vector<float>(view.values.begin(), view.values.begin() + n);
}

// Bytes / 255, normalised with the channel statistics, as (3, h, w) channel planes.
std::vector<float> normalized_planes(const image::Rgb8Image& image) {
    // The product is taken in size_t, since two 32-bit sides could overflow a 32-bit
    // multiplication.
    const std::size_t plane = std::size_t{image.width} * image.height;
    std::vector<float> out;
    out.reserve(plane * 3);
    for (std::size_t c = 0; c < 3; ++c)
        append_channel_plane(out, image.pixels.data(), plane, c, true);
    return out;
}

}  // namespace detail

using detail::engine_slot;
using detail::first_row;

namespace eye {
namespace {
constexpr const char* kTarget = "tavo_ai_ml::inference::onnx::eye";
constexpr std::uint32_t kResized = 256;
constexpr std::uint32_t kSide = 200;
}  // namespace

base::Result<std::vector<float>> eye_input(const image::Rgb8Image& crop) {
    auto resized =
        image::opencl_resize_rgb8(crop, kResized, kResized, image::ResizeFilter::Triangle);
    if (!resized.ok()) return base::Error("Failed to generate ML input for eye assessment");
    // With 256 and 200 the offset is 28 and the length 200, so rows and columns 28 to 227 are
    // kept. The outer minimums keep the subtraction below from wrapping if the constants are
    // changed.
    const std::uint32_t offset = std::min(kResized, (kResized - kSide) / 2);
    const std::uint32_t length = std::min(kResized - offset, kSide);
    // The centre's planes straight from the bytes, each value by the same division and
    // normalisation as through interleaved floats first, so the same floats.
    std::vector<float> planes;
    planes.reserve(std::size_t{length} * length * 3);
    // The channel loop must stay outermost: the model's shape is (3, 200, 200), so all rows of one
    // channel have to be contiguous before the next channel starts.
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::uint32_t y = 0; y < length; ++y) {
            // Steps by the full resized row of 256 pixels although only 200 are read. For y = 0
            // this is byte (28 * 256 + 28) * 3 = 21588.
            const std::uint8_t* s =
                resized->pixels.data() + ((std::size_t{offset} + y) * kResized + offset) * 3;
            append_channel_plane(planes, s, length, c, true);
        }
    }
    return planes;
}

base::Result<data::EyeAssessment> assess_eyes(OnnxModelSlot& slot, const data::Face& face,
                                              const image::Rgb8Image& crop) {
    base::log::Span span(base::log::Level::Info, kTarget, "assess_eyes");
    TAVO_TRY(auto input, eye_input(crop));
    const TensorInput tensor{input, {1, 3, kSide, kSide}};
    TAVO_TRY(auto classes, first_row(slot, std::span(&tensor, 1), "Failed to run onnx eye model"));
    // The raw outputs become probabilities in place, before the record is built from them. The
    // row's length is not checked here; from_classes gets all of it.
    softmax_in_place(std::span<float>(classes));
    return data::EyeAssessment::from_classes(face, classes)
        .context("Failed to convert eye classes into assessment result");
}

base::Result<data::EyeAssessment> assess_eyes(const InferenceEngine& engine, const data::Face& face,
                                              const image::Rgb8Image& crop) {
    TAVO_TRY(auto slot, engine_slot(engine, "eyes"));
    return assess_eyes(*slot, face, crop);
}
}  // namespace eye

namespace head_direction {
namespace {
constexpr const char* kTarget = "tavo_ai_ml::inference::onnx::head_direction";
constexpr std::uint32_t kSide = 180;
}  // namespace

base::Result<data::HeadDirection> assess_head_direction(OnnxModelSlot& slot, const data::Face& face,
                                                        const image::Rgb8Image& crop) {
    base::log::Span span(base::log::Level::Info, kTarget, "assess_head_direction");
    const auto input = square_normalized_planes(crop, kSide);
    // An empty optional is the only sign of failed preprocessing, so the error text is made here.
    if (!input) {
        return base::Error("Failed to generate head direction input")
            .context("Failed to preprocess head direction assessment");
    }
    const TensorInput tensor{*input, {1, 3, kSide, kSide}};
    TAVO_TRY(auto row, first_row(slot, std::span(&tensor, 1), nullptr));
    // Exactly two values are required before row[0] and row[1] are read. There is no softmax,
    // because they are independent angles and not class scores.
    if (row.size() != 2) {
        return base::Error::format(
                   "The output size of the head direction model ({}) didn't match the expected "
                   "size (2) for face {}",
                   row.size(), face.id.to_hyphenated())
            .context("Failed to convert model output into head direction");
    }
    data::HeadDirection out;
    out.id = base::Uuid::new_v4();
    out.face_id = face.id;
    // An output of 0.25 becomes 45 degrees and -0.5 becomes -90. Nothing is clamped, so an output
    // beyond 1 gives more than 180.
    out.pitch = row[0] * 180.0f;
    out.yaw = row[1] * 180.0f;
    return out;
}

base::Result<data::HeadDirection> assess_head_direction(const InferenceEngine& engine,
                                                        const data::Face& face,
                                                        const image::Rgb8Image& crop) {
    TAVO_TRY(auto slot, engine_slot(engine, "head_direction"));
    return assess_head_direction(*slot, face, crop);
}
}  // namespace head_direction

namespace focus {
namespace {
constexpr const char* kTarget = "tavo_ai_ml::inference::onnx::focus";
constexpr std::uint32_t kSide = 320;

}  // namespace

// Grows with the longer side up to 320 pixels, then stays flat: 0 gives -1, 100 gives -0.5, and
// 320 or more gives about -0.106.
float size_feature(std::uint32_t width, std::uint32_t height) {
    const float longer = static_cast<float>(std::max(width, height));
    return std::sqrt(std::min(longer, 320.0f) / 100.0f) * 0.5f - 1.0f;
}

std::int32_t user_facing_score(float score) {
    return data::FocusAssessment::user_facing_score_of(score);
}

base::Result<data::FocusAssessment> run(OnnxModelSlot& slot, const data::Face& face,
                                        const image::Rgb8Image& crop) {
    base::log::Span span(base::log::Level::Info, kTarget, "run");
    // Must be taken from the crop before the resize. Afterwards every image is 320 x 320 and the
    // feature would be the same for all faces.
    const float feature = size_feature(crop.width, crop.height);
    TAVO_TRY(auto resized,
             image::opencl_resize_rgb8(crop, kSide, kSide, image::ResizeFilter::Triangle));
    const auto input = detail::normalized_planes(resized);
    // The tensors carry no names, so their order matters: the image first, then the single size
    // value as a (1, 1) tensor.
    const std::array<TensorInput, 2> tensors = {TensorInput{input, {1, 3, kSide, kSide}},
                                                TensorInput{std::span(&feature, 1), {1, 1}}};
    TAVO_TRY(auto row, first_row(slot, tensors, "Failed to run onnx focus model"));
    // Guards the six reads below. A longer row is accepted, but softmax runs over all of it, so
    // the six stored values then sum to less than 1.
    if (row.size() < 6) {
        return base::Error::format(
            "The focus model gave {} class values for face {}, at least 6 are expected", row.size(),
            face.id.to_hyphenated());
    }
    softmax_in_place(std::span<float>(row));
    data::FocusAssessment out;
    out.id = base::Uuid::new_v4();
    out.face_id = face.id;
    out.terrible = row[0];
    out.bad = row[1];
    out.soft = row[2];
    out.ok = row[3];
    out.good = row[4];
    out.perfect = row[5];
    // The score is computed from the record's own class fields, so all six must be set first. The
    // user-facing score in turn needs this one, which is why the optional can be dereferenced.
    out.score = out.score_from_classes();
    out.user_facing_score = user_facing_score(*out.score);
    return out;
}

base::Result<data::FocusAssessment> run(const InferenceEngine& engine, const data::Face& face,
                                        const image::Rgb8Image& crop) {
    TAVO_TRY(auto slot, engine_slot(engine, "focus"));
    return run(*slot, face, crop);
}
}  // namespace focus

namespace mouth {
namespace {
constexpr const char* kTarget = "tavo_ai_ml::inference::onnx::mouth";
constexpr std::uint32_t kSide = 160;

// The field each output position goes to.
using Field = float data::MouthAssessment::*;
// The order is the contract with the model: entry i names the field for output i, so moving a line
// silently relabels results. Too many entries fail to compile, but too few leave null member
// pointers at the end, so change kMouthClasses together with the list.
constexpr std::array<Field, kMouthClasses> kFields = {
    &data::MouthAssessment::kissing,
    &data::MouthAssessment::obscured_by_something,
    &data::MouthAssessment::neutral_closed,
    &data::MouthAssessment::closed_smile,
    &data::MouthAssessment::mouth_angled_down,
    &data::MouthAssessment::neutral_open,
    &data::MouthAssessment::open_smile,
    &data::MouthAssessment::open_wide_smile,
    &data::MouthAssessment::open_smile_with_tongue,
    &data::MouthAssessment::open_wide_smile_with_tongue,
    &data::MouthAssessment::pursed_lips,
    &data::MouthAssessment::tongue_out,
    &data::MouthAssessment::open_not_smiling,
    &data::MouthAssessment::one_kissing,
    &data::MouthAssessment::almost_kissing,
    &data::MouthAssessment::obscured_kissing,
    &data::MouthAssessment::intention_to_kiss,
};
}  // namespace

// Stores the values as given, without normalising them; assess_mouth applies softmax first.
// Sixteen values fail the first check, eighteen the second, and only seventeen reach the copy.
base::Result<data::MouthAssessment> mouth_from_classes(const data::Face& face,
                                                       std::span<const float> classes) {
    constexpr const char* kContext = "Failed to convert mouth classes into assessment result";
    if (classes.size() < kMouthClasses) {
        return base::Error::format(
                   "Mouth classes size {} didn't match expected size {}\n for face {}",
                   classes.size(), kMouthClasses, face.id.to_hyphenated())
            .context(kContext);
    }
    if (classes.size() > kMouthClasses) {
        return base::Error::format("Too many mouth classes given ({}); {} is the most",
                                   classes.size(), kMouthClasses)
            .context(kContext);
    }
    data::MouthAssessment out;
    out.id = base::Uuid::new_v4();
    out.face_id = face.id;
    // Both size checks above make classes[i] valid for the whole table.
    for (std::size_t i = 0; i < kMouthClasses; ++i) out.*kFields[i] = classes[i];
    return out;
}

base::Result<data::MouthAssessment> assess_mouth(OnnxModelSlot& slot, const data::Face& face,
                                                 const image::Rgb8Image& crop) {
    base::log::Span span(base::log::Level::Info, kTarget, "assess_mouth");
    const auto input = square_normalized_planes(crop, kSide);
    if (!input) {
        return base::Error("Failed to generate mouth inference input")
            .context("Failed to preprocess mouth assessment");
    }
    const TensorInput tensor{*input, {1, 3, kSide, kSide}};
    // The null context lets a run error through with its own text, as for head direction.
    TAVO_TRY(auto row, first_row(slot, std::span(&tensor, 1), nullptr));
    softmax_in_place(std::span<float>(row));
    return mouth_from_classes(face, row);
}

base::Result<data::MouthAssessment> assess_mouth(const InferenceEngine& engine,
                                                 const data::Face& face,
                                                 const image::Rgb8Image& crop) {
    TAVO_TRY(auto slot, engine_slot(engine, "mouth"));
    return assess_mouth(*slot, face, crop);
}
}  // namespace mouth

}  // namespace tavo::ml
