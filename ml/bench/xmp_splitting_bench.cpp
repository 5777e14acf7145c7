// XMP splitting on a shoot's develop settings: 2,000 records that share a few tone curves,
// 500 records whose curves all differ, and the sampling of one curve.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base/log.hpp"
#include "ml/xmp_splitting/tone_curves.hpp"
#include "ml/xmp_splitting/xmp_splitting.hpp"

namespace {

using namespace tavo;
using namespace tavo::ml;

// Needs at least 2 points, because points - 1 is the divisor. The x values span the whole byte
// range: 5 points give 0, 63, 127, 191 and 255.
ToneCurve curve(std::mt19937& random, int points) {
    std::uniform_int_distribution<int> jitter(-6, 6);
    ToneCurve c;
    for (int i = 0; i < points; ++i) {
        const int x = i * 255 / (points - 1);
        // Without the clamp, jitter at the ends could leave 0 to 255 and wrap in the byte cast.
        const int y = std::clamp(x + jitter(random), 0, 255);
        c.push_back({static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)});
    }
    return c;
}

std::vector<xmp::ClusteringRecord> records(int count, int distinct_curves) {
    std::mt19937 random(11);
    std::vector<ToneCurve> curves;
    // Curve lengths cycle through 4 to 8 points.
    for (int i = 0; i < distinct_curves; ++i) curves.push_back(curve(random, 4 + i % 5));
    std::vector<xmp::ClusteringRecord> out;
    for (int i = 0; i < count; ++i) {
        xmp::ClusteringRecord r;
        r.id = std::to_string(i);
        r.camera_profile = "Adobe Color";
        r.numbers[0] = static_cast<float>(i % 4);
        r.curves[0] = curves[static_cast<std::size_t>(i % distinct_curves)];
        // This index moves on every third record, so the two curves pair up differently. With 8
        // curves, record 7 takes curves 7 and 2, and the whole pattern repeats after 24 records.
        r.curves[1] = curves[static_cast<std::size_t>((i / 3) % distinct_curves)];
        out.push_back(std::move(r));
    }
    return out;
}

void BM_ClusterXmps(benchmark::State& state) {
    base::log::ScopedCapture quiet(base::log::Level::Warn);
    const auto input = records(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(cluster_xmps(input));
}
// The arguments are the record count, then the number of curves to draw from.
BENCHMARK(BM_ClusterXmps)->Args({2000, 8})->Args({500, 500})->Unit(benchmark::kMillisecond);

void BM_SampleToneCurve(benchmark::State& state) {
    std::mt19937 random(3);
    const ToneCurve c = curve(random, static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sample_tone_curve(c));
    state.SetItemsProcessed(state.iterations());
}
// The argument is the number of control points; 2 is the fewest that curve can build.
BENCHMARK(BM_SampleToneCurve)->Arg(2)->Arg(5)->Arg(16);

}  // namespace
