#include "bgu/bilateral_grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <Eigen/Dense>

#include "base/concurrency/blocking_pool.hpp"

namespace tavo::bgu {
namespace {

// Per vertex: the ten distinct products of the symmetric 4x4 moment of (r, g, b, 1), the
// twelve of its products with the edited colour, and the weight itself.
constexpr std::size_t kSym = 10;
constexpr std::size_t kCross = 12;
constexpr std::size_t kMoments = kSym + kCross + 1;
constexpr std::array<std::array<int, 2>, kSym> kSymIndex{
    {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}}};

std::uint32_t vertices_for(std::uint32_t pixels, float cell_size) {
    const float cells = static_cast<float>(pixels) / std::max(cell_size, 1.0f);
    return std::max<std::uint32_t>(2, static_cast<std::uint32_t>(std::lround(cells)) + 1);
}

// Where a pixel centre falls between vertices along one axis: the lower vertex and the
// weight of the upper one.
struct Tap {
    std::uint32_t lower = 0;
    float upper_weight = 0;
};
Tap tap(float position, std::uint32_t vertices) {
    const float top = static_cast<float>(vertices - 1);
    position = std::clamp(position, 0.0f, top);
    const auto lower = std::min(static_cast<std::uint32_t>(position), vertices - 2);
    return Tap{lower, position - static_cast<float>(lower)};
}
// Pixel centres in the half-pixel convention: pixel i of a frame `extent` pixels long
// covers [i, i + 1), so the fit pair and a guide of any size or partial edge pixel map the
// photo's frame onto the same span of vertices.
Tap pixel_tap(std::uint32_t index, double extent, std::uint32_t vertices) {
    const double t = (static_cast<double>(index) + 0.5) / extent;
    return tap(static_cast<float>(t * (vertices - 1)), vertices);
}
Tap luma_tap(std::uint32_t luma, std::uint32_t vertices) {
    return tap(static_cast<float>(luma) / 255.0f * static_cast<float>(vertices - 1), vertices);
}

// A [1 2 1] / 4 pass along one axis of the moment grid, the border vertex repeated.
void blur_axis(std::vector<double>& grid, std::size_t count, std::size_t stride,
               std::size_t outer_count, std::size_t outer_stride, std::size_t inner_count) {
    std::vector<double> line(count * kMoments);
    for (std::size_t o = 0; o < outer_count; ++o) {
        for (std::size_t i = 0; i < inner_count; ++i) {
            const std::size_t base = o * outer_stride + i;
            for (std::size_t k = 0; k < count; ++k)
                std::copy_n(&grid[(base + k * stride) * kMoments], kMoments, &line[k * kMoments]);
            for (std::size_t k = 0; k < count; ++k) {
                const double* prev = &line[(k == 0 ? 0 : k - 1) * kMoments];
                const double* mid = &line[k * kMoments];
                const double* next = &line[(k + 1 == count ? k : k + 1) * kMoments];
                double* out = &grid[(base + k * stride) * kMoments];
                for (std::size_t m = 0; m < kMoments; ++m)
                    out[m] = 0.25 * prev[m] + 0.5 * mid[m] + 0.25 * next[m];
            }
        }
    }
}

using Mat4 = Eigen::Matrix4d;
using Mat43 = Eigen::Matrix<double, 4, 3>;

void unpack(const double* moments, Mat4& xx, Mat43& xy) {
    for (std::size_t s = 0; s < kSym; ++s) {
        const auto [i, j] = kSymIndex[s];
        xx(i, j) = xx(j, i) = moments[s];
    }
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) xy(k, c) = moments[kSym + static_cast<std::size_t>(k * 3 + c)];
}

// Solves (xx + lambda I) X = xy + lambda prior for the 4x3 transform X.
Mat43 ridge_solve(const Mat4& xx, const Mat43& xy, double lambda, const Mat43& prior) {
    const Mat4 lhs = xx + lambda * Mat4::Identity();
    const Mat43 rhs = xy + lambda * prior;
    return lhs.ldlt().solve(rhs);
}

std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

// Bands of rows shared by the caller and the pool's workers that join it. A worker that
// starts after every band is taken returns at once, touching nothing of the caller's, so
// the caller waits only for bands that are being worked and never for a queued job: a pool
// with every worker busy cannot hold it up, let alone deadlock it.
class Bands {
  public:
    Bands(std::uint32_t total, const std::function<void(std::uint32_t)>& work)
        : m_total(total), m_work(&work) {}

    // Works bands until none is left to take.
    void work() {
        for (;;) {
            std::uint32_t band = 0;
            {
                std::lock_guard lock(m_mu);
                if (m_next >= m_total) return;
                band = m_next++;
                ++m_running;
            }
            std::exception_ptr failure;
            try {
                (*m_work)(band);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(m_mu);
                if (failure && !m_failure) m_failure = failure;
                --m_running;
            }
            m_idle.notify_all();
        }
    }

    // After the caller's own work(): waits for the bands others still work, then rethrows
    // the first failure of any band.
    void finish() {
        std::unique_lock lock(m_mu);
        m_idle.wait(lock, [&] { return m_running == 0; });
        m_work = nullptr;
        if (m_failure) std::rethrow_exception(m_failure);
    }

  private:
    std::mutex m_mu;
    std::condition_variable m_idle;
    const std::uint32_t m_total;
    std::uint32_t m_next = 0, m_running = 0;
    const std::function<void(std::uint32_t)>* m_work;
    std::exception_ptr m_failure;
};

constexpr std::uint32_t kBandRows = 32;

// Four floats worked as one by the compiler's vector extension (SSE on x86-64).
using Lanes = float __attribute__((vector_size(16)));
constexpr std::size_t kSliceFloats = 16;
Lanes lanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
constexpr unsigned kMaxBandWorkers = 8;

}  // namespace

base::Result<BilateralGrid> BilateralGrid::fit(const image::Rgb8Image& guide,
                                               const image::Rgb8Image& edited,
                                               const FitOptions& options) {
    if (guide.width == 0 || guide.height == 0)
        return base::Error("The guide image of the bilateral grid is empty");
    if (guide.width != edited.width || guide.height != edited.height) {
        return base::Error::format(
            "The bilateral grid needs images of one size, got {}x{} and {}x{}", guide.width,
            guide.height, edited.width, edited.height);
    }
    const std::size_t pixels = std::size_t{guide.width} * guide.height;
    if (guide.pixels.size() < pixels * 3 || edited.pixels.size() < pixels * 3)
        return base::Error("The pixel buffers are shorter than their sizes require");

    BilateralGrid grid;
    grid.m_width = vertices_for(guide.width, options.cell_size);
    grid.m_height = vertices_for(guide.height, options.cell_size);
    grid.m_depth = std::max<std::uint32_t>(2, options.luma_bins);
    const std::size_t gw = grid.m_width, gh = grid.m_height, gd = grid.m_depth;
    const std::size_t vertex_count = gw * gh * gd;

    // 1. Splat every pixel's moments onto its eight surrounding vertices.
    std::vector<double> moments(vertex_count * kMoments, 0.0);
    std::vector<Tap> x_taps(guide.width);
    for (std::uint32_t x = 0; x < guide.width; ++x)
        x_taps[x] = pixel_tap(x, guide.width, grid.m_width);
    std::array<Tap, 256> z_taps{};
    for (std::uint32_t l = 0; l < 256; ++l) z_taps[l] = luma_tap(l, grid.m_depth);
    std::array<double, kMoments> p{};
    for (std::uint32_t y = 0; y < guide.height; ++y) {
        const Tap ty = pixel_tap(y, guide.height, grid.m_height);
        for (std::uint32_t x = 0; x < guide.width; ++x) {
            const std::size_t at = (std::size_t{y} * guide.width + x) * 3;
            const std::uint8_t* g = &guide.pixels[at];
            const std::uint8_t* e = &edited.pixels[at];
            const double in[4] = {g[0] / 255.0, g[1] / 255.0, g[2] / 255.0, 1.0};
            const double out[3] = {e[0] / 255.0, e[1] / 255.0, e[2] / 255.0};
            for (std::size_t s = 0; s < kSym; ++s) p[s] = in[kSymIndex[s][0]] * in[kSymIndex[s][1]];
            for (int k = 0; k < 4; ++k)
                for (int c = 0; c < 3; ++c)
                    p[kSym + static_cast<std::size_t>(k * 3 + c)] = in[k] * out[c];
            p[kMoments - 1] = 1.0;
            const Tap tx = x_taps[x];
            const Tap tz = z_taps[grid_luma(g)];
            for (int dz = 0; dz < 2; ++dz) {
                const double wz = dz ? tz.upper_weight : 1.0f - tz.upper_weight;
                for (int dy = 0; dy < 2; ++dy) {
                    const double wy = dy ? ty.upper_weight : 1.0f - ty.upper_weight;
                    for (int dx = 0; dx < 2; ++dx) {
                        const double wx = dx ? tx.upper_weight : 1.0f - tx.upper_weight;
                        const double w = wx * wy * wz;
                        if (w == 0.0) continue;
                        const std::size_t v =
                            ((tz.lower + dz) * gh + (ty.lower + dy)) * gw + (tx.lower + dx);
                        double* acc = &moments[v * kMoments];
                        for (std::size_t m = 0; m < kMoments; ++m) acc[m] += w * p[m];
                    }
                }
            }
        }
    }

    // 2. The whole image's transform: the prior of every vertex, itself pulled slightly
    // towards the identity so that a flat image still gives a defined answer.
    std::array<double, kMoments> total{};
    for (std::size_t v = 0; v < vertex_count; ++v)
        for (std::size_t m = 0; m < kMoments; ++m) total[m] += moments[v * kMoments + m];
    Mat4 xx;
    Mat43 xy;
    unpack(total.data(), xx, xy);
    Mat43 identity = Mat43::Zero();
    identity(0, 0) = identity(1, 1) = identity(2, 2) = 1.0;
    const Mat43 global = ridge_solve(xx, xy, 1e-4 * static_cast<double>(pixels), identity);

    // 3. Neighbouring vertices share their data: the smoothness of the grid.
    blur_axis(moments, gw, 1, gh * gd, gw, 1);       // along x
    blur_axis(moments, gh, gw, gd, gw * gh, gw);     // along y
    blur_axis(moments, gd, gw * gh, 1, 0, gw * gh);  // along the luminance

    // 4. One regularised least-squares solve per vertex.
    const double lambda =
        options.regularisation * std::max(1.0, static_cast<double>(pixels) / vertex_count);
    grid.m_coefficients.resize(vertex_count * kCoefficients);
    for (std::size_t v = 0; v < vertex_count; ++v) {
        unpack(&moments[v * kMoments], xx, xy);
        const Mat43 local = ridge_solve(xx, xy, lambda, global);
        float* out = &grid.m_coefficients[v * kCoefficients];
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 4; ++k) out[c * 4 + k] = static_cast<float>(local(k, c));
    }
    return grid;
}

image::Rgb8Image BilateralGrid::apply(const image::Rgb8Image& guide, const GuideFrame& frame,
                                      base::BlockingPool* pool) const {
    image::Rgb8Image out{guide.width, guide.height,
                         std::vector<std::uint8_t>(std::size_t{guide.width} * guide.height * 3)};
    if (guide.width == 0 || guide.height == 0 || m_coefficients.empty()) return out;
    const double extent_x = frame.width > 0 ? frame.width : guide.width;
    const double extent_y = frame.height > 0 ? frame.height : guide.height;

    std::vector<Tap> x_taps(guide.width);
    for (std::uint32_t x = 0; x < guide.width; ++x) x_taps[x] = pixel_tap(x, extent_x, m_width);
    std::array<Tap, 256> z_taps{};
    for (std::uint32_t l = 0; l < 256; ++l) z_taps[l] = luma_tap(l, m_depth);

    const std::size_t gw = m_width, gd = m_depth;
    auto rows = [&](std::uint32_t first, std::uint32_t last) {
        // The grid interpolated to this row, gd x gw vertices, each transform stored by
        // input column: (r, g, b) outputs for r, g, b and 1 in turn, four lanes each (the
        // fourth unused), so that a pixel's blend and product are four-wide steps.
        std::vector<float> slice(gd * gw * kSliceFloats);
        for (std::uint32_t y = first; y < last; ++y) {
            const Tap ty = pixel_tap(y, extent_y, m_height);
            const float wy1 = ty.upper_weight, wy0 = 1.0f - wy1;
            for (std::size_t z = 0; z < gd; ++z)
                for (std::size_t x = 0; x < gw; ++x) {
                    const float* a = vertex(static_cast<std::uint32_t>(x), ty.lower,
                                            static_cast<std::uint32_t>(z));
                    const float* b = vertex(static_cast<std::uint32_t>(x), ty.lower + 1,
                                            static_cast<std::uint32_t>(z));
                    float* s = &slice[(z * gw + x) * kSliceFloats];
                    for (std::size_t k = 0; k < 4; ++k) {
                        for (std::size_t c = 0; c < 3; ++c)
                            s[k * 4 + c] = wy0 * a[c * 4 + k] + wy1 * b[c * 4 + k];
                        s[k * 4 + 3] = 0.0f;
                    }
                }
            const std::uint8_t* src = &guide.pixels[std::size_t{y} * guide.width * 3];
            std::uint8_t* dst = &out.pixels[std::size_t{y} * guide.width * 3];
            for (std::uint32_t x = 0; x < guide.width; ++x, src += 3, dst += 3) {
                const Tap tx = x_taps[x];
                const Tap tz = z_taps[grid_luma(src)];
                const float wx1 = tx.upper_weight, wx0 = 1.0f - wx1;
                const float wz1 = tz.upper_weight, wz0 = 1.0f - wz1;
                const float* c00 = &slice[(tz.lower * gw + tx.lower) * kSliceFloats];
                const float* c01 = c00 + kSliceFloats;
                const float* c10 = c00 + gw * kSliceFloats;
                const float* c11 = c10 + kSliceFloats;
                const float w00 = wz0 * wx0, w01 = wz0 * wx1, w10 = wz1 * wx0, w11 = wz1 * wx1;
                const float input[4] = {static_cast<float>(src[0]), static_cast<float>(src[1]),
                                        static_cast<float>(src[2]), 255.0f};
                Lanes colour{};
                for (std::size_t k = 0; k < 4; ++k) {
                    const Lanes column = w00 * lanes(c00 + k * 4) + w01 * lanes(c01 + k * 4) +
                                         w10 * lanes(c10 + k * 4) + w11 * lanes(c11 + k * 4);
                    colour += column * input[k];
                }
                dst[0] = to_byte(colour[0]);
                dst[1] = to_byte(colour[1]);
                dst[2] = to_byte(colour[2]);
            }
        }
    };

    const std::uint32_t band_count = (guide.height + kBandRows - 1) / kBandRows;
    const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
    const unsigned helpers =
        pool == nullptr ? 0 : std::min({band_count, machine, kMaxBandWorkers}) - 1;
    if (helpers == 0) {
        rows(0, guide.height);
        return out;
    }
    const std::function<void(std::uint32_t)> band = [&](std::uint32_t b) {
        rows(b * kBandRows, std::min(guide.height, (b + 1) * kBandRows));
    };
    auto bands = std::make_shared<Bands>(band_count, band);
    for (unsigned h = 0; h < helpers; ++h) {
        try {
            pool->post([bands] { bands->work(); });
        } catch (...) {
            break;  // no worker to be had (no thread could start): the caller works on alone
        }
    }
    bands->work();
    bands->finish();
    return out;
}

}  // namespace tavo::bgu
