// Bilateral-grid upsampling: the grid fitted on a 750 x 500 pair and applied to a 6000 x
// 4000 guide (the hot path of a styled preview), alone or with a pool's workers sharing
// the rows; fit and apply together from a decoded 24 MP guide; the whole JPEG-to-JPEG
// upsampling with its decoding and encoding; the registration probe of a styled render.

#include <benchmark/benchmark.h>

#include <stdexcept>

#include "base/concurrency/blocking_pool.hpp"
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

// Range 0: the workers of a pool that help the calling thread (0: the caller alone).
base::BlockingPool* helpers(const benchmark::State& state) {
    static base::BlockingPool pool("bgu-bench", 8);
    return state.range(0) == 0 ? nullptr : &pool;
}

void BM_Apply24MP(benchmark::State& state) {
    const auto& p = pair();
    auto grid = bgu::BilateralGrid::fit(p.small_guide, p.small_styled);
    if (!grid.ok()) throw std::runtime_error(grid.error().chain());
    for (auto _ : state) {
        auto out = grid->apply(p.guide, {}, helpers(state));
        benchmark::DoNotOptimize(out.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}
BENCHMARK(BM_Apply24MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A styled preview's grid work on a 6001 x 4001 photo decoded by the caller (sides no
// multiple of 8) and a 1024 x 683 render: the guide's frame brought to the render's size,
// the fit, and the apply at full size.
void BM_FitAndApply24MP(benchmark::State& state) {
    static const image::Rgb8Image guide = textured(6001, 4001);
    static const image::Rgb8Image styled = apply_look(shrink(guide, 1024, 683), warm);
    for (auto _ : state) {
        auto out =
            bgu::render_through_grid(guide, bgu::GuideFrame::whole(guide), styled, helpers(state));
        if (!out.ok()) throw std::runtime_error(out.error().chain());
        benchmark::DoNotOptimize(out->pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * 6001 * 4001);
}
BENCHMARK(BM_FitAndApply24MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fit's guide: the frame of a decoded 6001 x 4001 photo brought to 1024 x 683.
void BM_ResampleFrame24MP(benchmark::State& state) {
    static const image::Rgb8Image guide = textured(6001, 4001);
    for (auto _ : state) {
        auto out = bgu::resample_frame(guide, bgu::GuideFrame::whole(guide), 1024, 683);
        if (!out.ok()) throw std::runtime_error(out.error().chain());
        benchmark::DoNotOptimize(out->pixels.data());
    }
}
BENCHMARK(BM_ResampleFrame24MP)->Unit(benchmark::kMillisecond);

void BM_UpsampleJpeg24MP(benchmark::State& state) {
    const auto& p = pair();
    static const Bytes guide = to_jpeg(p.guide, 90);
    static const Bytes styled = to_jpeg(p.small_styled, 90);
    for (auto _ : state) {
        auto out = bgu::upsample_jpeg(guide, styled, helpers(state));
        if (!out.ok()) throw std::runtime_error(out.error().chain());
        benchmark::DoNotOptimize(out->data());
    }
}
BENCHMARK(BM_UpsampleJpeg24MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
