#include "engine/scan/asset/face_detection.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "data/face.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/scan/model_unavailable.hpp"
#include "image/opencl.hpp"
#include "image/scratch_pool.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/strided_view.hpp"

namespace tavo::engine::scan::asset {
namespace {

constexpr const char* kFaceModelTarget = "tavo_ai_ml::inference::onnx::face";

// The part of one output that belongs to batch item 0: `rows` candidates of `columns`
// values each (columns 1 for a per-candidate scalar).
struct BatchItem {
    const float* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
};

// Accepts (batch, rows, columns) or, when `columns` is 1, also (batch, rows); batch must
// be at least 1 and columns at least `min_columns`.
base::Result<BatchItem> first_item(const ml::FloatOutputView& view, std::size_t index,
                                   std::size_t min_columns) {
    const auto& shape = view.shape;
    const bool scalar_rows = min_columns == 1 && shape.size() == 2;
    if (!(shape.size() == 3 || scalar_rows) ||
        std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; })) {
        return base::Error::format("face model output {} has the shape [{}]", index,
                                   fmt::join(shape, ", "));
    }
    if (shape[0] < 1) return base::Error::format("face model output {} has no batch item", index);
    BatchItem item;
    item.rows = static_cast<std::size_t>(shape[1]);
    item.columns = scalar_rows ? 1 : static_cast<std::size_t>(shape[2]);
    if (item.columns < min_columns) {
        return base::Error::format("face model output {} has {} values per candidate, {} needed",
                                   index, item.columns, min_columns);
    }
    if (view.values.size() < item.rows * item.columns) {
        return base::Error::format("face model output {} holds {} values for the shape [{}]", index,
                                   view.values.size(), fmt::join(shape, ", "));
    }
    item.data = view.values.data();
    return item;
}

ml::StridedView<const float, 2> rows_view(const BatchItem& item, std::size_t rows) {
    return ml::StridedView<const float, 2>::contiguous(item.data, {rows, item.columns});
}

// The model's three outputs for batch item 0, decoded. Runs with the lock held.
base::Result<std::vector<ml::FaceCandidate>> decode_outputs(std::vector<Ort::Value>& outputs) {
    std::array<ml::FloatOutputView, 3> views;
    for (std::size_t i = 0; i < 3; ++i) {
        TAVO_TRY(auto view, ml::OnnxModelSlot::float_view(outputs[i]));
        views[i] = std::move(view);
    }
    TAVO_TRY(const BatchItem boxes, first_item(views[0], 0, 4));
    TAVO_TRY(const BatchItem scores, first_item(views[1], 1, 1));
    TAVO_TRY(const BatchItem classes, first_item(views[2], 2, 3));
    const std::size_t n = std::min({boxes.rows, scores.rows, classes.rows});
    // Scores given as (batch, rows, k > 1) are read as their first column.
    const auto score_view = ml::StridedView<const float, 1>{
        scores.data, {n}, {static_cast<std::ptrdiff_t>(scores.columns)}};
    return ml::decode_face_detections(rows_view(boxes, n), score_view, rows_view(classes, n));
}

base::Result<std::vector<ml::FaceCandidate>> scan_faces_from_rgb(const FaceSessions& sessions,
                                                                 const image::Rgb8Image& image) {
    base::log::Span span(base::log::Level::Info, kFaceModelTarget, "scan_faces_from_rgb");
    const jaypeg::Dimensions size = face_input_size(image.width, image.height);
    const bool landscape = size.width >= size.height;
    ml::OnnxModelSlot* slot = landscape ? sessions.landscape : sessions.portrait;
    if (slot == nullptr) {
        // A build without the model file has no face finding (the start-up warning names the
        // missing file). "No faces" would be a finding nobody made: the photo stays
        // unassessed until the model is there. Its input is never made: nothing would read it.
        return model_unavailable_error(landscape ? "faces_landscape_tiny" : "faces_portrait_tiny");
    }
    auto resized =
        image::opencl_resize_rgb8(image, size.width, size.height, image::ResizeFilter::CatmullRom);
    if (!resized.ok()) {
        return std::move(resized).error().context(
            "Failed to generate ML input for face and main subject scan");
    }
    // The session runs one photo at a time, so its input is taken and filled only once the
    // lock is held: there are then no more 12 MB tensors than sessions running, rather than
    // one for every photo waiting for its turn. Filling it is a small part of the run.
    auto guard = slot->lock();
    if (!guard.ok()) return std::move(guard).error();
    // The input tensor is the same size for every photo: its 12 MB are reused from photo
    // to photo rather than faulted in afresh; one per session (landscape and portrait).
    // Never destroyed: a blocking thread may still run while the process's statics go.
    static auto* tensors = new image::ScratchPool<float>(
        2, std::size_t{3} * kFaceInputLong * kFaceInputShort * sizeof(float));
    auto lease = tensors->take();
    std::vector<float>& tensor = *lease;
    face_input_tensor_into(*resized, tensor);
    const ml::TensorInput input{tensor, {1, 3, size.height, size.width}};
    auto outputs = guard->run_outputs(std::span(&input, 1), 3);
    if (!outputs.ok())
        return std::move(outputs).error().context("Failed to run face finding model");
    // Read with the lock held: the outputs belong to this run of the session.
    return decode_outputs(*outputs);
}

std::int32_t saturating_area(float width, float height, const jaypeg::Dimensions& source) {
    const float area = std::max(0.0f, width * height * static_cast<float>(source.width) *
                                          static_cast<float>(source.height));
    if (!(area < static_cast<float>(std::numeric_limits<std::int32_t>::max())))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(area);
}

}  // namespace

jaypeg::Dimensions face_input_size(std::uint32_t width, std::uint32_t height) {
    if (height > width) return {kFaceInputShort, kFaceInputLong};
    return {kFaceInputLong, kFaceInputShort};
}

namespace {

// Pixels [from, to) of the interleaved bytes into the three planes, less each channel's mean.
void face_planes_baseline(const std::uint8_t* px, float* red, float* green, float* blue,
                          std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const std::uint8_t* p = px + i * 3;
        red[i] = static_cast<float>(static_cast<std::int32_t>(p[0]) - kFaceMeanRed);
        green[i] = static_cast<float>(static_cast<std::int32_t>(p[1]) - kFaceMeanGreen);
        blue[i] = static_cast<float>(static_cast<std::int32_t>(p[2]) - kFaceMeanBlue);
    }
}

// One channel's eight bytes out of eight pixels' 24, held as bytes 0-15 and 16-23.
[[gnu::target("avx2")]] __m128i channel_bytes(__m128i low, __m128i high, __m128i from_low,
                                              __m128i from_high) {
    return _mm_or_si128(_mm_shuffle_epi8(low, from_low), _mm_shuffle_epi8(high, from_high));
}

// The byte less the mean is an integer of at most 255 in size, so its float is exact: the
// same values as the baseline's.
[[gnu::target("avx2")]] void store_less_mean(float* out, __m128i bytes, std::int32_t mean) {
    const __m256i v = _mm256_sub_epi32(_mm256_cvtepu8_epi32(bytes), _mm256_set1_epi32(mean));
    _mm256_storeu_ps(out, _mm256_cvtepi32_ps(v));
}

[[gnu::target("avx2")]] void face_planes_avx2(const std::uint8_t* px, float* red, float* green,
                                              float* blue, std::size_t n) {
    constexpr char z = static_cast<char>(0x80);  // a zero byte
    const __m128i red_low = _mm_setr_epi8(0, 3, 6, 9, 12, 15, z, z, z, z, z, z, z, z, z, z);
    const __m128i red_high = _mm_setr_epi8(z, z, z, z, z, z, 2, 5, z, z, z, z, z, z, z, z);
    const __m128i green_low = _mm_setr_epi8(1, 4, 7, 10, 13, z, z, z, z, z, z, z, z, z, z, z);
    const __m128i green_high = _mm_setr_epi8(z, z, z, z, z, 0, 3, 6, z, z, z, z, z, z, z, z);
    const __m128i blue_low = _mm_setr_epi8(2, 5, 8, 11, 14, z, z, z, z, z, z, z, z, z, z, z);
    const __m128i blue_high = _mm_setr_epi8(z, z, z, z, z, 1, 4, 7, z, z, z, z, z, z, z, z);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Exactly the eight pixels' 24 bytes are read.
        const std::uint8_t* p = px + i * 3;
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
        store_less_mean(red + i, channel_bytes(low, high, red_low, red_high), kFaceMeanRed);
        store_less_mean(green + i, channel_bytes(low, high, green_low, green_high), kFaceMeanGreen);
        store_less_mean(blue + i, channel_bytes(low, high, blue_low, blue_high), kFaceMeanBlue);
    }
    face_planes_baseline(px, red, green, blue, i, n);
}

}  // namespace

void face_input_tensor_into(const image::Rgb8Image& resized, std::vector<float>& out) {
    const std::size_t plane = std::size_t{resized.width} * resized.height;
    out.resize(plane * 3);
    float* blue = out.data();
    float* green = blue + plane;
    float* red = green + plane;
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
        face_planes_avx2(resized.pixels.data(), red, green, blue, plane);
    } else {
        face_planes_baseline(resized.pixels.data(), red, green, blue, 0, plane);
    }
}

std::vector<float> face_input_tensor(const image::Rgb8Image& resized) {
    std::vector<float> out;
    face_input_tensor_into(resized, out);
    return out;
}

PeopleFound people_from_detections(std::span<const ml::FaceCandidate> detections,
                                   const base::Uuid& asset_id,
                                   std::optional<jaypeg::Dimensions> source_size) {
    PeopleFound found;
    for (const ml::FaceCandidate& d : detections) {
        if (!d.second_mark) continue;
        found.bodies.push_back(query::bodies::Body{base::Uuid::new_v4(), asset_id,
                                                   std::min(d.x1, d.x2), std::max(d.x1, d.x2),
                                                   std::min(d.y1, d.y2), std::max(d.y1, d.y2)});
    }
    for (const ml::FaceCandidate& d : detections) {
        if (d.second_mark) continue;
        DetectedFace detected;
        data::Face& face = detected.face;
        face.id = base::Uuid::new_v4();
        face.asset_id = asset_id;
        face.xmin = std::min(d.x1, d.x2);
        face.xmax = std::max(d.x1, d.x2);
        face.ymin = std::min(d.y1, d.y2);
        face.ymax = std::max(d.y1, d.y2);
        face.objness = d.score;
        face.class_ = d.score;
        face.background = !d.marked;
        if (source_size) {
            face.area_px =
                saturating_area(face.xmax - face.xmin, face.ymax - face.ymin, *source_size);
        }
        // A face goes with the body whose left edge is nearest its own.
        const query::bodies::Body* nearest = nullptr;
        for (const auto& body : found.bodies) {
            if (nearest == nullptr ||
                std::fabs(body.xmin - face.xmin) < std::fabs(nearest->xmin - face.xmin)) {
                nearest = &body;
            }
        }
        if (nearest != nullptr) face.body_id = nearest->id;
        const auto probs = data::softmax3(d.class_logits[0], d.class_logits[1], d.class_logits[2]);
        detected.main_subject = data::MainSubjectAssessment{face.id,
                                                            d.class_score,
                                                            std::max(0.0f, d.class_logits[1]),
                                                            std::max(0.0f, d.class_logits[2]),
                                                            probs[0],
                                                            probs[1],
                                                            probs[2]};
        found.faces.push_back(std::move(detected));
    }
    return found;
}

base::Result<PeopleFound> find_people_plus_metadata_from_rgb(
    const FaceSessions& sessions, const data::Asset& asset, const image::Rgb8Image& image,
    std::optional<jaypeg::Dimensions> source_size) {
    base::log::Span span(base::log::Level::Info, kFacesTarget,
                         "find_people_plus_metadata_from_rgb");
    auto detections = scan_faces_from_rgb(sessions, image);
    if (!detections.ok()) {
        return std::move(detections)
            .error()
            .context(fmt::format("Failed to find faces for asset {}", meta::asset_display(asset)));
    }
    PeopleFound found = people_from_detections(*detections, asset.id, source_size);
    TAVO_DEBUG(kFacesTarget, "Found {} bodies for asset {}", found.bodies.size(),
               meta::asset_display(asset));
    TAVO_DEBUG(kFacesTarget, "Found {} faces for asset {}", found.faces.size(),
               meta::asset_display(asset));
    return found;
}

}  // namespace tavo::engine::scan::asset
