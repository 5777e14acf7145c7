#include "ml/edit_consistency/cluster_features.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "ml/edit_cluster_embedding.hpp"

namespace tavo::ml {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::edit_consistency";

// floor(x) as a bin, at most `last`; negatives and NaN give 0.
std::size_t bin_of(float x, std::size_t last) {
    const float f = std::floor(x);
    if (!(f > 0.0f)) return 0;
    if (f >= static_cast<float>(last)) return last;
    return static_cast<std::size_t>(f);
}

}  // namespace

HsvCounts hsv_histogram(const image::Rgb8Image& image) {
    HsvCounts counts{};
    const std::size_t pixels = std::size_t{image.width} * image.height;
    const std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < pixels; ++i, p += 3) {
        const float r = static_cast<float>(p[0]) / 255.0f;
        const float g = static_cast<float>(p[1]) / 255.0f;
        const float b = static_cast<float>(p[2]) / 255.0f;
        const float max = std::max({r, g, b});
        const float min = std::min({r, g, b});
        const float delta = max - min;
        float hue = 0.0f;
        if (delta != 0.0f) {
            if (r == max) {
                hue = 60.0f * std::fmod((g - b) / delta, 6.0f);
            } else if (g == max) {
                hue = 60.0f * ((b - r) / delta + 2.0f);
            } else {
                hue = 60.0f * ((r - g) / delta + 4.0f);
            }
            if (hue < 0.0f) hue += 360.0f;
        }
        const std::size_t h = bin_of(hue / 360.0f * static_cast<float>(kHueBins), kHueBins - 1);
        const std::size_t s =
            max == 0.0f
                ? 0
                : bin_of(delta / max * static_cast<float>(kSaturationBins), kSaturationBins - 1);
        const std::size_t v = bin_of(max * static_cast<float>(kValueBins), kValueBins - 1);
        ++counts[h];
        ++counts[kHueBins + s];
        ++counts[kHueBins + kSaturationBins + v];
    }
    return counts;
}

std::vector<float> cluster_feature_vector(std::vector<float> embedding, const HsvCounts& counts) {
    std::vector<float> v;
    v.reserve(kClusterFeatureLength);
    float sum = -0.0f;
    for (float e : embedding) sum += e * e;
    const float n = std::sqrt(sum);
    for (float e : embedding) v.push_back(e / n * 0.4f);

    std::array<float, kHsvCounters> shares{};
    const auto share_range = [&](std::size_t from, std::size_t count) {
        float total = -0.0f;
        for (std::size_t i = from; i < from + count; ++i) total += static_cast<float>(counts[i]);
        for (std::size_t i = from; i < from + count; ++i) {
            shares[i] = static_cast<float>(counts[i]) / total;
        }
    };
    share_range(0, kHueBins);
    share_range(kHueBins, kSaturationBins);
    share_range(kHueBins + kSaturationBins, kValueBins);
    float squares = -0.0f;
    for (float s : shares) squares += s * s;
    const float m = std::sqrt(squares);
    for (float s : shares) v.push_back(s / m * 0.6f);

    float total = -0.0f;
    for (float x : v) total += x * x;
    const float t = std::sqrt(total);
    for (float& x : v) x /= t;
    embedding.clear();
    embedding.shrink_to_fit();
    return v;
}

boost::asio::awaitable<base::Result<std::vector<float>>> calculate_cluster_embedding(
    base::BlockingPool& blocking, image::Rgb8Image image, std::shared_ptr<OnnxModelSlot> model) {
    auto job = [image = std::move(image),
                model = std::move(model)]() -> base::Result<std::vector<float>> {
        // Spans belong to a thread: this one is opened where the work runs.
        base::log::Span span(base::log::Level::Info, kTarget, "calculate_cluster_embedding");
        TAVO_TRY(EditClusterEmbedding values, compute_edit_cluster_embedding(*model, image));
        return std::vector<float>(values.begin(), values.end());
    };
    co_return co_await base::run_blocking(blocking, std::move(job), "calculate_cluster_embedding");
}

}  // namespace tavo::ml
