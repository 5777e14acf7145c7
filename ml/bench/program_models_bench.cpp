// The work the program models do on the calling threads (input preparation, the face
// table) and the cost of one request through a model's worker thread.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "base/uuid.hpp"
#include "image/util.hpp"
#include "ml/convnext_fusion.hpp"
#include "ml/dinov3.hpp"
#include "ml/scene_ranking/feature_matrix.hpp"
#include "ml/semantic_models.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace {

using namespace tavo;
namespace fs = std::filesystem;

image::Rgb8Image noise(std::uint32_t w, std::uint32_t h) {
    image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    std::mt19937 gen(5);
    for (auto& b : img.pixels) b = static_cast<std::uint8_t>(gen());
    return img;
}

void BM_Dinov3Input(benchmark::State& state) {
    const auto crop = noise(300, 300);
    for (auto _ : state) benchmark::DoNotOptimize(ml::dinov3::prepare_input(crop, 256));
}
BENCHMARK(BM_Dinov3Input)->Unit(benchmark::kMicrosecond);

void BM_ConvnextLetterbox(benchmark::State& state) {
    const auto photo = noise(1600, 1067);
    for (auto _ : state)
        benchmark::DoNotOptimize(ml::convnext_fusion::build_letterbox_input(photo));
}
BENCHMARK(BM_ConvnextLetterbox)->Unit(benchmark::kMillisecond);

// A 2000 x 1333 preview: decoded at 1/2 for both members.
void BM_SemanticInput(benchmark::State& state) {
    const auto jpeg = *image::encode_jpeg(noise(2000, 1333), 85);
    const auto member =
        state.range(0) == 0 ? ml::semantic::Member::Tagging : ml::semantic::Member::Embedding;
    for (auto _ : state) benchmark::DoNotOptimize(ml::semantic::prepare_input(member, jpeg, 6));
}
BENCHMARK(BM_SemanticInput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FeatureMatrix(benchmark::State& state) {
    std::vector<ml::scene_ranking::FaceFeatureRecord> faces(
        static_cast<std::size_t>(state.range(0)));
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (auto& f : faces) {
        for (auto& v : f.values) v = u(gen);
    }
    for (auto _ : state) benchmark::DoNotOptimize(ml::scene_ranking::build_feature_matrix(faces));
}
BENCHMARK(BM_FeatureMatrix)->Arg(3)->Arg(40)->Unit(benchmark::kMicrosecond);

// One eye request through the worker, the input prepared on the caller, with a graph
// that answers constants: the queueing and hand-over cost around a real model's run.
void BM_Dinov3WorkerRoundTrip(benchmark::State& state) {
    const fs::path root =
        fs::temp_directory_path() / ("ml-bench-" + base::Uuid::new_v4().to_simple());
    fs::create_directories(root);
    xor_stream::testing::write_obfuscated(
        root / "dinov3_eye_b.nml",
        xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) + "/prog_eye9.onnx"));
    {
        const ml::ModelDirs dirs{root, root, root, std::nullopt};
        auto model = ml::dinov3::load(ml::dinov3::Dinov3Kind::Eye, dirs, {});
        if (!model.ok()) {
            state.SkipWithError(model.error().chain().c_str());
        } else {
            const auto crop = noise(200, 200);
            for (auto _ : state) benchmark::DoNotOptimize((*model)->assess(crop));
        }
    }
    fs::remove_all(root);
}
BENCHMARK(BM_Dinov3WorkerRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
