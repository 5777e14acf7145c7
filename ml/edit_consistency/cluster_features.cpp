#include "ml/edit_consistency/cluster_features.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "ml/edit_cluster_embedding.hpp"

namespace tavo::ml {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::edit_consistency";

// A bin from a value of at least 0 (floor, at most `last`).
[[gnu::always_inline]] inline std::uint8_t bin_of(float x, std::size_t last) {
    return static_cast<std::uint8_t>(std::min(static_cast<int>(x), static_cast<int>(last)));
}

constexpr std::size_t kBlock = 256;

struct Block {
    std::array<std::uint8_t, kBlock> hue{}, saturation{}, value{};
};

// The bins of the `n` pixels at `p` (three bytes each). One loop without branches, which
// the compiler runs on several pixels at a time, their channels taken apart and made
// fractions in the same registers. Every value is computed as the plain per-pixel formula
// does, to the same bits: a channel is its byte divided by 255 as a float; the hue of a red
// maximum, (g - b) / delta, lies within [-1, 1], where fmod by 6 changes nothing; every
// value binned is 0 or more, so truncation is its floor. No fused multiply-add is allowed
// in any build of it, which would round otherwise.
[[gnu::always_inline]] inline void bin_block(const std::uint8_t* p, Block& block, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float r = static_cast<float>(p[3 * i]) / 255.0f;
        const float g = static_cast<float>(p[3 * i + 1]) / 255.0f;
        const float b = static_cast<float>(p[3 * i + 2]) / 255.0f;
        const float max = std::max(std::max(r, g), b);
        const float min = std::min(std::min(r, g), b);
        const float delta = max - min;
        const bool red_max = r == max;
        const bool green_max = g == max;
        const float rise = red_max ? g - b : green_max ? b - r : r - g;
        const float sector = red_max ? 0.0f : green_max ? 2.0f : 4.0f;
        float hue = 60.0f * (rise / (delta != 0.0f ? delta : 1.0f) + sector);
        hue = hue < 0.0f ? hue + 360.0f : hue;
        hue = delta != 0.0f ? hue : 0.0f;
        const float saturation = delta / (max != 0.0f ? max : 1.0f);
        block.hue[i] = bin_of(hue / 360.0f * static_cast<float>(kHueBins), kHueBins - 1);
        block.saturation[i] =
            bin_of(saturation * static_cast<float>(kSaturationBins), kSaturationBins - 1);
        block.value[i] = bin_of(max * static_cast<float>(kValueBins), kValueBins - 1);
    }
}

// Twice the pixels a step where the processor has AVX2 (without FMA: see above).
[[gnu::target("avx2")]] void bin_block_avx2(const std::uint8_t* p, Block& block, std::size_t n) {
    bin_block(p, block, n);
}

void bin_block_plain(const std::uint8_t* p, Block& block, std::size_t n) { bin_block(p, block, n); }

}  // namespace

HsvCounts hsv_histogram(const image::Rgb8Image& image) {
    // Pixels go in blocks: their bins, then their counts.
    static const bool wide = __builtin_cpu_supports("avx2");
    HsvCounts counts{};
    const std::size_t pixels = std::size_t{image.width} * image.height;
    Block block;
    std::array<HsvCounts, 4> lanes{};
    for (std::size_t at = 0; at < pixels; at += kBlock) {
        const std::size_t n = std::min(kBlock, pixels - at);
        const std::uint8_t* p = image.pixels.data() + at * 3;
        if (wide) {
            bin_block_avx2(p, block, n);
        } else {
            bin_block_plain(p, block, n);
        }
        // Neighbouring pixels mostly share their bins: counting them into four sets of
        // counters in turn keeps each increment from waiting for the one before.
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            for (std::size_t k = 0; k < 4; ++k) {
                auto& c = lanes[k];
                ++c[block.hue[i + k]];
                ++c[kHueBins + block.saturation[i + k]];
                ++c[kHueBins + kSaturationBins + block.value[i + k]];
            }
        }
        for (; i < n; ++i) {
            ++lanes[0][block.hue[i]];
            ++lanes[0][kHueBins + block.saturation[i]];
            ++lanes[0][kHueBins + kSaturationBins + block.value[i]];
        }
    }
    for (const auto& c : lanes) {
        for (std::size_t j = 0; j < kHsvCounters; ++j) counts[j] += c[j];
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
