// The inference cache's blobs as a second pass over a scene meets them, every photo a hit:
// a 1024 x 1024 foreground mask decoded from its runs (and encoded, as the segmentation
// stage writes it), and the gaze and pose rows of a photo with eight faces. The figures are
// the time per photo.

#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/duplicates/cache_codec.hpp"
#include "engine/duplicates/tests/cascade_fixtures.hpp"

namespace cache_codec_bench {
namespace {

using namespace tavo::engine::duplicates;

constexpr std::uint32_t kSide = 1024;

// Two people side by side: two filled ellipses, a few hundred runs.
ForegroundMask people_mask() {
    ForegroundMask mask{kSide, kSide, std::vector<std::uint8_t>(std::size_t{kSide} * kSide, 0)};
    for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) {
            for (const double cx : {330.0, 700.0}) {
                const double dx = (x - cx) / 170.0;
                const double dy = (y - 600.0) / 420.0;
                if (dx * dx + dy * dy <= 1.0) mask.pixels[std::size_t{y} * kSide + x] = 1;
            }
        }
    }
    return mask;
}

std::vector<DuplicateFace> posed_faces() {
    std::vector<DuplicateFace> faces;
    for (int i = 0; i < 8; ++i) {
        auto f = testing::face(i, 0.1F * static_cast<float>(i));
        f.gaze = GazeAngles{1.0F * static_cast<float>(i), -2.0F};
        PoseAngles angles;
        angles.angles.fill(90.0F);
        f.pose_angles = angles;
        faces.push_back(f);
    }
    return faces;
}

void BM_DecodeMask(benchmark::State& state) {
    const auto runs = encode_mask_runs(people_mask());
    for (auto _ : state) {
        auto mask = decode_mask_runs(runs, kSide, kSide);
        benchmark::DoNotOptimize(mask);
    }
    state.counters["blob_bytes"] = static_cast<double>(runs.size());
}
BENCHMARK(BM_DecodeMask)->Unit(benchmark::kMicrosecond);

void BM_EncodeMask(benchmark::State& state) {
    const auto mask = people_mask();
    for (auto _ : state) {
        auto runs = encode_mask_runs(mask);
        benchmark::DoNotOptimize(runs);
    }
}
BENCHMARK(BM_EncodeMask)->Unit(benchmark::kMicrosecond);

void BM_DecodeGazeAndPose(benchmark::State& state) {
    const auto faces = posed_faces();
    const auto gaze = encode_gaze_blob(faces);
    const auto pose = encode_pose_blob(faces);
    for (auto _ : state) {
        auto g = decode_gaze_blob(gaze);
        auto p = decode_pose_blob(pose);
        benchmark::DoNotOptimize(g);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_DecodeGazeAndPose)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cache_codec_bench
