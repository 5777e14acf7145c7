// The whole duplicate stage of a 5,000-photo shoot as the duplicate task runs it, models
// included: one per-scene pass per scene of 50 photos on a migrated database, with the
// generated gaze, body, pose and BiRefNet models loaded as the engine loads them, over
// 640 x 427 JPEG files on disk. The shoot comes in bursts of five frames of one picture,
// so every frame of a burst reaches the segmentation level and is read, decoded and
// segmented; the photos have no faces, so the gaze and pose levels find nothing to run.
//
// Arg 0 segments on the pass's own thread, one photo after the other, with model runs
// taken one at a time (the way before); arg 1 spreads the photos over a pool as large as
// the scans' blocking pool, model runs still one at a time; arg 2 spreads them over the
// pool with the model runs side by side, as the engine runs them now. All start from an
// empty inference cache and an empty project memo, and every round must store the same
// groups and assessments, row for row, as the first round of arg 0. The repeat benchmark
// starts each round with an empty memo (an engine restarted, a forced rescan) and a full
// cache. The label holds the time and pairs of each level of the last round; figures in
// photos per second.
// TAVO_BENCH_PHOTOS=N runs a shoot of N photos instead. TAVO_BENCH_ROWS=FILE writes the
// first round's rows to FILE, to compare two builds' stored groups and assessments.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "engine/duplicates/passes.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "ml/duplicate_models.hpp"
#include "ml/program_module.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "query/tests/test_db.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace duplicate_stage_bench {
namespace {

namespace fs = std::filesystem;
using namespace tavo::engine::duplicates;
using tavo::base::Uuid;

// TAVO_BENCH_PHOTOS gives another size (a whole number of scenes) for a quick look.
const int kPhotos = [] {
    const char* value = std::getenv("TAVO_BENCH_PHOTOS");
    const int n = value != nullptr ? std::atoi(value) : 0;
    return n >= 50 ? n - n % 50 : 5000;
}();
constexpr int kSceneSize = 50;
constexpr int kBurst = 5;
constexpr int kEmbedding = 64;
constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 427;
// As many threads as the scans' shared blocking pool has.
constexpr std::size_t kPoolThreads = 16;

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

Uuid id_of(std::uint8_t kind, int n) {
    Uuid::Bytes bytes{};
    bytes[0] = kind;
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return Uuid(bytes);
}

// Burst b's picture: a grey card with a red block whose place and size follow b.
std::vector<std::uint8_t> picture(int burst) {
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 3, 96);
    const std::uint32_t x0 = static_cast<std::uint32_t>(burst * 37) % (kWidth / 2);
    const std::uint32_t y0 = static_cast<std::uint32_t>(burst * 53) % (kHeight / 2);
    const std::uint32_t side = 80 + static_cast<std::uint32_t>(burst % 7) * 20;
    for (std::uint32_t y = y0; y < std::min(kHeight, y0 + side); ++y) {
        for (std::uint32_t x = x0; x < std::min(kWidth, x0 + side); ++x) {
            std::uint8_t* p = &pixels[(std::size_t{y} * kWidth + x) * 3];
            p[0] = 230;
            p[1] = 40;
            p[2] = 30;
        }
    }
    return tavo::jaypeg::testing::libjpeg_encode(pixels, kWidth, kHeight, 3);
}

struct Shoot {
    tavo::query::testing::TestDb db;
    tavo::feature_flags::FeatureFlags flags;
    fs::path dir = fs::temp_directory_path() / fmt::format("tavo-dup-stage-bench-{}", ::getpid());
    tavo::ml::testing::ModelRoots roots;
    std::unique_ptr<tavo::ml::DuplicateDetectionModels> models;
    // The same programs, each run taken one at a time.
    std::unique_ptr<tavo::ml::DuplicateDetectionModels> serial_models;
    // The rows the first round stored, which every later round must store again.
    std::string first_rows;
    std::vector<std::vector<Uuid>> scenes;

    Shoot() {
        add_models();
        fs::create_directories(dir);
        db.project(1);
        db.exec("BEGIN");
        std::vector<std::uint8_t> jpeg;
        for (int n = 0; n < kPhotos; ++n) {
            const int burst = n / kBurst;
            if (n % kBurst == 0) jpeg = picture(burst);
            const fs::path path = dir / fmt::format("IMG_{:05}.JPG", n);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg.data()),
                       static_cast<std::streamsize>(jpeg.size()));
            const auto hex = id_of(0x40, n).to_simple();
            db.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path, capture_time, iso) VALUES "
                "(x'{}', {}, 0, '{}', datetime('2024-06-01 10:00:00', '+{} seconds'), 400)",
                hex, tavo::query::testing::lit(1), (dir / fmt::format("IMG_{:05}", n)).string(),
                n * 2));
            db.exec(fmt::format(
                "INSERT INTO files (id, asset_id, path, type) VALUES (x'{}', x'{}', '{}', 2)",
                id_of(0x50, n).to_simple(), hex, path.string()));
            db.exec(
                fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, "
                            "focus_score, image_assessment_score_grey) VALUES (x'{}', {}, 0, "
                            "50, {})",
                            hex, n / kSceneSize, (n % 7) * 0.1));
            std::string identity;
            for (int i = 0; i < kEmbedding; ++i) {
                identity += i == burst % kEmbedding ? "3F800000" : "00000000";
            }
            db.exec(fmt::format(
                "INSERT INTO scene_assessments (asset_id, identity) VALUES (x'{}', x'{}')", hex,
                identity));
            if (n % kSceneSize == 0) scenes.emplace_back();
            scenes.back().push_back(id_of(0x40, n));
        }
        db.exec("COMMIT");
    }
    ~Shoot() { fs::remove_all(dir); }

    // The generated stage models under the engine's model names, loaded as the task loads
    // them.
    void add_models() {
        const fs::path stages = TAVO_STAGE_MODELS_DIR;
        const fs::path programs = TAVO_TEST_MODELS_DIR;
        const auto add = [&](const char* name, const fs::path& file) {
            roots.add_bytes(name, tavo::xor_stream::testing::read_file(file));
        };
        add("gaze", stages / "gaze.onnx");
        add("body_detection", stages / "body.onnx");
        add("pose_estimation", stages / "pose.onnx");
        add("foreground_segmentation_backbone", programs / "birefnet_backbone.onnx");
        add("foreground_segmentation_decoder", programs / "birefnet_decoder.onnx");
        models = std::make_unique<tavo::ml::DuplicateDetectionModels>(roots.dirs());
        tavo::ml::program::ProgramHostOptions serial;
        serial.open_module = [](const fs::path& path) {
            return std::make_unique<OneRunAtATime>(
                tavo::ml::program::open_onnx_program_module(path));
        };
        serial_models = std::make_unique<tavo::ml::DuplicateDetectionModels>(roots.dirs(), serial);
        for (auto* loaded : {models.get(), serial_models.get()}) {
            tavo::ml::load_duplicate_detection_models(*loaded);
            if (loaded->foreground_segmenter() == nullptr || loaded->gaze() == nullptr ||
                loaded->pose_estimation() == nullptr) {
                throw std::runtime_error("a generated stage model did not load");
            }
        }
    }

    void forget_everything() {
        for (const char* table :
             {"asset_foreground_mask", "asset_foreground_sharpness", "asset_gaze", "asset_pose",
              "duplicate_group_assets", "duplicate_assessments"}) {
            db.exec(fmt::format("DELETE FROM {}", table));
        }
    }

    // Every scene's pass, as the task runs them one after the other.
    CascadeTimings detect(tavo::base::BlockingPool* workers, bool side_by_side = true) {
        CascadeTimings timings;
        PassEnvironment environment{db.pool(),
                                    &flags,
                                    side_by_side ? models.get() : serial_models.get(),
                                    fs::path(db.path() + ".missing.yml"),
                                    workers,
                                    {},
                                    &timings};
        ProjectMemo memo;
        auto [tx, rx] = tavo::base::mpsc::unbounded<GroupChange>();
        for (std::size_t s = 0; s < scenes.size(); ++s) {
            auto done = run_per_scene_pass(static_cast<std::int32_t>(s), scenes[s],
                                           tavo::query::testing::uid(1), memo, environment, tx);
            if (!done.ok()) throw std::runtime_error(done.error().chain());
        }
        while (rx.try_recv().ok()) {
        }
        return timings;
    }

    // The stored groups (each member with its primary flag and its group named by the
    // group's first member, group ids being random) and the stored assessments.
    std::string stored_rows() {
        return db.text(
                   "SELECT ifnull(group_concat(row, char(10)), '') FROM (SELECT hex(a.asset_id) "
                   "|| ' ' || a.is_primary || ' ' || (SELECT hex(min(b.asset_id)) FROM "
                   "duplicate_group_assets b WHERE b.duplicate_group_id = "
                   "a.duplicate_group_id) AS row FROM duplicate_group_assets a ORDER BY "
                   "a.asset_id)") +
               "\n" +
               db.text(
                   "SELECT ifnull(group_concat(row, char(10)), '') FROM (SELECT hex(asset_id_a) "
                   "|| ' ' || hex(asset_id_b) || ' ' || quote(filtered_at_level) || ' ' || "
                   "quote(filtered_reason) || ' ' || quote(msms_similarity) || ' ' || "
                   "quote(seg_iou_avg) || ' ' || quote(seg_iou_directional_diff) || ' ' || "
                   "quote(seg_centroid_dist_ratio) || ' ' || quote(sharpness_lapm_diff) || ' ' "
                   "|| quote(sharpness_teng_diff) AS row FROM duplicate_assessments ORDER BY "
                   "asset_id_a, asset_id_b)");
    }

    void check_groups() {
        const auto groups =
            db.integer("SELECT count(DISTINCT duplicate_group_id) FROM duplicate_group_assets");
        if (groups != kPhotos / kBurst) {
            throw std::runtime_error(fmt::format("{} groups instead of one per burst", groups));
        }
    }
};

// The one shoot of the run, so that every variant is compared with the rows of the first.
Shoot& the_shoot() {
    static Shoot shoot;
    return shoot;
}

// The first round of the run (arg 0 comes first) sets the rows; every other must match.
void check_rows(Shoot& shoot) {
    const std::string rows = shoot.stored_rows();
    if (shoot.first_rows.empty()) {
        shoot.first_rows = rows;
        if (const char* file = std::getenv("TAVO_BENCH_ROWS"); file != nullptr) {
            std::ofstream(file, std::ios::binary) << rows;
        }
    } else if (rows != shoot.first_rows) {
        throw std::runtime_error("the stored groups or assessments differ from the first round");
    }
}

void report(benchmark::State& state, const CascadeTimings& timings) {
    state.SetLabel(format_cascade_timings(timings));
    state.SetItemsProcessed(state.iterations() * kPhotos);
}

void BM_DuplicateStageOfAShootWithModels(benchmark::State& state) {
    Shoot& shoot = the_shoot();
    tavo::base::BlockingPool pool("bench-scan-blocking", kPoolThreads);
    tavo::base::BlockingPool* workers = state.range(0) == 0 ? nullptr : &pool;
    const bool side_by_side = state.range(0) == 2;
    CascadeTimings last;
    for (auto _ : state) {
        state.PauseTiming();
        shoot.forget_everything();
        state.ResumeTiming();
        last = shoot.detect(workers, side_by_side);
    }
    shoot.check_groups();
    check_rows(shoot);
    report(state, last);
}
BENCHMARK(BM_DuplicateStageOfAShootWithModels)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_RepeatDuplicateStageFromTheCache(benchmark::State& state) {
    Shoot& shoot = the_shoot();
    tavo::base::BlockingPool pool("bench-scan-blocking", kPoolThreads);
    shoot.forget_everything();
    shoot.detect(&pool);
    CascadeTimings last;
    for (auto _ : state) last = shoot.detect(&pool);
    shoot.check_groups();
    check_rows(shoot);
    report(state, last);
}
BENCHMARK(BM_RepeatDuplicateStageFromTheCache)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace duplicate_stage_bench
