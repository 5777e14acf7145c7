#include "bgu/registration_probe.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bgu/guide.hpp"
#include "bgu/upsample.hpp"
#include "image/resize.hpp"
#include "image/util.hpp"

namespace tavo::bgu {
namespace {

// The longer side the two pictures are compared at.
constexpr std::uint32_t kCompareMaxSide = 1024;
// Patches: their count on the ring, their half size, where their centres may lie (as
// fractions of half the diagonal), the scale range searched and the correlation a match
// needs.
constexpr int kRingPatches = 24;
constexpr int kPatchHalf = 12;
constexpr float kRingMin = 0.45F;
constexpr float kRingMax = 0.75F;
constexpr float kScaleRange = 0.04F;
constexpr float kSearchStep = 0.5F;
constexpr float kMinCorrelation = 0.85F;
constexpr int kMinMatches = 4;
// Below this spread of edge strength a patch holds too little to match.
constexpr float kMinPatchStdDev = 2.0F;

// Edge strength (Sobel magnitude of the luma), zero on the border.
struct EdgeMap {
    std::uint32_t width = 0, height = 0;
    std::vector<float> values;

    [[nodiscard]] float at(int x, int y) const { return values[std::size_t(y) * width + x]; }
    // Bilinear; the caller keeps (x, y) inside [0, width - 1) x [0, height - 1).
    [[nodiscard]] float sample(float x, float y) const {
        const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
        const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
        const float top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
        const float bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
        return top * (1 - fy) + bottom * fy;
    }
};

EdgeMap edges(const image::Rgb8Image& img) {
    const std::uint32_t w = img.width, h = img.height;
    std::vector<float> luma(std::size_t(w) * h);
    for (std::size_t i = 0; i < luma.size(); ++i) {
        const std::uint8_t* p = img.pixels.data() + i * 3;
        luma[i] = 0.299F * p[0] + 0.587F * p[1] + 0.114F * p[2];
    }
    EdgeMap out{w, h, std::vector<float>(luma.size(), 0.0F)};
    const auto l = [&](std::uint32_t x, std::uint32_t y) { return luma[std::size_t(y) * w + x]; };
    for (std::uint32_t y = 1; y + 1 < h; ++y) {
        for (std::uint32_t x = 1; x + 1 < w; ++x) {
            const float gx = (l(x + 1, y - 1) + 2 * l(x + 1, y) + l(x + 1, y + 1)) -
                             (l(x - 1, y - 1) + 2 * l(x - 1, y) + l(x - 1, y + 1));
            const float gy = (l(x - 1, y + 1) + 2 * l(x, y + 1) + l(x + 1, y + 1)) -
                             (l(x - 1, y - 1) + 2 * l(x, y - 1) + l(x + 1, y - 1));
            out.values[std::size_t(y) * w + x] = std::sqrt(gx * gx + gy * gy);
        }
    }
    return out;
}

// The patch of `map` centred on (cx, cy), row by row.
void patch(const EdgeMap& map, float cx, float cy, std::vector<float>& out) {
    out.clear();
    for (int dy = -kPatchHalf; dy <= kPatchHalf; ++dy)
        for (int dx = -kPatchHalf; dx <= kPatchHalf; ++dx)
            out.push_back(map.sample(cx + static_cast<float>(dx), cy + static_cast<float>(dy)));
}

// Normalised cross-correlation of two patches; none when either is flat.
std::optional<float> correlation(const std::vector<float>& a, const std::vector<float>& b) {
    const auto n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= n;
    mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double da = a[i] - ma, db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    if (saa <= 0 || sbb <= 0) return std::nullopt;
    return static_cast<float>(sab / std::sqrt(saa * sbb));
}

float std_dev(const std::vector<float>& a) {
    double m = 0;
    for (float v : a) m += v;
    m /= static_cast<double>(a.size());
    double s = 0;
    for (float v : a) s += (v - m) * (v - m);
    return static_cast<float>(std::sqrt(s / static_cast<double>(a.size())));
}

bool inside(const EdgeMap& map, float x, float y, float margin) {
    return x - margin >= 0 && y - margin >= 0 && x + margin < static_cast<float>(map.width) - 1 &&
           y + margin < static_cast<float>(map.height) - 1;
}

// The radial scale at one angle of the ring: where the styled patch's content lies along
// the ray in the unstyled picture. None when the patch does not fit, holds no texture or
// matches nowhere well enough.
std::optional<float> ring_scale(const EdgeMap& styled, const EdgeMap& unstyled, float angle) {
    const float cx = (static_cast<float>(styled.width) - 1) / 2;
    const float cy = (static_cast<float>(styled.height) - 1) / 2;
    const float half_diagonal =
        0.5F * std::hypot(static_cast<float>(styled.width), static_cast<float>(styled.height));
    const float ux = std::cos(angle), uy = std::sin(angle);
    // The outermost radius at which the patch and its search still fit.
    std::optional<float> radius;
    for (float f = kRingMax; f >= kRingMin - 1e-6F; f -= 0.05F) {
        const float r = f * half_diagonal;
        const float reach = r * kScaleRange + 1;
        const float margin = kPatchHalf + 1;
        if (inside(styled, cx + ux * r, cy + uy * r, margin) &&
            inside(unstyled, cx + ux * (r + reach), cy + uy * (r + reach), margin) &&
            inside(unstyled, cx + ux * (r - reach), cy + uy * (r - reach), margin)) {
            radius = r;
            break;
        }
    }
    if (!radius) return std::nullopt;
    const float r = *radius;
    std::vector<float> reference, candidate;
    patch(styled, cx + ux * r, cy + uy * r, reference);
    if (std_dev(reference) < kMinPatchStdDev) return std::nullopt;

    const int steps = static_cast<int>(std::ceil((r * kScaleRange + 1) / kSearchStep));
    std::vector<float> scores;
    scores.reserve(std::size_t(2 * steps + 1));
    for (int k = -steps; k <= steps; ++k) {
        const float d = static_cast<float>(k) * kSearchStep;
        patch(unstyled, cx + ux * (r + d), cy + uy * (r + d), candidate);
        scores.push_back(correlation(reference, candidate).value_or(-1.0F));
    }
    const auto best = std::max_element(scores.begin(), scores.end());
    if (*best < kMinCorrelation) return std::nullopt;
    const auto at = static_cast<int>(best - scores.begin());
    float offset = static_cast<float>(at - steps) * kSearchStep;
    if (at > 0 && at + 1 < static_cast<int>(scores.size())) {
        // A parabola through the peak and its neighbours places it between the steps.
        const float left = scores[at - 1], mid = scores[at], right = scores[at + 1];
        const float denominator = left - 2 * mid + right;
        if (denominator < 0) offset += kSearchStep * 0.5F * (left - right) / denominator;
    }
    return (r + offset) / r;
}

// The part of the decoded preview that is the picture. The decoder's reduced scales (1/2,
// 1/4, 1/8) round a side up, so that a side that is no multiple of the scale ends in a
// pixel that is partly padding; compared as a whole, that stretch reads as a radial scale.
// A decode of any other size is taken whole.
GuideFrame preview_frame(const image::Rgb8Image& unstyled, std::uint32_t full_width,
                         std::uint32_t full_height) {
    for (std::uint32_t scale : {1u, 2u, 4u, 8u}) {
        const auto reduced = [&](std::uint32_t side) {
            return static_cast<std::uint32_t>((std::uint64_t{side} + scale - 1) / scale);
        };
        if (reduced(full_width) == unstyled.width && reduced(full_height) == unstyled.height)
            return GuideFrame::scaled(full_width, full_height, scale);
    }
    return GuideFrame::whole(unstyled);
}

}  // namespace

std::string RegistrationOutcome::debug() const {
    switch (kind) {
        case Kind::Aligned:
            return fmt::format("Aligned {{ edge_offset_px: {} }}", edge_offset_px);
        case Kind::Mismatched:
            return fmt::format("Mismatched {{ edge_offset_px: {}, radial_scale: {} }}",
                               edge_offset_px, radial_scale);
        case Kind::Indeterminate:
            break;
    }
    return "Indeterminate";
}

RegistrationOutcome registration_probe(const image::Rgb8Image& styled,
                                       const image::Rgb8Image& unstyled,
                                       std::uint32_t unstyled_full_width,
                                       std::uint32_t unstyled_full_height) {
    base::log::Span span("registration_probe");
    if (std::min({styled.width, styled.height, unstyled.width, unstyled.height}) < kProbeMinSide)
        return {};
    // Both pictures at one size: the styled one's, brought down to the comparison size.
    const std::uint32_t longer = std::max(styled.width, styled.height);
    const float shrink = std::min(1.0F, static_cast<float>(kCompareMaxSide) / float(longer));
    const auto w = std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(std::lround(float(styled.width) * shrink)));
    const auto h = std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(std::lround(float(styled.height) * shrink)));
    const auto bring = [&](const image::Rgb8Image& img) -> base::Result<image::Rgb8Image> {
        if (img.width == w && img.height == h) return img;
        return image::resize_cpu(img, w, h, image::ResizeFilter::Triangle);
    };
    const auto bring_preview = [&]() -> base::Result<image::Rgb8Image> {
        const GuideFrame frame = preview_frame(unstyled, unstyled_full_width, unstyled_full_height);
        if (frame.width == w && frame.height == h && unstyled.width == w && unstyled.height == h)
            return unstyled;
        return resample_frame(unstyled, frame, w, h);
    };
    auto styled_small = bring(styled);
    auto unstyled_small = styled_small.ok() ? bring_preview() : styled_small;
    if (!styled_small.ok() || !unstyled_small.ok()) {
        const base::Error& error =
            styled_small.ok() ? unstyled_small.error() : styled_small.error();
        TAVO_WARN(kEditTarget,
                  "Downscaling the BGU reference for the registration probe failed: {}",
                  error.chain());
        return {};
    }
    const EdgeMap styled_edges = edges(*styled_small);
    const EdgeMap unstyled_edges = edges(*unstyled_small);

    std::vector<float> scales;
    for (int i = 0; i < kRingPatches; ++i) {
        const float angle = 2 * 3.14159265F * static_cast<float>(i) / kRingPatches;
        if (auto s = ring_scale(styled_edges, unstyled_edges, angle)) scales.push_back(*s);
    }
    if (static_cast<int>(scales.size()) < kMinMatches) return {};
    std::sort(scales.begin(), scales.end());
    const std::size_t n = scales.size();
    const float scale = n % 2 == 1 ? scales[n / 2] : (scales[n / 2 - 1] + scales[n / 2]) / 2;

    const float half_diagonal = 0.5F * std::hypot(static_cast<float>(unstyled_full_width),
                                                  static_cast<float>(unstyled_full_height));
    RegistrationOutcome out;
    out.edge_offset_px = std::fabs(scale - 1) * half_diagonal;
    out.radial_scale = scale;
    out.kind = out.edge_offset_px > kProbeMaxAlignedOffset ? RegistrationOutcome::Kind::Mismatched
                                                           : RegistrationOutcome::Kind::Aligned;
    return out;
}

base::Result<RegistrationOutcome> registration_probe_decode(
    std::span<const std::uint8_t> styled_jpeg, std::span<const std::uint8_t> unstyled_jpeg) {
    auto styled = image::decode_jpeg_scaled(styled_jpeg, std::nullopt);
    if (!styled.ok())
        return std::move(styled).error().context(
            "Failed to decode styled JPEG for the BGU registration probe");
    auto size = image::jpeg_size(unstyled_jpeg);
    if (!size.ok())
        return std::move(size).error().context("Failed to read the unstyled preview's size");
    auto unstyled =
        image::decode_jpeg_scaled(unstyled_jpeg, std::max(styled->width, styled->height));
    if (!unstyled.ok())
        return std::move(unstyled).error().context(
            "Failed to decode unstyled preview for the BGU registration probe");
    return registration_probe(*styled, *unstyled, size->width, size->height);
}

}  // namespace tavo::bgu
