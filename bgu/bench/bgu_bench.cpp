// Bilateral-grid upsampling: the grid fitted on a 750 x 500 pair and applied to a 6000 x
// 4000 guide (the hot path of a styled preview), and the whole JPEG-to-JPEG upsampling
// with its decoding and encoding; the registration probe of a styled render.

#include <benchmark/benchmark.h>

#include <stdexcept>

#include "bgu/bilateral_grid.hpp"
#include "bgu/registration_probe.hpp"
#include "bgu/tests/bgu_fixtures.hpp"
#include "bgu/upsample.hpp"

namespace {

using namespace tavo;
using namespace tavo::bgu::testing;

void warm(const std::uint8_t* in, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(std::min(255, in[0] / 2 + 110));
    out[1] = static_cast<std::uint8_t>(in[1] * 3 / 4 + 20);
    out[2] = static_cast<std::uint8_t>(in[2] / 2);
}

struct Pair {
    image::Rgb8Image guide = textured(6000, 4000);
    image::Rgb8Image small_guide = shrink(guide, 750, 500);
    image::Rgb8Image small_styled = apply_look(small_guide, warm);
};
const Pair& pair() {
    static const Pair p;
    return p;
}

void BM_Fit(benchmark::State& state) {
    const auto& p = pair();
    for (auto _ : state) {
        auto grid = bgu::BilateralGrid::fit(p.small_guide, p.small_styled);
        benchmark::DoNotOptimize(grid);
    }
}
BENCHMARK(BM_Fit)->Unit(benchmark::kMillisecond);

void BM_Apply24MP(benchmark::State& state) {
    const auto& p = pair();
    auto grid = bgu::BilateralGrid::fit(p.small_guide, p.small_styled);
    if (!grid.ok()) throw std::runtime_error(grid.error().chain());
    const auto threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        auto out = grid->apply(p.guide, threads);
        benchmark::DoNotOptimize(out.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}
BENCHMARK(BM_Apply24MP)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_UpsampleJpeg24MP(benchmark::State& state) {
    const auto& p = pair();
    static const Bytes guide = to_jpeg(p.guide, 90);
    static const Bytes styled = to_jpeg(p.small_styled, 90);
    for (auto _ : state) {
        auto out = bgu::upsample_jpeg(guide, styled);
        if (!out.ok()) throw std::runtime_error(out.error().chain());
        benchmark::DoNotOptimize(out->data());
    }
}
BENCHMARK(BM_UpsampleJpeg24MP)->Unit(benchmark::kMillisecond);

// The registration probe of a 1500 x 1000 styled render against a 3000 x 2000 preview,
// from the JPEG bytes (both decoded) as the pre-edit runs it.
void BM_RegistrationProbeJpeg(benchmark::State& state) {
    static const image::Rgb8Image preview = textured(3000, 2000);
    static const Bytes preview_jpeg = to_jpeg(preview, 90);
    static const Bytes styled_jpeg = to_jpeg(apply_look(shrink(preview, 1500, 1000), warm), 90);
    for (auto _ : state) {
        auto out = bgu::registration_probe_decode(styled_jpeg, preview_jpeg);
        if (!out.ok()) throw std::runtime_error(out.error().chain());
        benchmark::DoNotOptimize(out->edge_offset_px);
    }
}
BENCHMARK(BM_RegistrationProbeJpeg)->Unit(benchmark::kMillisecond);

}  // namespace
