#include "engine/scan/asset/sharpness.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/log.hpp"
#include "engine/meta/photo_files.hpp"
#include "image/box_halve.hpp"
#include "image/resize.hpp"
#include "image/scratch_pool.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::engine::scan::asset {
namespace {

constexpr const char* kSharpnessTarget = "tavo_revera_engin::scan::asset";

// The full luma before its shrink and the edge map are per-photo scratch (a 24-megapixel
// preview's edge map holds 11 MB): kept for the next photo rather than faulted in afresh.
// Never destroyed: a blocking thread may still measure while the process's statics go.
constexpr std::size_t kKeptSharpnessBytes = std::size_t{48} << 20;

image::ScratchPool<std::uint8_t>& luma_buffers() {
    static auto* pool = new image::ScratchPool<std::uint8_t>(
        image::ScratchPool<std::uint8_t>::default_kept(), kKeptSharpnessBytes);
    return *pool;
}

image::ScratchPool<float>& edge_buffers() {
    static auto* pool = new image::ScratchPool<float>(image::ScratchPool<float>::default_kept(),
                                                      kKeptSharpnessBytes);
    return *pool;
}

// The luma shrunk to `target`, the DSP resolution.
base::Result<LumaImage> shrunk_luma(const std::vector<std::uint8_t>& luma, std::uint32_t width,
                                    std::uint32_t height, const jaypeg::Dimensions& target) {
    auto resized = image::resize_gray_cpu(luma, width, height, target.width, target.height,
                                          image::ResizeFilter::Triangle);
    if (!resized.ok()) {
        return std::move(resized).error().context("Failed to resize luma to the DSP resolution");
    }
    return LumaImage{std::move(*resized), target.width, target.height};
}

// Sums over the interior pixels, exact in integers.
struct InteriorSums {
    std::int64_t sxx = 0;
    std::int64_t syy = 0;
    std::int64_t sxy = 0;  // minus the sum of gx * gy
    std::int64_t laplacian = 0;
};

// Pixels of a row summed in 32-bit lanes before they join the 64-bit totals: the largest
// products (a gradient of 4 * 255 squared, about 1.04 million) stay below 2^31 for this many.
constexpr std::size_t kEdgeBlock = 1024;

// Interior pixels `first` to `last` of one row: their edge values and their sums. The
// sums are of integers, so adding them block by block changes nothing; 32-bit lanes let
// the loop run on vectors.
[[gnu::always_inline]] inline void edge_row_span(const std::uint8_t* __restrict up,
                                                 const std::uint8_t* __restrict mid,
                                                 const std::uint8_t* __restrict down,
                                                 float* __restrict out, std::size_t first,
                                                 std::size_t last, InteriorSums& sums) {
    std::int32_t sxx = 0, syy = 0, sxy = 0, lap = 0;
    for (std::size_t x = first; x < last; ++x) {
        const std::int32_t tl = up[x - 1], tc = up[x], tr = up[x + 1];
        const std::int32_t ml = mid[x - 1], mc = mid[x], mr = mid[x + 1];
        const std::int32_t bl = down[x - 1], bc = down[x], br = down[x + 1];
        const std::int32_t gx = (tr + 2 * mr + br) - (tl + 2 * ml + bl);
        const std::int32_t gy = (bl + 2 * bc + br) - (tl + 2 * tc + tr);
        const std::int32_t m = gx * gx + gy * gy;
        out[x] = edge_strength(m);
        sxx += gx * gx;
        syy += gy * gy;
        sxy -= gx * gy;
        const std::int32_t l = tc + bc + ml + mr - 4 * mc;
        lap += l < 0 ? -l : l;
    }
    sums.sxx += sxx;
    sums.syy += syy;
    sums.sxy += sxy;
    sums.laplacian += lap;
}

// One row's interior pixels, `kEdgeBlock` at a time.
[[gnu::always_inline]] inline void edge_row(const std::uint8_t* up, const std::uint8_t* mid,
                                            const std::uint8_t* down, float* out, std::size_t width,
                                            InteriorSums& sums) {
    for (std::size_t begin = 1; begin + 1 < width; begin += kEdgeBlock) {
        edge_row_span(up, mid, down, out, begin, std::min(begin + kEdgeBlock, width - 1), sums);
    }
}

using EdgeRow = void (*)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, float*,
                         std::size_t, InteriorSums&);

void edge_row_baseline(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down,
                       float* out, std::size_t width, InteriorSums& sums) {
    edge_row(up, mid, down, out, width, sums);
}

// The same on 256-bit vectors, where the processor has AVX2: eight pixels a step, each lane
// computing what the loop above computes for its pixel. The sums stay integers, added per
// lane within a block and the lanes then added, so they are the same; each edge value is
// the same float conversion and division, so the same bits.
[[gnu::target("avx2")]] inline __m256i widened(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Sixteen samples from `p` in 16-bit lanes.
[[gnu::target("avx2")]] inline __m256i widened16(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The edge values of eight pixels' squared gradients, as edge_strength makes each.
[[gnu::target("avx2")]] inline void store_edges(float* out, __m256i m) {
    const __m256 v = _mm256_min_ps(_mm256_div_ps(_mm256_cvtepi32_ps(m), _mm256_set1_ps(100000.0f)),
                                   _mm256_set1_ps(1.0f));
    const __m256i weak = _mm256_cmpgt_epi32(_mm256_set1_epi32(100), m);
    _mm256_storeu_ps(out, _mm256_andnot_ps(_mm256_castsi256_ps(weak), v));
}

[[gnu::target("avx2")]] inline std::int64_t lane_total(__m256i v) {
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    std::int64_t total = 0;
    for (const std::int32_t lane : lanes) total += lane;
    return total;
}

[[gnu::target("avx2")]] void edge_row_avx2(const std::uint8_t* up, const std::uint8_t* mid,
                                           const std::uint8_t* down, float* out, std::size_t width,
                                           InteriorSums& sums) {
    const __m256i below_edge = _mm256_set1_epi32(100);
    const __m256 scale = _mm256_set1_ps(100000.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    for (std::size_t begin = 1; begin + 1 < width; begin += kEdgeBlock) {
        const std::size_t end = std::min(begin + kEdgeBlock, width - 1);
        __m256i sxx = _mm256_setzero_si256(), syy = _mm256_setzero_si256();
        __m256i sxy = _mm256_setzero_si256(), lap = _mm256_setzero_si256();
        std::size_t x = begin;
        // Sixteen pixels a step: the gradients and the Laplacian fit 16-bit lanes (at most
        // 4 * 255 either way), and each square, product and sum of squares is a multiply-add
        // of two of them into 32 bits, the same integers. A lane's sums take two pixels a
        // step, the same 1024 pixels of a block over its eight lanes as below.
        const __m256i ones = _mm256_set1_epi16(1);
        for (; x + 16 <= end; x += 16) {
            const __m256i tl = widened16(up + x - 1), tc = widened16(up + x);
            const __m256i tr = widened16(up + x + 1);
            const __m256i ml = widened16(mid + x - 1), mc = widened16(mid + x);
            const __m256i mr = widened16(mid + x + 1);
            const __m256i bl = widened16(down + x - 1), bc = widened16(down + x);
            const __m256i br = widened16(down + x + 1);
            const __m256i gx = _mm256_sub_epi16(
                _mm256_add_epi16(_mm256_add_epi16(tr, _mm256_slli_epi16(mr, 1)), br),
                _mm256_add_epi16(_mm256_add_epi16(tl, _mm256_slli_epi16(ml, 1)), bl));
            const __m256i gy = _mm256_sub_epi16(
                _mm256_add_epi16(_mm256_add_epi16(bl, _mm256_slli_epi16(bc, 1)), br),
                _mm256_add_epi16(_mm256_add_epi16(tl, _mm256_slli_epi16(tc, 1)), tr));
            // Each pixel's gx beside its gy: pixels 0-3 and 8-11 in `low`, 4-7 and 12-15 in
            // `high`, one 128-bit half each.
            const __m256i low = _mm256_unpacklo_epi16(gx, gy);
            const __m256i high = _mm256_unpackhi_epi16(gx, gy);
            const __m256i m_low = _mm256_madd_epi16(low, low);
            const __m256i m_high = _mm256_madd_epi16(high, high);
            store_edges(out + x, _mm256_permute2x128_si256(m_low, m_high, 0x20));
            store_edges(out + x + 8, _mm256_permute2x128_si256(m_low, m_high, 0x31));
            sxx = _mm256_add_epi32(sxx, _mm256_madd_epi16(gx, gx));
            syy = _mm256_add_epi32(syy, _mm256_madd_epi16(gy, gy));
            sxy = _mm256_sub_epi32(sxy, _mm256_madd_epi16(gx, gy));
            const __m256i l = _mm256_sub_epi16(
                _mm256_add_epi16(_mm256_add_epi16(tc, bc), _mm256_add_epi16(ml, mr)),
                _mm256_slli_epi16(mc, 2));
            lap = _mm256_add_epi32(lap, _mm256_madd_epi16(_mm256_abs_epi16(l), ones));
        }
        for (; x + 8 <= end; x += 8) {
            const __m256i tl = widened(up + x - 1), tc = widened(up + x), tr = widened(up + x + 1);
            const __m256i ml = widened(mid + x - 1), mc = widened(mid + x);
            const __m256i mr = widened(mid + x + 1);
            const __m256i bl = widened(down + x - 1), bc = widened(down + x);
            const __m256i br = widened(down + x + 1);
            const __m256i gx = _mm256_sub_epi32(
                _mm256_add_epi32(_mm256_add_epi32(tr, _mm256_slli_epi32(mr, 1)), br),
                _mm256_add_epi32(_mm256_add_epi32(tl, _mm256_slli_epi32(ml, 1)), bl));
            const __m256i gy = _mm256_sub_epi32(
                _mm256_add_epi32(_mm256_add_epi32(bl, _mm256_slli_epi32(bc, 1)), br),
                _mm256_add_epi32(_mm256_add_epi32(tl, _mm256_slli_epi32(tc, 1)), tr));
            const __m256i xx = _mm256_mullo_epi32(gx, gx);
            const __m256i yy = _mm256_mullo_epi32(gy, gy);
            const __m256i m = _mm256_add_epi32(xx, yy);
            const __m256 v = _mm256_min_ps(_mm256_div_ps(_mm256_cvtepi32_ps(m), scale), one);
            const __m256i weak = _mm256_cmpgt_epi32(below_edge, m);
            _mm256_storeu_ps(out + x, _mm256_andnot_ps(_mm256_castsi256_ps(weak), v));
            sxx = _mm256_add_epi32(sxx, xx);
            syy = _mm256_add_epi32(syy, yy);
            sxy = _mm256_sub_epi32(sxy, _mm256_mullo_epi32(gx, gy));
            const __m256i l = _mm256_sub_epi32(
                _mm256_add_epi32(_mm256_add_epi32(tc, bc), _mm256_add_epi32(ml, mr)),
                _mm256_slli_epi32(mc, 2));
            lap = _mm256_add_epi32(lap, _mm256_abs_epi32(l));
        }
        sums.sxx += lane_total(sxx);
        sums.syy += lane_total(syy);
        sums.sxy += lane_total(sxy);
        sums.laplacian += lane_total(lap);
        if (x < end) {
            // The last pixels of the block, one at a time; out[x] lines up with pixel x.
            edge_row_span(up, mid, down, out, x, end, sums);
        }
    }
}

EdgeRow edge_row_kernel() {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide ? edge_row_avx2 : edge_row_baseline;
}

// The edge map (border pixels 0) and the interior sums, in one pass over the rows.
InteriorSums edge_pass(const std::uint8_t* luma, std::uint32_t width, std::uint32_t height,
                       float* edges) {
    const EdgeRow row = edge_row_kernel();
    InteriorSums sums;
    const std::size_t w = width;
    for (std::size_t y = 1; y + 1 < height; ++y) {
        const std::uint8_t* up = luma + (y - 1) * w;
        row(up, up + w, up + 2 * w, edges + y * w, w, sums);
    }
    return sums;
}

// The source rows or columns [first, second) that heatmap cell `t` of `count` averages.
std::pair<std::int64_t, std::int64_t> cell_range(std::uint32_t t, double s, std::uint32_t limit) {
    const auto lo = static_cast<std::int64_t>(std::floor(t * s));
    const auto hi_raw = static_cast<std::int64_t>(std::ceil((t + 1) * s));
    const std::int64_t hi =
        std::min<std::int64_t>(limit, std::max(std::min<std::int64_t>(hi_raw, limit), lo + 1));
    return {lo, hi};
}

using CellRange = std::pair<std::int64_t, std::int64_t>;

// One row of edges added to the cells from `from` on: each cell's pixels left to right.
void add_to_cells_baseline(const float* line, const CellRange* xs, std::uint32_t from,
                           std::uint32_t cells_x, double* cell) {
    for (std::uint32_t tx = from; tx < cells_x; ++tx) {
        const auto [x0, x1] = xs[tx];
        for (std::int64_t x = x0; x < x1; ++x) cell[tx] += line[static_cast<std::size_t>(x)];
    }
}

// The same with four cells side by side in the lanes of one vector, where the processor has
// AVX2: each cell's additions are one chain of the adder's latency, and four chains keep it
// busy. Each lane adds its own cell's pixels in the same order, the float widened exactly as
// the loop above widens it; a lane whose cell has fewer pixels adds zeros past them, which
// leave a sum of edge values (never negative) as it was.
[[gnu::target("avx2")]] void add_to_cells_avx2(const float* line, const CellRange* xs,
                                               std::uint32_t cells_x, double* cell) {
    std::uint32_t tx = 0;
    for (; tx + 4 <= cells_x; tx += 4) {
        std::int64_t x0[4], len[4];
        std::int64_t shortest = std::numeric_limits<std::int64_t>::max(), longest = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            x0[j] = xs[tx + j].first;
            len[j] = std::max<std::int64_t>(xs[tx + j].second - x0[j], 0);
            shortest = std::min(shortest, len[j]);
            longest = std::max(longest, len[j]);
        }
        const float* a = line + x0[0];
        const float* b = line + x0[1];
        const float* c = line + x0[2];
        const float* d = line + x0[3];
        __m256d acc = _mm256_loadu_pd(cell + tx);
        std::int64_t i = 0;
        for (; i < shortest; ++i) {
            acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm_setr_ps(a[i], b[i], c[i], d[i])));
        }
        for (; i < longest; ++i) {
            const float va = i < len[0] ? a[i] : 0.0f, vb = i < len[1] ? b[i] : 0.0f;
            const float vc = i < len[2] ? c[i] : 0.0f, vd = i < len[3] ? d[i] : 0.0f;
            acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm_setr_ps(va, vb, vc, vd)));
        }
        _mm256_storeu_pd(cell + tx, acc);
    }
    add_to_cells_baseline(line, xs, tx, cells_x, cell);
}

// The interior sums and the edge map averaged over the heatmap's cells, without the map:
// each row of edges is made, added to the cells that cover it and dropped. Each cell adds
// its pixels row by row, left to right, in a double, as an average over the whole map would.
InteriorSums edge_cells(std::span<const std::uint8_t> luma, std::uint32_t width,
                        std::uint32_t height, bool interior, std::uint32_t cells_x,
                        std::uint32_t cells_y, std::vector<float>& cells) {
    const EdgeRow kernel = edge_row_kernel();
    static const bool wide = __builtin_cpu_supports("avx2");
    const double sx = static_cast<double>(width) / cells_x;
    const double sy = static_cast<double>(height) / cells_y;
    std::vector<CellRange> xs(cells_x), ys(cells_y);
    for (std::uint32_t t = 0; t < cells_x; ++t) xs[t] = cell_range(t, sx, width);
    for (std::uint32_t t = 0; t < cells_y; ++t) ys[t] = cell_range(t, sy, height);
    std::vector<double> sums(std::size_t{cells_x} * cells_y, 0.0);
    std::vector<float> line(width, 0.0f);
    InteriorSums interior_sums;
    const std::size_t w = width;
    std::uint32_t first = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        if (interior && y >= 1 && y + 1 < height) {
            const std::uint8_t* up = luma.data() + (y - 1) * w;
            kernel(up, up + w, up + 2 * w, line.data(), w, interior_sums);
        } else {
            std::fill(line.begin(), line.end(), 0.0f);
        }
        while (first < cells_y && ys[first].second <= y) ++first;
        for (std::uint32_t ty = first; ty < cells_y && ys[ty].first <= y; ++ty) {
            if (y >= ys[ty].second) continue;
            double* cell = sums.data() + std::size_t{ty} * cells_x;
            if (wide) {
                add_to_cells_avx2(line.data(), xs.data(), cells_x, cell);
            } else {
                add_to_cells_baseline(line.data(), xs.data(), 0, cells_x, cell);
            }
        }
    }
    cells.assign(sums.size(), 0.0f);
    for (std::uint32_t ty = 0; ty < cells_y; ++ty) {
        const auto [y0, y1] = ys[ty];
        for (std::uint32_t tx = 0; tx < cells_x; ++tx) {
            const auto [x0, x1] = xs[tx];
            if (y0 >= y1 || x0 >= x1) continue;
            const std::size_t i = std::size_t{ty} * cells_x + tx;
            cells[i] = static_cast<float>(sums[i] / static_cast<double>((y1 - y0) * (x1 - x0)));
        }
    }
    return interior_sums;
}

float coherence(const InteriorSums& sums, double n) {
    if (n == 0.0) return 0.0f;
    const double jxx = static_cast<double>(sums.sxx) / n;
    const double jyy = static_cast<double>(sums.syy) / n;
    const double jxy = static_cast<double>(sums.sxy) / n;
    const double trace = jxx + jyy;
    if (trace <= 1e-12) return 0.0f;
    const double d = std::sqrt(std::max((jxx - jyy) * (jxx - jyy) + 4.0 * jxy * jxy, 0.0));
    const double l1 = (trace + d) / 2.0;
    const double l2 = (trace - d) / 2.0;
    return static_cast<float>((l1 - l2) / (1e-12 + l1 + l2));
}

}  // namespace

std::uint32_t luma_scale(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t longer = std::max(width, height);
    std::uint32_t scale = 1;
    while (scale < 8 && longer >= std::uint64_t{kSharpnessSide} * 2 * scale) scale *= 2;
    return scale;
}

std::optional<jaypeg::Dimensions> luma_resize_target(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    if (longer <= kSharpnessSide) return std::nullopt;
    const double f = static_cast<double>(kSharpnessSide) / longer;
    auto side = [f](std::uint32_t v) {
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(f * v)), 1);
    };
    return jaypeg::Dimensions{side(width), side(height)};
}

base::Result<LumaImage> load_sharpness_luma(std::span<const std::uint8_t> jpeg) {
    jaypeg::Decompressor decompressor;
    auto header = decompressor.read_header(jpeg);
    if (!header.ok()) {
        return header.error().to_error().context("Failed to get JPEG size for DSP decode");
    }
    const std::uint32_t scale = luma_scale(header->width, header->height);
    auto decoded = decompressor.decompress(jpeg, scale, true);
    if (!decoded.ok()) {
        return decoded.error().to_error().context(
            fmt::format("Failed to decode JPEG luma at scale 1/{}", scale));
    }
    LumaImage luma{std::move(decoded->pixels), decoded->width, decoded->height};
    if (luma.pixels.size() < std::size_t{luma.width} * luma.height) {
        return base::Error::format("{} bytes for a {}x{} luma image", luma.pixels.size(),
                                   luma.width, luma.height)
            .context("Failed to wrap luma bytes into GrayImage");
    }
    const auto target = luma_resize_target(luma.width, luma.height);
    if (!target) return luma;
    return shrunk_luma(luma.pixels, luma.width, luma.height, *target);
}

base::Result<LumaImage> sharpness_luma_from_rgb(const jaypeg::Rgb8Image& decoded) {
    const auto target = luma_resize_target(decoded.width, decoded.height);
    if (!target) {
        LumaImage luma{{}, decoded.width, decoded.height};
        image::rgb_to_luma(decoded, luma.pixels);
        return luma;
    }
    auto full = luma_buffers().take();
    image::rgb_to_luma(decoded, *full);
    return shrunk_luma(*full, decoded.width, decoded.height, *target);
}

base::Result<LumaImage> sharpness_luma_from_luma(const std::vector<std::uint8_t>& luma,
                                                 std::uint32_t width, std::uint32_t height) {
    if (luma.size() < std::size_t{width} * height) {
        return base::Error::format("{} bytes for a {}x{} luma image", luma.size(), width, height)
            .context("Failed to resize luma to the DSP resolution");
    }
    const auto target = luma_resize_target(width, height);
    if (!target) {
        return LumaImage{{luma.begin(), luma.begin() + std::size_t{width} * height}, width, height};
    }
    return shrunk_luma(luma, width, height, *target);
}

namespace {

// The scores from the interior sums and, with a heatmap of weight, the edge map `r` at the
// heatmap's size.
SharpnessScores scores_of(const InteriorSums& sums, bool interior, std::uint32_t width,
                          std::uint32_t height, const std::vector<float>* r,
                          const SaliencyHeatmap& heatmap) {
    SharpnessScores scores;
    if (r != nullptr) {
        const std::size_t cells = std::size_t{heatmap.width} * heatmap.height;
        double weighted = 0.0, heat = 0.0;
        for (std::size_t i = 0; i < cells; ++i) {
            weighted += static_cast<double>(heatmap.values[i]) * (*r)[i];
            heat += heatmap.values[i];
        }
        if (heat > static_cast<double>(std::numeric_limits<float>::epsilon())) {
            scores.sobel_score = static_cast<float>(weighted / heat);
        }
    }
    if (interior) {
        const double n = static_cast<double>(width - 2) * static_cast<double>(height - 2);
        scores.laplacian_global =
            static_cast<float>(std::min(static_cast<double>(sums.laplacian) / 1020.0 / n, 1.0));
        scores.gradient_coherence = coherence(sums, n);
    }
    return scores;
}

bool is_interior(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height) {
    return width >= 3 && height >= 3 && luma.size() >= std::size_t{width} * height;
}

// Whether `heatmap` has weights to give: cells, and a value for each.
bool weighs(const SaliencyHeatmap& heatmap) {
    const std::size_t cells = std::size_t{heatmap.width} * heatmap.height;
    return cells > 0 && heatmap.values.size() >= cells;
}

}  // namespace

SharpnessScores measure_luma(std::span<const std::uint8_t> luma, std::uint32_t width,
                             std::uint32_t height, const SaliencyHeatmap& heatmap) {
    const std::size_t size = std::size_t{width} * height;
    InteriorSums sums;
    const bool interior = is_interior(luma, width, height);

    // The heatmap's weights over the edge map at the heatmap's size.
    const bool weighted = weighs(heatmap) && size > 0;
    const bool same = heatmap.width == width && heatmap.height == height;
    std::vector<float> resampled;
    std::optional<image::ScratchPool<float>::Lease> edge_lease;
    const std::vector<float>* r = &resampled;
    if (!weighted) {
        // No heatmap: the sums alone, over one cell.
        sums = edge_cells(luma, width, height, interior, 1, 1, resampled);
    } else if (!same) {
        sums = edge_cells(luma, width, height, interior, heatmap.width, heatmap.height, resampled);
    } else {
        // A heatmap of the luma's own size weighs the edge map itself.
        edge_lease.emplace(edge_buffers().take());
        std::vector<float>& edges = **edge_lease;
        edges.assign(size, 0.0f);
        if (interior) sums = edge_pass(luma.data(), width, height, edges.data());
        r = &edges;
    }
    return scores_of(sums, interior, width, height, weighted ? r : nullptr, heatmap);
}

LumaEdges luma_edges(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height,
                     std::uint32_t cells_x, std::uint32_t cells_y) {
    LumaEdges edges;
    edges.width = width;
    edges.height = height;
    edges.cells_x = cells_x;
    edges.cells_y = cells_y;
    edges.interior = is_interior(luma, width, height);
    const std::size_t size = std::size_t{width} * height;
    // A grid of the luma's own size is weighed pixel by pixel (measure_luma), not made here.
    const bool cells =
        size > 0 && cells_x > 0 && cells_y > 0 && !(cells_x == width && cells_y == height);
    const InteriorSums sums = edge_cells(luma, width, height, edges.interior, cells ? cells_x : 1,
                                         cells ? cells_y : 1, edges.cells);
    if (!cells) edges.cells.clear();
    edges.sxx = sums.sxx;
    edges.syy = sums.syy;
    edges.sxy = sums.sxy;
    edges.laplacian = sums.laplacian;
    return edges;
}

std::optional<SharpnessScores> measure_edges(const LumaEdges& edges,
                                             const SaliencyHeatmap& heatmap) {
    const InteriorSums sums{edges.sxx, edges.syy, edges.sxy, edges.laplacian};
    const bool weighted = weighs(heatmap) && std::size_t{edges.width} * edges.height > 0;
    if (!weighted)
        return scores_of(sums, edges.interior, edges.width, edges.height, nullptr, heatmap);
    if (heatmap.width != edges.cells_x || heatmap.height != edges.cells_y ||
        edges.cells.size() != std::size_t{heatmap.width} * heatmap.height) {
        return std::nullopt;
    }
    return scores_of(sums, edges.interior, edges.width, edges.height, &edges.cells, heatmap);
}

std::optional<SharpnessScores> measure_sharpness(std::span<const std::uint8_t> jpeg,
                                                 const SaliencyHeatmap& heatmap,
                                                 const data::Asset& asset,
                                                 const jaypeg::Rgb8Image* decoded) {
    auto luma = decoded != nullptr ? sharpness_luma_from_rgb(*decoded) : load_sharpness_luma(jpeg);
    if (!luma.ok()) {
        TAVO_WARN(kSharpnessTarget, "sharpness: gray decode failed for {}: {}",
                  meta::asset_display(asset), luma.error().chain());
        return std::nullopt;
    }
    return measure_luma(luma->pixels, luma->width, luma->height, heatmap);
}

}  // namespace tavo::engine::scan::asset
