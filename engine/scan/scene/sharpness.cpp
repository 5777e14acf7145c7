/*
 * Scores each photo's sharpness relative to its scene. The Laplacians are centred on their median,
 * divided by a robust scale and passed through a logistic to give `r`; a second logistic turns
 * gradient coherence into `q`. Together they set how much of the Sobel score is taken away.
 */
#include "engine/scan/scene/sharpness.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

namespace tavo::engine::scan::scene {
namespace {

constexpr double kFlatRange = 1e-12;
constexpr double kMadFactor = 1.4826;
constexpr double kRangeShare = 0.2;
constexpr double kScaleFloor = 1e-12;
constexpr double kLogisticBound = 12.0;
constexpr double kLogisticAtBound = 0.9999938558253978;
constexpr float kCoherenceCentre = 0.35F;
constexpr float kCoherenceWidth = 0.08F;
constexpr float kPenaltyWeight = -0.75F;

double logistic(double z) {
    if (z < -kLogisticBound) z = -kLogisticBound;
    if (z > kLogisticBound) return kLogisticAtBound;
    return 1.0 / (1.0 + std::exp(-z));
}

// The middle value, or the mean of the two middle values. IEEE total order keeps the sort
// well defined when a value is NaN.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end(),
              [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

std::optional<SaliencySharpness> saliency_sharpness(const data::Asset& asset) {
    if (!asset.sobel_score || !asset.laplacian_global || !asset.gradient_coherence) {
        return std::nullopt;
    }
    return SaliencySharpness{*asset.sobel_score, *asset.laplacian_global,
                             *asset.gradient_coherence};
}

std::vector<float> relative_sharpness_scores(std::span<const SaliencySharpness> values) {
    const std::size_t n = values.size();
    if (n == 1) return {values[0].sobel_score};

    std::vector<double> x;
    x.reserve(n);
    double lo = std::numeric_limits<double>::quiet_NaN();
    double hi = std::numeric_limits<double>::quiet_NaN();
    for (const auto& v : values) {
        const double value = v.laplacian_global;
        x.push_back(value);
        lo = std::fmin(lo, value);  // fmin and fmax pass over NaN
        hi = std::fmax(hi, value);
    }
    const double range = hi - lo;

    // r: how high each Laplacian stands in the scene, 1 when the scene gives no spread.
    std::vector<float> r(n, 1.0F);
    // False also when every Laplacian is NaN, because the range is then NaN; `r` stays 1.
    if (n > 0 && range > kFlatRange) {
        // `median` sorts its own copy, so `x[i]` still belongs to member i in the loop below.
        const double m = median(x);
        std::vector<double> deviations;
        deviations.reserve(n);
        for (const double value : x) deviations.push_back(std::fabs(value - m));
        const double mad = median(std::move(deviations));
        // When most values coincide the MAD is 0 and the range share takes over: 10, 10, 10, 20
        // has median 10 and scale 0.2 * 10 = 2, so the last photo stands at 5 instead of being
        // divided by almost nothing.
        const double scale =
            std::fmax(std::fmax(kMadFactor * mad, kRangeShare * range), kScaleFloor);
        for (std::size_t i = 0; i < n; ++i) {
            r[i] = static_cast<float>(logistic((x[i] - m) / scale));
        }
    }

    std::vector<float> scores;
    scores.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float z = (values[i].gradient_coherence - kCoherenceCentre) / kCoherenceWidth;
        const auto q = static_cast<float>(logistic(static_cast<double>(z)));
        // Example: `r` 0.5 and coherence 0.35 (so `q` is 0.5) give 0.5 * 0.5 * -0.75 = -0.1875,
        // and a Sobel score of 0.8 becomes 0.65.
        const float reduction = (1.0F - r[i]) * q * kPenaltyWeight;
        scores.push_back(values[i].sobel_score * (reduction + 1.0F));
    }
    return scores;
}

}  // namespace tavo::engine::scan::scene
