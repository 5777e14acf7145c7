/*
 * Turns the face records of one photo into the fixed 20 x 45 input table and its row mask.
 * build_feature_matrix first settles which faces take part and in what order, holding pointers
 * into the caller's span, and then fill_row writes one row per chosen face. The position scores
 * are computed from the box edges; the other columns are copied or rescaled.
 */
#include "ml/scene_ranking/feature_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace tavo::ml::scene_ranking {
namespace {

constexpr float kThird = 1.0f / 3.0f;
constexpr float kTwoThirds = 2.0f / 3.0f;
// Distance from the image centre to a corner, sqrt(0.5 * 0.5 + 0.5 * 0.5). Dividing by it makes
// column 4 run from 1 at the centre to 0 at a corner.
constexpr float kHalfDiagonal = 0.70710677f;

float centre_x(const FaceFeatureRecord& f) { return (f.values[6] + f.values[7]) / 2.0f; }
float centre_y(const FaceFeatureRecord& f) { return (f.values[8] + f.values[9]) / 2.0f; }

float centre_distance(const FaceFeatureRecord& f) {
    const float dx = centre_x(f) - 0.5f;
    const float dy = centre_y(f) - 0.5f;
    return std::sqrt(dx * dx + dy * dy);
}

// The smaller operand, a NaN operand losing to the other.
float min_ignoring_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

// NaN fails both comparisons and so comes back unchanged.
float clamp_keep_nan(float v, float lo, float hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

bool spans(float lo, float hi) {
    return (lo <= kThird && kThird <= hi) || (lo <= kTwoThirds && kTwoThirds <= hi);
}

float thirds_score(const FaceFeatureRecord& f) {
    const float cx = centre_x(f);
    const float cy = centre_y(f);
    float dl = std::abs(cx - kThird);
    for (float d : {std::abs(cx - kTwoThirds), std::abs(cy - kThird), std::abs(cy - kTwoThirds)}) {
        dl = min_ignoring_nan(dl, d);
    }
    // Starting from NaN lets the first real distance replace it. If it stays NaN, the cap below
    // yields 1 and the crossing term becomes 0.
    float dp = std::numeric_limits<float>::quiet_NaN();
    for (float px : {kThird, kTwoThirds}) {
        for (float py : {kThird, kTwoThirds}) {
            const float dx = cx - px;
            const float dy = cy - py;
            dp = min_ignoring_nan(dp, std::sqrt(dx * dx + dy * dy));
        }
    }
    float span = 0.0f;
    if (spans(f.values[6], f.values[7])) span += 0.3f;
    if (spans(f.values[8], f.values[9])) span += 0.3f;
    const float score = 0.3f * (1.0f - min_ignoring_nan(3.0f * dl, 1.0f)) +
                        0.5f * (1.0f - min_ignoring_nan(2.1f * dp, 1.0f)) +
                        0.2f * min_ignoring_nan(span, 1.0f);
    return min_ignoring_nan(score, 1.0f);
}

// Writes 45 floats from row on; the column order is what the model reads, so it must not shift.
void fill_row(const FaceFeatureRecord& f, float* row) {
    const auto& v = f.values;
    row[0] = v[6];
    row[1] = v[7];
    row[2] = v[8];
    row[3] = v[9];
    row[4] = 1.0f - centre_distance(f) / kHalfDiagonal;
    row[5] = thirds_score(f);
    std::copy(v.begin() + 10, v.begin() + 36, row + 6);  // 26 values: eyes, mouth
    std::copy(v.begin(), v.begin() + 6, row + 32);       // focus classes
    row[38] = v[36] / 100.0f;
    // Maps -90, 0 and 90 degrees to 0, 0.5 and 1; yaw below does the same over -180 to 180.
    row[39] = (clamp_keep_nan(v[37], -90.0f, 90.0f) + 90.0f) / 180.0f;
    row[40] = (clamp_keep_nan(v[38], -180.0f, 180.0f) + 180.0f) / 360.0f;
    row[41] = v[39];
    row[42] = v[40];
    row[43] = v[41];
    row[44] = v[42];
}

// a before b on a key; NaN on either side is a tie.
int compare_desc(float a, float b) {
    if (a > b) return -1;
    if (a < b) return 1;
    return 0;
}
int compare_asc(float a, float b) { return -compare_desc(a, b); }

}  // namespace

SceneRankingFeatures build_feature_matrix(std::span<const FaceFeatureRecord> faces) {
    SceneRankingFeatures out;
    std::vector<const FaceFeatureRecord*> chosen;
    if (faces.size() <= MAX_FACES) {
        for (const auto& f : faces) chosen.push_back(&f);
    } else {
        std::vector<std::size_t> order(faces.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (int c = compare_desc(faces[a].values[39], faces[b].values[39]); c != 0)
                return c < 0;
            if (int c = compare_asc(centre_distance(faces[a]), centre_distance(faces[b])); c != 0) {
                return c < 0;
            }
            return a < b;
        });
        for (std::size_t i = 0; i < MAX_FACES; ++i) chosen.push_back(&faces[order[i]]);
        // The sort is stable, so faces with equal centres stay in order of weight.
        std::stable_sort(chosen.begin(), chosen.end(),
                         [](const FaceFeatureRecord* a, const FaceFeatureRecord* b) {
                             return centre_x(*a) < centre_x(*b);  // NaN: not smaller
                         });
    }
    for (std::size_t r = 0; r < chosen.size(); ++r) {
        fill_row(*chosen[r], out.matrix.data() + r * FEATURE_COUNT);
        out.mask[r] = 1.0f;
    }
    if (chosen.empty()) out.mask[0] = 1.0f;
    return out;
}

}  // namespace tavo::ml::scene_ranking
