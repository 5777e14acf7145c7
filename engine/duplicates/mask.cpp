#include "engine/duplicates/mask.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <immintrin.h>

namespace tavo::engine::duplicates {
namespace {

using data::FilterReason;

std::size_t pixel_count(const ForegroundMask& mask) {
    return static_cast<std::size_t>(mask.width) * mask.height;
}

// Nothing when the mask has no foreground. Branch-free over each row, so that the
// compiler can vectorise it.
std::optional<MaskCentre> centre_of_mass(const ForegroundMask& mask) {
    std::uint64_t total = 0;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    for (std::uint32_t y = 0; y < mask.height; ++y) {
        const std::uint8_t* p = mask.pixels.data() + static_cast<std::size_t>(y) * mask.width;
        // A row of up to 65,536 pixels cannot overflow 32-bit sums (255 x 65,536, and the
        // column sum below 2^31), and 32-bit lanes vectorise twice as wide; wider rows sum
        // in 64 bits.
        std::uint64_t row_total = 0;
        std::uint64_t row_count = 0;
        std::uint64_t row_columns = 0;
        if (mask.width <= 65536) {
            std::uint32_t total32 = 0;
            std::uint32_t count32 = 0;
            std::uint32_t columns32 = 0;
            for (std::uint32_t x = 0; x < mask.width; ++x) {
                const std::uint32_t set = p[x] != 0 ? 1 : 0;
                total32 += p[x];
                count32 += set;
                columns32 += set * x;
            }
            row_total = total32;
            row_count = count32;
            row_columns = columns32;
        } else {
            for (std::uint32_t x = 0; x < mask.width; ++x) {
                const std::uint64_t set = p[x] != 0 ? 1 : 0;
                row_total += p[x];
                row_count += set;
                row_columns += set * x;
            }
        }
        total += row_total;
        rows += row_count * y;
        columns += row_columns;
    }
    if (total == 0) return std::nullopt;
    const auto t = static_cast<double>(total);
    return MaskCentre{static_cast<double>(rows) / t, static_cast<double>(columns) / t};
}

// Pixel counts of a mask `a` over `b` moved: the pixels of each outside the other, and
// each one's union term (see overlap_moved).
struct OverlapCounts {
    std::uint64_t only_a = 0;
    std::uint64_t union_a = 0;
    std::uint64_t only_b = 0;
    std::uint64_t union_b = 0;
};

// The counts with the moved mask made one row at a time, so no copy of it is kept.
OverlapCounts overlap_counts(const ForegroundMask& a, const ForegroundMask& b, std::int64_t dy,
                             std::int64_t dx) {
    const auto w = static_cast<std::int64_t>(a.width);
    const auto h = static_cast<std::int64_t>(a.height);
    const std::int64_t x0 = std::clamp<std::int64_t>(-dx, 0, w);
    const std::int64_t x1 = std::clamp<std::int64_t>(w - dx, 0, w);
    std::vector<std::uint8_t> moved(static_cast<std::size_t>(w), 0);
    OverlapCounts n;
    for (std::int64_t r = 0; r < h; ++r) {
        std::fill(moved.begin(), moved.end(), 0);
        const std::int64_t source_row = r - dy;
        if (source_row >= 0 && source_row < h) {
            const std::uint8_t* src = b.pixels.data() + source_row * w;
            for (std::int64_t c = x0; c < x1; ++c) moved[c + dx] = src[c] == 1 ? 1 : 0;
        }
        const std::uint8_t* pa = a.pixels.data() + r * w;
        const std::uint8_t* pb = moved.data();
        // Each term is at most 255, so the sums of a stretch of 2^24 pixels fit 32 bits, and
        // 32-bit lanes vectorise twice as wide.
        constexpr std::int64_t kStretch = std::int64_t{1} << 24;
        for (std::int64_t from = 0; from < w; from += kStretch) {
            const std::int64_t to = std::min(w, from + kStretch);
            std::uint32_t part_only_a = 0, part_union_a = 0, part_only_b = 0, part_union_b = 0;
            for (std::int64_t i = from; i < to; ++i) {
                const std::uint32_t in_a = pa[i] != 0 ? 1 : 0;
                const std::uint32_t in_b = pb[i] != 0 ? 1 : 0;
                part_only_a += in_a & (in_b ^ 1);
                part_union_a += in_a | ((in_a ^ 1) * pb[i]);
                part_only_b += in_b & (in_a ^ 1);
                part_union_b += in_b | ((in_b ^ 1) * pa[i]);
            }
            n.only_a += part_only_a;
            n.union_a += part_union_a;
            n.only_b += part_only_b;
            n.union_b += part_union_b;
        }
    }
    return n;
}

// The sum of four 64-bit lanes.
[[gnu::target("avx2")]] std::uint64_t lane_total(__m256i v) {
    alignas(32) std::array<std::uint64_t, 4> lanes{};
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.data()), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// The counts of `count` pixels of `a` over the moved row `moved` (its pixels equal to 1 set;
// none where it is null), 32 at a time in bytes: a moved pixel is 0 or 1, so each term is
// a byte (the union term of b takes a's byte where b is unset), and the bytes are summed
// exactly in 64-bit lanes.
[[gnu::target("avx2")]] void add_overlap_span_avx2(const std::uint8_t* pa,
                                                   const std::uint8_t* moved, std::int64_t count,
                                                   OverlapCounts& n) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    __m256i only_a = zero, union_a = zero, only_b = zero, union_b = zero;
    std::int64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i));
        const __m256i in_a = _mm256_andnot_si256(_mm256_cmpeq_epi8(va, zero), one);
        __m256i set_b = zero;  // 0xFF where b's moved pixel is set
        if (moved != nullptr) {
            set_b = _mm256_cmpeq_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(moved + i)), one);
        }
        const __m256i in_b = _mm256_and_si256(set_b, one);
        only_a = _mm256_add_epi64(only_a, _mm256_sad_epu8(_mm256_andnot_si256(in_b, in_a), zero));
        union_a = _mm256_add_epi64(union_a, _mm256_sad_epu8(_mm256_or_si256(in_a, in_b), zero));
        only_b = _mm256_add_epi64(only_b, _mm256_sad_epu8(_mm256_andnot_si256(in_a, in_b), zero));
        union_b = _mm256_add_epi64(
            union_b, _mm256_sad_epu8(_mm256_or_si256(in_b, _mm256_andnot_si256(set_b, va)), zero));
    }
    n.only_a += lane_total(only_a);
    n.union_a += lane_total(union_a);
    n.only_b += lane_total(only_b);
    n.union_b += lane_total(union_b);
    for (; i < count; ++i) {
        const std::uint64_t in_a = pa[i] != 0 ? 1 : 0;
        const std::uint64_t in_b = moved != nullptr && moved[i] == 1 ? 1 : 0;
        n.only_a += in_a & (in_b ^ 1);
        n.union_a += in_a | in_b;
        n.only_b += in_b & (in_a ^ 1);
        n.union_b += in_b != 0 ? 1 : pa[i];
    }
}

// overlap_counts without the moved row made: each row of `a` in three spans, b's row read
// in place where the moved row lies over it and nothing set on either side.
[[gnu::target("avx2")]] OverlapCounts overlap_counts_avx2(const ForegroundMask& a,
                                                          const ForegroundMask& b, std::int64_t dy,
                                                          std::int64_t dx) {
    const auto w = static_cast<std::int64_t>(a.width);
    const auto h = static_cast<std::int64_t>(a.height);
    const std::int64_t x0 = std::clamp<std::int64_t>(-dx, 0, w);
    const std::int64_t x1 = std::clamp<std::int64_t>(w - dx, 0, w);
    OverlapCounts n;
    for (std::int64_t r = 0; r < h; ++r) {
        const std::uint8_t* pa = a.pixels.data() + r * w;
        const std::int64_t source_row = r - dy;
        if (source_row < 0 || source_row >= h || x0 >= x1) {
            add_overlap_span_avx2(pa, nullptr, w, n);
            continue;
        }
        // Source columns [x0, x1) land on [x0 + dx, x1 + dx).
        const std::int64_t from = x0 + dx;
        const std::int64_t to = x1 + dx;
        add_overlap_span_avx2(pa, nullptr, from, n);
        add_overlap_span_avx2(pa + from, b.pixels.data() + source_row * w + x0, to - from, n);
        add_overlap_span_avx2(pa + to, nullptr, w - to, n);
    }
    return n;
}

struct Overlap {
    float average = 0;
    float directional_diff = 0;
};

// The share of each foreground that the other does not cover, over its union with the
// other, where the other is `b` with its pixels equal to 1 moved by (dy, dx) (what leaves
// the frame is lost, and every other pixel is 0); with masks of 0 and 1 the average is
// (1 - IoU) / 2.
Overlap overlap_moved(const ForegroundMask& a, const ForegroundMask& b, std::int64_t dy,
                      std::int64_t dx) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const OverlapCounts n = avx2 ? overlap_counts_avx2(a, b, dy, dx) : overlap_counts(a, b, dy, dx);
    const auto ratio = [](std::uint64_t part, std::uint64_t whole) {
        return whole == 0 ? 0.0F : static_cast<float>(part) / static_cast<float>(whole);
    };
    const float ra = ratio(n.only_a, n.union_a);
    const float rb = ratio(n.only_b, n.union_b);
    return Overlap{(ra + rb) * 0.5F, std::abs(ra - rb)};
}

bool has_main_subject(const FaceTable& faces, const base::Uuid& id, float face_mssv_min) {
    const auto it = faces.find(id);
    if (it == faces.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const DuplicateFace& f) {
        return f.main_subject_score >= face_mssv_min;
    });
}

// The photo's entry when it has one whose mask holds all its bytes.
const ForegroundEntry* usable_entry(const ForegroundTable& masks, const base::Uuid& id) {
    const auto it = masks.find(id);
    if (it == masks.end() || it->second.mask.pixels.size() < pixel_count(it->second.mask)) {
        return nullptr;
    }
    return &it->second;
}

}  // namespace

std::vector<std::uint32_t> nearest_sources(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> sources(to);
    const double step = static_cast<double>(from) / static_cast<double>(to);
    for (std::uint32_t i = 0; i < to; ++i) {
        const double s = step * (static_cast<double>(i) + 0.5);
        sources[i] = std::min(from - 1, static_cast<std::uint32_t>(s));
    }
    return sources;
}

ForegroundMask resize_mask_nearest(const ForegroundMask& mask, std::uint32_t width,
                                   std::uint32_t height) {
    if (width == mask.width && height == mask.height) return mask;
    ForegroundMask out{width, height,
                       std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 0)};
    if (mask.width == 0 || mask.height == 0 || width == 0 || height == 0 ||
        mask.pixels.size() < pixel_count(mask)) {
        return out;
    }
    const auto columns = nearest_sources(mask.width, width);
    const auto rows = nearest_sources(mask.height, height);
    std::uint8_t* dst = out.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* src =
            mask.pixels.data() + static_cast<std::size_t>(rows[y]) * mask.width;
        for (std::uint32_t x = 0; x < width; ++x) *dst++ = src[columns[x]];
    }
    return out;
}

data::FilterReason compare_foregrounds(const base::Uuid& a, const base::Uuid& b,
                                       const ForegroundTable& masks, const FaceTable& faces,
                                       const features::DuplicateThresholds& thresholds,
                                       data::DuplicateAssessment& assessment) {
    const ForegroundEntry* entry_a = usable_entry(masks, a);
    const ForegroundEntry* entry_b = usable_entry(masks, b);
    if (entry_a == nullptr || entry_b == nullptr) return FilterReason::SegmentationMissingMask;

    const std::uint32_t w = std::min(entry_a->mask.width, entry_b->mask.width);
    const std::uint32_t h = std::min(entry_a->mask.height, entry_b->mask.height);
    if (w == 0 || h == 0) return FilterReason::SegmentationMetricsComputeFailed;

    // Resampled copies only when the two sizes differ.
    std::optional<ForegroundMask> resized_a, resized_b;
    const ForegroundMask* mask_a = &entry_a->mask;
    const ForegroundMask* mask_b = &entry_b->mask;
    if (mask_a->width != mask_b->width || mask_a->height != mask_b->height) {
        resized_a = resize_mask_nearest(*mask_a, w, h);
        resized_b = resize_mask_nearest(*mask_b, w, h);
        mask_a = &*resized_a;
        mask_b = &*resized_b;
    }

    // A mask compared at its own size has its centre kept in its entry for its other pairs.
    const auto centre_of = [](const ForegroundEntry& entry, const ForegroundMask& mask) {
        if (&mask != &entry.mask) return centre_of_mass(mask);
        return entry.centre.get([&] { return centre_of_mass(mask); });
    };
    const auto centre_a = centre_of(*entry_a, *mask_a);
    const auto centre_b = centre_of(*entry_b, *mask_b);
    if (!centre_a || !centre_b) return FilterReason::SegmentationMetricsComputeFailed;

    // Halves go to the even neighbour (the default rounding mode).
    const auto dy = static_cast<std::int32_t>(std::nearbyint(centre_a->row - centre_b->row));
    const auto dx = static_cast<std::int32_t>(std::nearbyint(centre_a->column - centre_b->column));
    const Overlap o = overlap_moved(*mask_a, *mask_b, dy, dx);
    const float diagonal = std::max(std::hypot(static_cast<float>(w), static_cast<float>(h)),
                                    std::numeric_limits<float>::epsilon());
    const float ratio = std::hypot(static_cast<float>(dy), static_cast<float>(dx)) / diagonal;
    assessment.seg_iou_avg = o.average;
    assessment.seg_iou_directional_diff = o.directional_diff;
    assessment.seg_centroid_dist_ratio = ratio;

    const float mssv_min = thresholds.faces.face_mssv_min;
    const bool compare_sharpness =
        !has_main_subject(faces, a, mssv_min) && !has_main_subject(faces, b, mssv_min);
    double lapm_diff = 0;
    double teng_diff = 0;
    if (compare_sharpness) {
        lapm_diff = std::abs(entry_a->lapm_masked - entry_b->lapm_masked);
        teng_diff = std::abs(entry_a->teng_masked - entry_b->teng_masked);
        assessment.sharpness_lapm_diff = static_cast<float>(lapm_diff);
        assessment.sharpness_teng_diff = static_cast<float>(teng_diff);
    }

    const auto& t = thresholds.segmentation;
    if (o.average > t.iou_avg_max) return FilterReason::SegmentationIouAvgExceeded;
    if (o.directional_diff > t.iou_directional_diff_max) {
        return FilterReason::SegmentationIouAbsExceeded;
    }
    if (ratio > t.centroid_dist_ratio_max) {
        return FilterReason::SegmentationCentroidDistRatioExceeded;
    }
    if (compare_sharpness) {
        if (lapm_diff > t.sharp_lapm_diff_max)
            return FilterReason::SegmentationSharpnessLapmExceeded;
        if (teng_diff > t.sharp_teng_diff_max)
            return FilterReason::SegmentationSharpnessTengExceeded;
    }
    return FilterReason::Pass;
}

}  // namespace tavo::engine::duplicates
