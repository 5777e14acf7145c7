#include "engine/duplicates/pose.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <compare>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include <immintrin.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/duplicates/inference_cache.hpp"
#include "engine/duplicates/shared_decodes.hpp"
#include "engine/duplicates/stage_support.hpp"
#include "image/asset_jpeg_sync.hpp"
#include "image/rotation.hpp"
#include "image/scratch_pool.hpp"
#include "ml/onnx_model_slot.hpp"
#include "query/asset_groups.hpp"

namespace tavo::engine::duplicates {
namespace {

namespace pe = ml::pose_estimation;

constexpr float kBoxEnlargement = 1.25F;
constexpr float kPoseAspect = 0.75F;  // width / height of the pose model's input
constexpr float kSingularDeterminant = 1e-10F;
constexpr double kDegenerateLength = 1e-8;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr std::array<float, 3> kPoseMean = {123.675F, 116.28F, 103.53F};  // blue, green, red
constexpr std::array<float, 3> kPoseStd = {58.395F, 57.12F, 57.375F};

std::uint8_t round_to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0F, 255.0F));
}

// Four floats multiplied and added lane by lane, each lane exactly as a lone float would be.
using Lanes = float __attribute__((vector_size(16)));
using Ints = std::int32_t __attribute__((vector_size(16)));

// A pixel's red, green and blue as floats, and a zero.
Lanes rgb_lanes(const std::uint8_t* p) {
    return Lanes{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
                 0.0F};
}

// round_to_byte of each lane of sums of at most 255 (a weighted mean of bytes): below a half
// 0, from 254.5 255, else the whole part, one more from a fraction of a half (the fraction
// below a float's whole part is exact).
Lanes rounded_to_bytes(Lanes v) {
    const Lanes whole = __builtin_convertvector(__builtin_convertvector(v, Ints), Lanes);
    Lanes r = whole + (v - whole >= 0.5F ? Lanes{1.0F, 1.0F, 1.0F, 1.0F} : Lanes{});
    r = v >= 0.5F ? r : Lanes{};
    return v >= 254.5F ? Lanes{255.0F, 255.0F, 255.0F, 255.0F} : r;
}

base::Error lock_error(const base::Error& error) {
    return base::Error::format("cannot lock session: {}", error.message());
}

// One axis of the letterbox resize: per output position the two source positions and the
// weight of the second.
struct BilinearTap {
    std::size_t lo = 0;
    std::size_t hi = 0;
    float frac = 0;
};

std::vector<BilinearTap> bilinear_taps(std::uint32_t source_len, std::uint32_t dest_len) {
    std::vector<BilinearTap> taps(dest_len);
    const float ratio = static_cast<float>(source_len) / static_cast<float>(dest_len);
    const auto last = static_cast<float>(source_len - 1);
    for (std::uint32_t i = 0; i < dest_len; ++i) {
        const float s = ratio * (static_cast<float>(i) + 0.5F) - 0.5F;
        const float base = std::floor(s);
        taps[i].lo = static_cast<std::size_t>(std::clamp(base, 0.0F, last));
        taps[i].hi = static_cast<std::size_t>(std::clamp(base + 1.0F, 0.0F, last));
        taps[i].frac = s - base;
    }
    return taps;
}

// A 2 x 3 affine map (x, y) -> (m00 x + m01 y + m02, m10 x + m11 y + m12).
struct Affine {
    std::array<float, 6> m{1, 0, 0, 0, 1, 0};
};

// The map sending each p[i] to q[i]; the identity when the points are collinear.
Affine affine_from_points(const std::array<std::array<float, 2>, 3>& p,
                          const std::array<std::array<float, 2>, 3>& q) {
    const float d1x = p[1][0] - p[0][0];
    const float d1y = p[1][1] - p[0][1];
    const float d2x = p[2][0] - p[0][0];
    const float d2y = p[2][1] - p[0][1];
    const float det = d1x * d2y - d2x * d1y;
    if (std::fabs(det) < kSingularDeterminant) return {};
    const float e1x = q[1][0] - q[0][0];
    const float e1y = q[1][1] - q[0][1];
    const float e2x = q[2][0] - q[0][0];
    const float e2y = q[2][1] - q[0][1];
    // A = E * P^-1 with P = [d1 d2], E = [e1 e2].
    const float i00 = d2y / det;
    const float i01 = -d2x / det;
    const float i10 = -d1y / det;
    const float i11 = d1x / det;
    Affine a;
    a.m[0] = e1x * i00 + e2x * i10;
    a.m[1] = e1x * i01 + e2x * i11;
    a.m[3] = e1y * i00 + e2y * i10;
    a.m[4] = e1y * i01 + e2y * i11;
    a.m[2] = q[0][0] - (a.m[0] * p[0][0] + a.m[1] * p[0][1]);
    a.m[5] = q[0][1] - (a.m[3] * p[0][0] + a.m[4] * p[0][1]);
    return a;
}

Affine invert(const Affine& a) {
    const float det = a.m[0] * a.m[4] - a.m[1] * a.m[3];
    if (std::fabs(det) < kSingularDeterminant) return {};
    Affine r;
    r.m[0] = a.m[4] / det;
    r.m[1] = -a.m[1] / det;
    r.m[3] = -a.m[3] / det;
    r.m[4] = a.m[0] / det;
    r.m[2] = -(r.m[0] * a.m[2] + r.m[1] * a.m[5]);
    r.m[5] = -(r.m[3] * a.m[2] + r.m[4] * a.m[5]);
    return r;
}

// Crop pixel -> picture point for the pose model's input of `region`.
Affine crop_to_picture(const pe::KeypointBox& region) {
    const float half = region.width / 2.0F;
    const float cu = static_cast<float>(kPoseInputWidth) / 2.0F;
    const float cv = static_cast<float>(kPoseInputHeight) / 2.0F;
    const float top = cv - cu;  // where the point half a width above the centre lands
    const std::array<std::array<float, 2>, 3> picture = {{{region.cx, region.cy},
                                                          {region.cx, region.cy - half},
                                                          {region.cx - half, region.cy - half}}};
    const std::array<std::array<float, 2>, 3> crop = {{{cu, cv}, {cu, top}, {0.0F, top}}};
    return invert(affine_from_points(picture, crop));
}

// A sample position reduced to the two pixels on each side; positions far outside the
// picture (or not numbers) land on pixels that are outside too.
std::int64_t cell_of(float s, std::uint32_t len) {
    if (!std::isfinite(s)) return -2;
    return static_cast<std::int64_t>(std::clamp(s, -2.0F, static_cast<float>(len) + 1.0F));
}

float angle_at(const PoseKeypoint& a, const PoseKeypoint& b, const PoseKeypoint& c) {
    const double ux = static_cast<double>(a.x) - b.x;
    const double uy = static_cast<double>(a.y) - b.y;
    const double vx = static_cast<double>(c.x) - b.x;
    const double vy = static_cast<double>(c.y) - b.y;
    const double nu = std::hypot(ux, uy);
    const double nv = std::hypot(vx, vy);
    if (nu < kDegenerateLength || nv < kDegenerateLength) return PoseAngles::kUnmeasured;
    const double cosine = std::clamp((ux * vx + uy * vy) / (nu * nv), -1.0, 1.0);
    return static_cast<float>(std::acos(cosine) * kDegreesPerRadian);
}

bool confident(const PoseKeypoint& k) { return k.score >= kKeypointScoreMin; }

// -1 when a keypoint is not confident, -2 when one is a phantom, else 0 (measurable).
float screen(std::initializer_list<const PoseKeypoint*> points, float phantom_entropy_max) {
    for (const auto* k : points) {
        if (!confident(*k)) return PoseAngles::kUnmeasured;
    }
    for (const auto* k : points) {
        if (k->entropy > phantom_entropy_max) return PoseAngles::kPhantom;
    }
    return 0.0F;
}

// Keypoint triples (a, b, c) of the joint angles at b, in PoseAngles order.
constexpr std::array<std::array<std::size_t, 3>, 8> kJoints = {{
    {5, 7, 9},     // left elbow
    {6, 8, 10},    // right elbow
    {11, 13, 15},  // left knee
    {12, 14, 16},  // right knee
    {5, 11, 13},   // left hip
    {6, 12, 14},   // right hip
    {11, 5, 7},    // left shoulder
    {12, 6, 8},    // right shoulder
}};
// Root and tip of the hands.
constexpr std::array<std::array<std::size_t, 2>, 2> kHands = {{{91, 103}, {112, 124}}};

bool main_subject_first(const DuplicateFace& a, const DuplicateFace& b) {
    const auto order = std::strong_order(a.main_subject_score, b.main_subject_score);
    if (order != 0) return order > 0;
    return face_order_less(a, b);
}

// Estimates the keypoints of every matched face from its body's input (one each, in the
// matches' order); true when all of them succeeded.
bool infer_matched(ml::OnnxModelSlot& model, const base::Uuid& asset_id,
                   std::span<const std::vector<float>> inputs,
                   std::span<const std::pair<std::size_t, BodyBox>> matches,
                   std::vector<DuplicateFace>& list, float phantom_entropy_max) {
    bool complete = true;
    for (std::size_t m = 0; m < matches.size(); ++m) {
        const auto& [index, body] = matches[m];
        DuplicateFace& face = list[index];
        auto keypoints = assess_pose(model, inputs[m], body);
        if (!keypoints.ok()) {
            TAVO_WARN(kPoseTarget, "Pose estimation failed for asset {} face {}: {}",
                      asset_id.to_hyphenated(), face.face_id.to_hyphenated(),
                      keypoints.error().message());
            complete = false;
            continue;
        }
        face.pose_angles = pose_angles(*keypoints, phantom_entropy_max);
    }
    return complete;
}

// Runs the photo's inference; true when its result is complete and may be cached.
bool infer_photo(const DuplicateStageContext& ctx, const data::AssetGroup& group,
                 std::vector<DuplicateFace>& list, BodyDetectionInput& body_input) {
    const base::Uuid& asset_id = group.asset.id;
    // The segmentation stage decodes the same photo the same way, at its whole-photo scale
    // (and gaze a small photo at its size, which is the same): whichever comes first leaves
    // its decode to the others, and the file is read only without one. A camera's 24
    // megapixels are read at half their sides, not faulted in at 72 MB for a 640-pixel
    // detector.
    SharedImage shared;
    {
        DecodeTurn turn(ctx.decodes, asset_id, DecodeStage::Pose);
        shared = turn.found();
        if (!shared) {
            auto jpeg =
                image::load_jpeg_data_sync(image::JpegFileSet::unstyled_files(group, group.files));
            if (!jpeg.ok()) {
                TAVO_WARN(kPoseTarget, "Failed to load JPEG for asset {} (pose): {}",
                          asset_id.to_hyphenated(), jpeg.error().message());
                return false;
            }
            auto decoded = decode_whole_photo(asset_id, *jpeg);
            if (!decoded.ok()) {
                TAVO_WARN(kPoseTarget, "Failed to decode JPEG for asset {}: {}",
                          asset_id.to_hyphenated(), decoded.error().message());
                return false;
            }
            shared = std::move(*decoded);
            turn.leave(shared, stages_of(DecodeStage::Segmentation));
        }
    }
    // The other stage may be reading the same decode: a photo to be turned upright is turned
    // in a copy of its own.
    const int orientation = stage_support::orientation_code(group.asset);
    std::optional<image::Rgb8Image> turned;
    if ((orientation >= 2 && orientation <= 8) ||
        shared->pixels.size() < std::size_t{shared->width} * shared->height * 3) {
        turned = image::correct_rotation(*shared, orientation);
    }
    const image::Rgb8Image& picture = turned ? *turned : *shared;
    auto bodies = assess_bodies(*ctx.body_detection, picture, body_input);
    if (!bodies.ok()) {
        TAVO_WARN(kPoseTarget, "Body detection failed for asset {}: {}", asset_id.to_hyphenated(),
                  bodies.error().message());
        return false;
    }
    if (bodies->empty()) {
        TAVO_DEBUG(kPoseTarget, "No bodies detected for asset {} — skipping pose inference",
                   asset_id.to_hyphenated());
        return true;
    }
    const auto matches =
        match_faces_to_bodies(list, std::move(*bodies), picture.width, picture.height);
    // The pose model reads each body's region only: those are cut now and the photo's decode
    // (18 MB for a camera's photo) goes, rather than being held while the bodies wait their
    // turn at the model behind the other lanes'.
    std::vector<std::vector<float>> inputs;
    inputs.reserve(matches.size());
    for (const auto& match : matches) inputs.push_back(pose_input(picture, match.second));
    turned.reset();
    shared.reset();
    return infer_matched(*ctx.pose_estimation, asset_id, inputs, matches, list,
                         ctx.phantom_keypoint_entropy_max);
}

// The resize of one output row over columns [from, to): the four pixels of each, weighted
// and added in the same order for every channel, then rounded as round_to_byte rounds it.
void letterbox_columns(const std::uint8_t* r0, const std::uint8_t* r1, float above, float below,
                       const std::vector<BilinearTap>& cols, std::uint32_t from, std::uint32_t to,
                       float* const planes[3]) {
    for (std::uint32_t x = from; x < to; ++x) {
        const BilinearTap& tx = cols[x];
        const float w00 = above * (1.0F - tx.frac);
        const float w01 = above * tx.frac;
        const float w10 = below * (1.0F - tx.frac);
        const float w11 = below * tx.frac;
        // The three channels side by side, each lane the same products added in the same
        // order as one channel alone.
        const Lanes v = w00 * rgb_lanes(r0 + tx.lo * 3) + w01 * rgb_lanes(r0 + tx.hi * 3) +
                        w10 * rgb_lanes(r1 + tx.lo * 3) + w11 * rgb_lanes(r1 + tx.hi * 3);
        const Lanes bytes = rounded_to_bytes(v);
        planes[0][x] = bytes[0];
        planes[1][x] = bytes[1];
        planes[2][x] = bytes[2];
    }
}

// Per output column, what eight of them at once need: the byte offsets of the two source
// pixels and the weights of each.
struct LetterboxColumns {
    std::vector<std::int32_t> lo;
    std::vector<std::int32_t> hi;
    std::vector<float> left;
    std::vector<float> right;
};

LetterboxColumns letterbox_columns_for_lanes(const std::vector<BilinearTap>& cols,
                                             std::uint32_t count) {
    LetterboxColumns out;
    out.lo.resize(count);
    out.hi.resize(count);
    out.left.resize(count);
    out.right.resize(count);
    for (std::uint32_t x = 0; x < count; ++x) {
        out.lo[x] = static_cast<std::int32_t>(cols[x].lo * 3);
        out.hi[x] = static_cast<std::int32_t>(cols[x].hi * 3);
        out.left[x] = 1.0F - cols[x].frac;
        out.right[x] = cols[x].frac;
    }
    return out;
}

// rounded_to_bytes over eight lanes.
[[gnu::target("avx2")]] __m256 rounded_to_bytes8(__m256 v) {
    const __m256 half = _mm256_set1_ps(0.5F);
    const __m256 whole = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(v));
    const __m256 up = _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(v, whole), half, _CMP_GE_OQ),
                                    _mm256_set1_ps(1.0F));
    __m256 r = _mm256_add_ps(whole, up);
    r = _mm256_and_ps(_mm256_cmp_ps(v, half, _CMP_GE_OQ), r);
    return _mm256_blendv_ps(r, _mm256_set1_ps(255.0F),
                            _mm256_cmp_ps(v, _mm256_set1_ps(254.5F), _CMP_GE_OQ));
}

// One channel of eight gathered pixels (red, green, blue and the byte after, in 32 bits).
template <int Channel>
[[gnu::target("avx2")]] __m256 channel_floats8(__m256i p) {
    return _mm256_cvtepi32_ps(
        _mm256_and_si256(_mm256_srli_epi32(p, 8 * Channel), _mm256_set1_epi32(0xFF)));
}

// One channel of eight output pixels from their four source pixels and weights: the
// products added in the scalar code's order.
template <int Channel>
[[gnu::target("avx2")]] __m256 letterbox_channel8(const __m256 (&w)[4], const __m256i (&p)[4]) {
    __m256 v = _mm256_mul_ps(w[0], channel_floats8<Channel>(p[0]));
    v = _mm256_add_ps(v, _mm256_mul_ps(w[1], channel_floats8<Channel>(p[1])));
    v = _mm256_add_ps(v, _mm256_mul_ps(w[2], channel_floats8<Channel>(p[2])));
    v = _mm256_add_ps(v, _mm256_mul_ps(w[3], channel_floats8<Channel>(p[3])));
    return rounded_to_bytes8(v);
}

// The eight output pixels from column `x` on: their weights from the rows' (`a`, `b`) and the
// columns' fractions, and the three planes written from their four source pixels.
[[gnu::target("avx2")]] void letterbox_store8(__m256 a, __m256 b, const LetterboxColumns& cols,
                                              std::uint32_t x, const __m256i (&p)[4],
                                              float* const planes[3]) {
    const __m256 left = _mm256_loadu_ps(cols.left.data() + x);
    const __m256 right = _mm256_loadu_ps(cols.right.data() + x);
    const __m256 w[4] = {_mm256_mul_ps(a, left), _mm256_mul_ps(a, right), _mm256_mul_ps(b, left),
                         _mm256_mul_ps(b, right)};
    _mm256_storeu_ps(planes[0] + x, letterbox_channel8<0>(w, p));
    _mm256_storeu_ps(planes[1] + x, letterbox_channel8<1>(w, p));
    _mm256_storeu_ps(planes[2] + x, letterbox_channel8<2>(w, p));
}

// letterbox_columns for columns [0, count), eight at a time: each lane multiplies and adds
// what the scalar code does for its pixel, in the same order. Every column's pixels are read
// as four bytes, so `count` stops before the last source column.
[[gnu::target("avx2")]] void letterbox_columns_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                    float above, float below,
                                                    const LetterboxColumns& cols,
                                                    std::uint32_t count, float* const planes[3]) {
    const __m256 a = _mm256_set1_ps(above);
    const __m256 b = _mm256_set1_ps(below);
    const auto* row0 = reinterpret_cast<const int*>(r0);
    const auto* row1 = reinterpret_cast<const int*>(r1);
    for (std::uint32_t x = 0; x + 8 <= count; x += 8) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.lo.data() + x));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols.hi.data() + x));
        const __m256i p00 = _mm256_i32gather_epi32(row0, lo, 1);
        const __m256i p01 = _mm256_i32gather_epi32(row0, hi, 1);
        const __m256i p10 = _mm256_i32gather_epi32(row1, lo, 1);
        const __m256i p11 = _mm256_i32gather_epi32(row1, hi, 1);
        const __m256i p[4] = {p00, p01, p10, p11};
        letterbox_store8(a, b, cols, x, p, planes);
    }
}

// Where each group of eight output columns finds its pixels in a row, for a picture shrunk
// little enough that a group's pixels lie within 64 bytes: the byte its first pixel starts
// at, how many bytes from there it reads, and which of them make each of the 64 bytes of
// the group's two vectors (its first pixels as four bytes each, then its second ones, as
// letterbox_columns_avx2 gathers them; the fourth byte, which no channel reads, is the
// pixel's first again). Empty when some group's pixels lie further apart.
struct LetterboxWindows {
    std::vector<std::int32_t> start;
    std::vector<std::uint64_t> read;  // a mask of the bytes read, from `start`
    std::vector<std::uint8_t> index;  // 64 a group
};

LetterboxWindows letterbox_windows(const std::vector<BilinearTap>& cols, std::uint32_t count) {
    LetterboxWindows out;
    const std::uint32_t groups = count / 8;
    out.start.resize(groups);
    out.read.resize(groups);
    out.index.resize(std::size_t{groups} * 64);
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::size_t first = cols[g * 8].lo * 3;
        std::size_t end = first;
        for (std::uint32_t k = 0; k < 8; ++k) {
            const BilinearTap& tap = cols[g * 8 + k];
            if (tap.lo * 3 < first || tap.hi * 3 < first) return {};
            end = std::max({end, tap.lo * 3 + 3, tap.hi * 3 + 3});
        }
        if (end - first > 64) return {};
        out.start[g] = static_cast<std::int32_t>(first);
        out.read[g] =
            end - first == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (end - first)) - 1;
        std::uint8_t* index = out.index.data() + std::size_t{g} * 64;
        for (std::uint32_t k = 0; k < 8; ++k) {
            const auto lo = static_cast<std::uint8_t>(cols[g * 8 + k].lo * 3 - first);
            const auto hi = static_cast<std::uint8_t>(cols[g * 8 + k].hi * 3 - first);
            for (std::uint8_t b = 0; b < 3; ++b) {
                index[k * 4 + b] = lo + b;
                index[32 + k * 4 + b] = hi + b;
            }
            index[k * 4 + 3] = lo;
            index[32 + k * 4 + 3] = hi;
        }
    }
    return out;
}

// letterbox_columns_avx2 with each row's pixels picked out of one read of the group's bytes
// instead of gathered one by one: the same four pixels, weights, products and order, so the
// same values.
[[gnu::target("avx2,avx512f,avx512bw,avx512vbmi")]] void letterbox_columns_vbmi(
    const std::uint8_t* r0, const std::uint8_t* r1, float above, float below,
    const LetterboxColumns& cols, const LetterboxWindows& windows, std::uint32_t count,
    float* const planes[3]) {
    const __m256 a = _mm256_set1_ps(above);
    const __m256 b = _mm256_set1_ps(below);
    for (std::uint32_t x = 0, g = 0; x + 8 <= count; x += 8, ++g) {
        const __m512i index = _mm512_loadu_si512(windows.index.data() + std::size_t{g} * 64);
        const __mmask64 read = windows.read[g];
        const __m512i top =
            _mm512_permutexvar_epi8(index, _mm512_maskz_loadu_epi8(read, r0 + windows.start[g]));
        const __m512i bottom =
            _mm512_permutexvar_epi8(index, _mm512_maskz_loadu_epi8(read, r1 + windows.start[g]));
        const __m256i p[4] = {_mm512_castsi512_si256(top), _mm512_extracti64x4_epi64(top, 1),
                              _mm512_castsi512_si256(bottom), _mm512_extracti64x4_epi64(bottom, 1)};
        letterbox_store8(a, b, cols, x, p, planes);
    }
}

}  // namespace

BodyDetectionInput body_detection_input(const image::Rgb8Image& picture) {
    BodyDetectionInput input;
    body_detection_input(picture, input);
    return input;
}

void body_detection_input(const image::Rgb8Image& picture, BodyDetectionInput& input) {
    input.scale = 0;
    input.width = 0;
    input.height = 0;
    const std::size_t plane = std::size_t{kBodyInputSide} * kBodyInputSide;
    // Every float is written once below, by the resize or as padding.
    input.tensor.resize(plane * 3);
    const auto pad_rest = [&] {
        for (std::size_t c = 0; c < 3; ++c) {
            float* p = input.tensor.data() + c * plane;
            for (std::uint32_t y = 0; y < input.height; ++y) {
                std::fill(p + std::size_t{y} * kBodyInputSide + input.width,
                          p + std::size_t{y + 1} * kBodyInputSide, kBodyPadValue);
            }
            std::fill(p + std::size_t{input.height} * kBodyInputSide, p + plane, kBodyPadValue);
        }
    };
    if (picture.width == 0 || picture.height == 0 ||
        picture.pixels.size() < std::size_t{picture.width} * picture.height * 3) {
        pad_rest();
        return;
    }
    const auto side = static_cast<float>(kBodyInputSide);
    const auto src_w = static_cast<float>(picture.width);
    const auto src_h = static_cast<float>(picture.height);
    input.scale = std::min(side / src_h, side / src_w);
    input.width = std::min(static_cast<std::uint32_t>(input.scale * src_w), kBodyInputSide);
    input.height = std::min(static_cast<std::uint32_t>(input.scale * src_h), kBodyInputSide);
    if (input.width == 0 || input.height == 0) {
        pad_rest();  // with no row or no column of the picture, that is the whole tensor
        return;
    }

    const auto cols = bilinear_taps(picture.width, input.width);
    const auto rows = bilinear_taps(picture.height, input.height);
    const std::size_t stride = std::size_t{picture.width} * 3;
    const std::uint8_t* px = picture.pixels.data();
    // Eight columns at a time read each pixel as four bytes; the columns whose second pixel
    // is the row's last (whose fourth byte may lie past the picture) are left to the scalar
    // code, and so are pictures too wide for 32-bit offsets.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    std::uint32_t lanes_end = 0;
    LetterboxColumns lane_cols;
    if (avx2 && stride <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        while (lanes_end < input.width && cols[lanes_end].hi + 1 < picture.width) ++lanes_end;
        lanes_end -= lanes_end % 8;
        lane_cols = letterbox_columns_for_lanes(cols, lanes_end);
    }
    // Where the processor can pick any of 64 bytes, a picture shrunk little enough (up to
    // about 2.5 times) reads each group's bytes at once rather than pixel by pixel.
    static const bool vbmi =
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw") && avx2;
    LetterboxWindows windows;
    if (vbmi && lanes_end > 0) windows = letterbox_windows(cols, lanes_end);
    for (std::uint32_t y = 0; y < input.height; ++y) {
        const BilinearTap& ty = rows[y];
        const std::uint8_t* r0 = px + ty.lo * stride;
        const std::uint8_t* r1 = px + ty.hi * stride;
        const float above = 1.0F - ty.frac;
        const float below = ty.frac;
        const std::size_t at = std::size_t{y} * kBodyInputSide;
        // Planes blue, green, red: a pixel's red goes to the last.
        float* const planes[3] = {input.tensor.data() + 2 * plane + at,
                                  input.tensor.data() + plane + at, input.tensor.data() + at};
        if (!windows.start.empty()) {
            letterbox_columns_vbmi(r0, r1, above, below, lane_cols, windows, lanes_end, planes);
        } else if (lanes_end > 0) {
            letterbox_columns_avx2(r0, r1, above, below, lane_cols, lanes_end, planes);
        }
        letterbox_columns(r0, r1, above, below, cols, lanes_end, input.width, planes);
    }
    pad_rest();
}

base::Result<std::vector<BodyBox>> bodies_from_detections(std::span<const float> values,
                                                          std::span<const std::int64_t> shape,
                                                          float scale) {
    if (shape.size() < 2) return base::Error("dets tensor missing detection dimension");
    if (shape[0] < 1 || shape[1] < 1) return std::vector<BodyBox>{};
    const auto rows = static_cast<std::size_t>(shape[1]);
    std::size_t row_len = 1;
    for (std::size_t axis = 2; axis < shape.size(); ++axis) {
        row_len *= static_cast<std::size_t>(std::max<std::int64_t>(shape[axis], 0));
    }
    if (row_len < 5) {
        return base::Error::format("dets tensor rows hold {} value(s), 5 needed", row_len);
    }
    if (values.size() < rows * row_len) {
        return base::Error::format("dets tensor holds {} values for {} rows of {}", values.size(),
                                   rows, row_len);
    }
    std::vector<BodyBox> bodies;
    for (std::size_t n = 0; n < rows; ++n) {
        const float* row = values.data() + n * row_len;
        if (!(row[4] > kBodyScoreMin)) continue;
        bodies.push_back(
            BodyBox{row[0] / scale, row[1] / scale, row[2] / scale, row[3] / scale, row[4]});
    }
    return bodies;
}

base::Result<std::vector<BodyBox>> assess_bodies(ml::OnnxModelSlot& model,
                                                 const image::Rgb8Image& picture,
                                                 BodyDetectionInput& input) {
    base::log::Span span(base::log::Level::Info, kPoseTarget, "assess_bodies");
    if (picture.width == 0 || picture.height == 0) return base::Error("the picture is empty");
    body_detection_input(picture, input);
    const ml::TensorInput tensor{input.tensor, {1, 3, kBodyInputSide, kBodyInputSide}};
    auto guard = model.lock();
    if (!guard.ok()) return lock_error(guard.error());
    auto value = guard->run_first_output(std::span(&tensor, 1));
    if (!value.ok()) {
        // The runtime's way of saying that the model found nothing.
        if (value.error().chain().find("has zero elements") != std::string::npos) {
            return std::vector<BodyBox>{};
        }
        return std::move(value).error().context("body detection inference failed");
    }
    auto view = ml::OnnxModelSlot::float_view(*value);
    if (!view.ok()) return std::move(view).error().context("failed to extract dets tensor");
    return bodies_from_detections(view->values, view->shape, input.scale);
}

ml::pose_estimation::KeypointBox pose_region(const BodyBox& body) {
    float w = kBoxEnlargement * (body.x2 - body.x1);
    float h = kBoxEnlargement * (body.y2 - body.y1);
    if (w > kPoseAspect * h) {
        h = w / kPoseAspect;
    } else {
        w = kPoseAspect * h;
    }
    return {(body.x1 + body.x2) / 2.0F, (body.y1 + body.y2) / 2.0F, w, h};
}

std::vector<float> pose_input(const image::Rgb8Image& picture, const BodyBox& body) {
    const Affine map = crop_to_picture(pose_region(body));
    const std::size_t plane = std::size_t{kPoseInputWidth} * kPoseInputHeight;
    std::vector<float> tensor(plane * 3);
    const std::uint32_t width = picture.width;
    const std::uint32_t height = picture.height;
    const bool readable = picture.pixels.size() >= std::size_t{width} * height * 3;
    const auto pixel = [&](std::int64_t x, std::int64_t y, std::size_t c) -> float {
        if (!readable || x < 0 || y < 0 || x >= width || y >= height) return 0.0F;
        return static_cast<float>(
            picture.pixels[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3 +
                           c]);
    };
    for (std::uint32_t v = 0; v < kPoseInputHeight; ++v) {
        for (std::uint32_t u = 0; u < kPoseInputWidth; ++u) {
            const auto fu = static_cast<float>(u);
            const auto fv = static_cast<float>(v);
            const float sx = map.m[0] * fu + map.m[1] * fv + map.m[2];
            const float sy = map.m[3] * fu + map.m[4] * fv + map.m[5];
            const float bx = std::floor(sx);
            const float by = std::floor(sy);
            const float fx = sx - bx;
            const float fy = sy - by;
            const std::int64_t x0 = cell_of(bx, width);
            const std::int64_t y0 = cell_of(by, height);
            for (std::size_t c = 0; c < 3; ++c) {
                const float value = (1.0F - fx) * (1.0F - fy) * pixel(x0, y0, c) +
                                    fx * (1.0F - fy) * pixel(x0 + 1, y0, c) +
                                    (1.0F - fx) * fy * pixel(x0, y0 + 1, c) +
                                    fx * fy * pixel(x0 + 1, y0 + 1, c);
                const auto byte = static_cast<float>(std::isfinite(value) ? round_to_byte(value)
                                                                          : std::uint8_t{0});
                // Planes blue, green, red; c counts red, green, blue.
                const std::size_t k = 2 - c;
                tensor[k * plane + std::size_t{v} * kPoseInputWidth + u] =
                    (byte - kPoseMean[k]) / kPoseStd[k];
            }
        }
    }
    return tensor;
}

base::Result<std::vector<PoseKeypoint>> assess_pose(ml::OnnxModelSlot& model,
                                                    std::span<const float> input,
                                                    const BodyBox& body) {
    base::log::Span span(base::log::Level::Info, kPoseTarget, "assess_pose");
    const ml::TensorInput tensor{input, {1, 3, kPoseInputHeight, kPoseInputWidth}};
    auto guard = model.lock();
    if (!guard.ok()) return lock_error(guard.error());
    TAVO_TRY(auto outputs, guard->run_outputs(std::span(&tensor, 1), 2));
    TAVO_TRY_CTX(const auto simcc_x, ml::OnnxModelSlot::float_view(outputs[0]),
                 "failed to extract simcc_x");
    TAVO_TRY_CTX(const auto simcc_y, ml::OnnxModelSlot::float_view(outputs[1]),
                 "failed to extract simcc_y");
    const auto dims = [](const std::vector<std::int64_t>& shape) {
        std::vector<std::size_t> out;
        for (auto d : shape) out.push_back(static_cast<std::size_t>(std::max<std::int64_t>(d, 0)));
        return out;
    };
    TAVO_TRY(auto keypoints,
             pe::decode_simcc_keypoints(
                 pe::FloatArrayView::contiguous(simcc_x.values.data(), dims(simcc_x.shape)),
                 pe::FloatArrayView::contiguous(simcc_y.values.data(), dims(simcc_y.shape)),
                 pose_region(body)));
    if (keypoints.size() < kPoseKeypoints) {
        return base::Error::format("the pose model gave {} keypoints, {} needed", keypoints.size(),
                                   kPoseKeypoints);
    }
    return keypoints;
}

PoseAngles pose_angles(std::span<const PoseKeypoint> kp, float phantom_entropy_max) {
    PoseAngles out;
    out.angles.fill(PoseAngles::kUnmeasured);
    if (kp.size() < kPoseKeypoints) return out;
    for (std::size_t i = 0; i < kJoints.size(); ++i) {
        const auto& [a, b, c] = kJoints[i];
        const float gate = screen({&kp[a], &kp[b], &kp[c]}, phantom_entropy_max);
        out.angles[i] = gate != 0.0F ? gate : angle_at(kp[a], kp[b], kp[c]);
    }
    // Torso twist: the shoulder line against the hip line, both left to right.
    const float twist_gate = screen({&kp[5], &kp[6], &kp[11], &kp[12]}, phantom_entropy_max);
    if (twist_gate != 0.0F) {
        out.angles[8] = twist_gate;
    } else {
        // The angle between u and v is the angle at the origin between the two directions.
        const PoseKeypoint origin{0.0F, 0.0F, 1.0F, 0.0F};
        const PoseKeypoint u{kp[6].x - kp[5].x, kp[6].y - kp[5].y, 1.0F, 0.0F};
        const PoseKeypoint v{kp[12].x - kp[11].x, kp[12].y - kp[11].y, 1.0F, 0.0F};
        out.angles[8] = angle_at(u, origin, v);
    }
    for (std::size_t h = 0; h < kHands.size(); ++h) {
        const PoseKeypoint& root = kp[kHands[h][0]];
        const PoseKeypoint& tip = kp[kHands[h][1]];
        const float gate = screen({&root, &tip}, phantom_entropy_max);
        float& slot = out.angles[PoseAngles::kBodyAngles + h];
        if (gate != 0.0F) {
            slot = gate;
            continue;
        }
        const double dx = static_cast<double>(tip.x) - root.x;
        const double dy = static_cast<double>(tip.y) - root.y;
        if (std::hypot(dx, dy) < kDegenerateLength) {
            slot = PoseAngles::kUnmeasured;
            continue;
        }
        double degrees = std::atan2(dy, dx) * kDegreesPerRadian;
        if (degrees < 0) degrees += 360.0;
        slot = static_cast<float>(degrees);
    }
    return out;
}

std::vector<std::pair<std::size_t, BodyBox>> match_faces_to_bodies(
    std::span<const DuplicateFace> faces, std::vector<BodyBox> bodies, std::uint32_t width,
    std::uint32_t height) {
    std::vector<std::size_t> order(faces.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return main_subject_first(faces[a], faces[b]);
    });
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    std::vector<std::pair<std::size_t, BodyBox>> matches;
    for (const std::size_t index : order) {
        if (bodies.empty()) break;
        const DuplicateFace& face = faces[index];
        const float cx = (face.xmin + face.xmax) * 0.5F * w;
        const float cy = (face.ymin + face.ymax) * 0.5F * h;
        std::optional<std::size_t> pick;
        for (std::size_t i = 0; i < bodies.size() && !pick; ++i) {
            const BodyBox& b = bodies[i];
            if (b.x1 <= cx && cx <= b.x2 && b.y1 <= cy && cy <= b.y2) pick = i;
        }
        if (!pick) {
            float best = std::numeric_limits<float>::infinity();
            for (std::size_t i = 0; i < bodies.size(); ++i) {
                const BodyBox& b = bodies[i];
                const float dx = cx - (b.x1 + b.x2) / 2.0F;
                const float dy = cy - (b.y1 + b.y2) / 2.0F;
                const float d = dx * dx + dy * dy;
                if (d < best) {
                    best = d;
                    pick = i;
                }
            }
        }
        if (!pick) continue;  // a face box that is not a number is near no body
        matches.emplace_back(index, bodies[*pick]);
        bodies[*pick] = bodies.back();
        bodies.pop_back();
    }
    return matches;
}

namespace {

// The lanes' body-detector inputs between passes, one a lane at most (pose's, or gaze's
// when they infer poses ahead); they go when the scan is done, with the other photo buffers. Never
// destroyed: a blocking thread may still run while the process's statics go.
image::ScratchPool<float, BodyDetectionInput::Tensor>& body_inputs() {
    static auto* pool = new image::ScratchPool<float, BodyDetectionInput::Tensor>(
        std::max(kPoseLanes, kGazeLanes),
        std::size_t{3} * kBodyInputSide * kBodyInputSide * sizeof(float));
    return *pool;
}

}  // namespace

PoseAhead::~PoseAhead() {
    if (made_count_ > 0) {
        TAVO_DEBUG(kPoseTarget, "{} of the {} poses made beside gaze were never taken",
                   made_.size(), made_count_);
    }
}

void PoseAhead::put(const base::Uuid& id, Photo photo) {
    const std::lock_guard lock(mu_);
    made_.insert_or_assign(id, std::move(photo));
    ++made_count_;
}

std::optional<PoseAhead::Photo> PoseAhead::take(const base::Uuid& id) {
    const std::lock_guard lock(mu_);
    const auto found = made_.find(id);
    if (found == made_.end()) return std::nullopt;
    std::optional<Photo> photo(std::move(found->second));
    made_.erase(found);
    return photo;
}

void infer_pose_ahead(const DuplicateStageContext& ctx, const data::AssetGroup& group,
                      const std::vector<DuplicateFace>& faces, PoseAhead& ahead) {
    if (ctx.body_detection == nullptr || ctx.pose_estimation == nullptr || faces.empty() ||
        !ahead.expects(group.asset.id)) {
        return;
    }
    PoseAhead::Photo photo{faces, false};
    auto kept = body_inputs().take();
    BodyDetectionInput body_input;
    body_input.tensor = std::move(*kept);
    photo.complete = infer_photo(ctx, group, photo.faces, body_input);
    *kept = std::move(body_input.tensor);
    ahead.put(group.asset.id, std::move(photo));
}

void populate_pose(const DuplicateStageContext& ctx, const AssetIdSet& ids, FaceTable& faces) {
    if (ctx.body_detection == nullptr || ctx.pose_estimation == nullptr || ctx.conn == nullptr ||
        ids.empty()) {
        return;
    }
    db::Connection& conn = *ctx.conn;

    const inference_cache::PoseHits hits = inference_cache::read_pose_or_none(conn, ids);
    const std::vector<base::Uuid> remaining = stage_support::take_cached_faces(
        ids, hits, faces, kPoseTarget, "pose",
        [](DuplicateFace& face, const auto& cached) { face.pose_angles = cached.pose_angles; });
    if (remaining.empty()) return;

    auto groups = query::asset_groups::load_asset_groups(conn, remaining);
    if (!groups.ok()) {
        TAVO_WARN(kPoseTarget, "Failed to batch-load asset groups for pose inference: {}",
                  groups.error().message());
        return;
    }
    // The photos with their face lists, found before any lane starts: a lane then only
    // changes the faces of its own photo, never the table.
    struct Photo {
        const data::AssetGroup* group;
        std::vector<DuplicateFace>* faces;
    };
    std::vector<Photo> photos;
    for (const data::AssetGroup& group : *groups) {
        const auto entry = faces.find(group.asset.id);
        if (entry == faces.end()) continue;
        photos.push_back(Photo{&group, &entry->second});
    }

    // The photos gaze's lanes inferred already: their faces take the angles made there.
    enum class Outcome : std::uint8_t { NotReached, Failed, Done };
    std::vector<Outcome> outcomes(photos.size(), Outcome::NotReached);
    if (ctx.pose_ahead != nullptr) {
        for (std::size_t i = 0; i < photos.size(); ++i) {
            auto made = ctx.pose_ahead->take(photos[i].group->asset.id);
            if (!made) continue;
            std::vector<DuplicateFace>& list = *photos[i].faces;
            for (DuplicateFace& face : list) {
                const auto same =
                    std::ranges::find(made->faces, face.face_id, &DuplicateFace::face_id);
                if (same != made->faces.end()) face.pose_angles = same->pose_angles;
            }
            outcomes[i] = made->complete ? Outcome::Done : Outcome::Failed;
        }
    }

    // Reading and decoding a photo and preparing its model inputs run beside the other
    // photos' on the pool; each model's runs take its slot's lock one at a time.
    std::atomic<std::size_t> next{0};
    const auto lane = [&] {
        // The lane's, for each of its photos in turn, taken from those the last pass's lanes
        // gave back.
        auto kept = body_inputs().take();
        BodyDetectionInput body_input;
        body_input.tensor = std::move(*kept);
        for (std::size_t i = next.fetch_add(1); i < photos.size() && !ctx.stop.stop_requested();
             i = next.fetch_add(1)) {
            if (outcomes[i] != Outcome::NotReached) continue;
            std::vector<DuplicateFace>& list = *photos[i].faces;
            // A photo without faces has nothing to match: its (empty) result is final.
            outcomes[i] = list.empty() || infer_photo(ctx, *photos[i].group, list, body_input)
                              ? Outcome::Done
                              : Outcome::Failed;
        }
        *kept = std::move(body_input.tensor);
    };
    const std::size_t extra = stage_support::extra_lanes(kPoseLanes, photos.size());
    stage_support::run_lanes(ctx.workers, extra, lane, kPoseTarget, "pose");

    // The cache rows on the pass's own connection, in the photos' order.
    for (std::size_t i = 0; i < photos.size(); ++i) {
        if (outcomes[i] == Outcome::Done) {
            inference_cache::write_pose(conn, photos[i].group->asset.id, *photos[i].faces);
        }
    }
}

}  // namespace tavo::engine::duplicates
