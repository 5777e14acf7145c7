// The segmentation stage of one pass over a scene of 48 photos (1600 x 1067 JPEG files on
// disk) with the generated BiRefNet programs: every photo read, decoded, segmented and its
// foreground's sharpness measured. Arg 0: on the pass's thread alone, model runs one at a
// time; arg 1: spread over a blocking pool, model runs still one at a time (the way
// before); arg 2: spread over the pool with the model runs side by side (the way now).
// Every variant must give each photo the entry of arg 0. Then the repeat pass of the same
// scene, which reads every mask back from the inference cache. Photos per second of wall
// time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/concurrency/blocking_pool.hpp"
#include "engine/duplicates/segmentation.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "ml/birefnet.hpp"
#include "ml/program_hosts.hpp"
#include "ml/program_module.hpp"
#include "ml/program_temp_file.hpp"
#include "query/tests/test_db.hpp"

namespace segmentation_stage_bench {
namespace {

namespace fs = std::filesystem;
using namespace tavo::engine::duplicates;
using tavo::query::testing::lit;
using tavo::query::testing::uid;

constexpr int kPhotos = 48;

// A module that says its runs may not overlap, so that its owner takes them one at a time.
class OneRunAtATime final : public tavo::ml::program::ProgramModule {
  public:
    explicit OneRunAtATime(std::unique_ptr<tavo::ml::program::ProgramModule> inner)
        : inner_(std::move(inner)) {}
    tavo::ml::program::ProgramError load(tavo::ml::program::Verification v) override {
        return inner_->load(v);
    }
    tavo::ml::program::ExecuteResult execute(
        std::string_view method, std::span<const tavo::ml::program::FloatTensorArg> in) override {
        return inner_->execute(method, in);
    }

  private:
    std::unique_ptr<tavo::ml::program::ProgramModule> inner_;
};

std::unique_ptr<tavo::ml::program::InPlaceProgram> hold(
    std::unique_ptr<tavo::ml::program::ProgramModule> m) {
    auto file = tavo::ml::program::ProgramTempFile::create();
    if (!file.ok()) throw std::runtime_error(file.error().chain());
    return std::make_unique<tavo::ml::program::InPlaceProgram>(std::move(m), std::move(*file));
}

struct Scene {
    tavo::query::testing::TestDb db;
    fs::path dir = fs::temp_directory_path() / fmt::format("tavo-seg-bench-{}", ::getpid());
    std::unique_ptr<tavo::ml::birefnet::BirefnetModels> segmenter;
    std::unique_ptr<tavo::ml::birefnet::BirefnetModels> serial_segmenter;
    AssetIdSet ids;

    Scene() {
        const fs::path models = TAVO_TEST_MODELS_DIR;
        const auto open = [&](const char* name) {
            return tavo::ml::program::open_onnx_program_module(models / name);
        };
        segmenter = std::make_unique<tavo::ml::birefnet::BirefnetModels>(
            hold(open("birefnet_backbone.onnx")), hold(open("birefnet_decoder.onnx")));
        serial_segmenter = std::make_unique<tavo::ml::birefnet::BirefnetModels>(
            hold(std::make_unique<OneRunAtATime>(open("birefnet_backbone.onnx"))),
            hold(std::make_unique<OneRunAtATime>(open("birefnet_decoder.onnx"))));
        fs::create_directories(dir);
        const auto jpeg = tavo::jaypeg::testing::libjpeg_encode(
            tavo::jaypeg::testing::gradient_rgb(1600, 1067), 1600, 1067, 3);
        db.project(1);
        for (int n = 1; n <= kPhotos; ++n) {
            db.asset(n, 1);
            const fs::path path = dir / fmt::format("IMG_{:04}.JPG", n);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg.data()),
                       static_cast<std::streamsize>(jpeg.size()));
            db.exec(
                fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 2)",
                            lit(1000 + n), lit(n), path.string()));
            ids.insert(uid(n));
        }
    }
    ~Scene() { fs::remove_all(dir); }
    SegmentationContext context(tavo::base::BlockingPool* workers) {
        return SegmentationContext{&*db.conn(), segmenter.get(), true, {}, workers};
    }
};

bool same_entries(const ForegroundTable& a, const ForegroundTable& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, entry] : a) {
        const auto other = b.find(id);
        if (other == b.end() || other->second.mask != entry.mask ||
            other->second.lapm_masked != entry.lapm_masked ||
            other->second.teng_masked != entry.teng_masked) {
            return false;
        }
    }
    return true;
}

void BM_SegmentationStageOfAScene(benchmark::State& state) {
    Scene scene;
    tavo::base::BlockingPool pool("bench-blocking", 16);
    tavo::base::BlockingPool* workers = state.range(0) == 0 ? nullptr : &pool;
    const auto& segmenter = state.range(0) == 2 ? *scene.segmenter : *scene.serial_segmenter;
    ForegroundTable alone;
    segment_assets(*scene.db.conn(), *scene.serial_segmenter, true, {}, scene.ids, alone);
    for (auto _ : state) {
        ForegroundTable masks;
        segment_assets(*scene.db.conn(), segmenter, true, {}, scene.ids, masks, workers);
        if (!same_entries(masks, alone)) {
            throw std::runtime_error("a photo's entry differs from one made on one thread");
        }
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_SegmentationStageOfAScene)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RepeatSegmentationStageFromTheCache(benchmark::State& state) {
    Scene scene;
    ForegroundTable first;
    if (!ensure_foreground_masks(scene.context(nullptr), scene.ids, first))
        throw std::runtime_error("no segmenter");
    for (auto _ : state) {
        ForegroundTable masks;
        ensure_foreground_masks(scene.context(nullptr), scene.ids, masks);
        if (masks.size() != scene.ids.size()) throw std::runtime_error("a mask was not cached");
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_RepeatSegmentationStageFromTheCache)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace segmentation_stage_bench
