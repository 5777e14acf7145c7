// The face-assessment pass's own work around the models, for a photo of 20 faces: the
// learn-to-rank records with the stored scene-ranking record, the context labels, and the
// whole fan-out and in-order collection of the face tasks (crops from a 2048 x 1536
// preview) with models that answer at once.

#include <benchmark/benchmark.h>

#include <utility>  // before Asio

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/scan/asset/face_assessment.hpp"
#include "engine/scan/asset/learn_to_rank.hpp"
#include "image/util.hpp"

namespace face_assessment_bench {
namespace {

using namespace tavo::engine::scan::asset;
using tavo::query::faces::FaceAssessmentSet;
namespace data = tavo::data;
namespace base = tavo::base;

// The size of both fixtures and the multiplier in every items-processed count, so throughput reads
// as faces per second whatever the number of faces.
constexpr int kFaces = 20;

// Builds faces side by side in one row, each box 0.05 wide and starting 0.04 after the last, so
// neighbours overlap by 0.01. The last one (i = 19) spans 0.76 to 0.81, which keeps every box
// inside the image. On a 2048 x 1536 preview a box covers about 102 x 154 pixels.
std::vector<DetectedFace> faces() {
    std::vector<DetectedFace> out;
    for (int i = 0; i < kFaces; ++i) {
        DetectedFace f;
        f.face.id = base::Uuid::new_v4();
        f.face.xmin = 0.04f * static_cast<float>(i);
        f.face.xmax = f.face.xmin + 0.05f;
        f.face.ymin = 0.3f;
        f.face.ymax = 0.4f;
        // Copies the id set above, so the id has to be assigned first for the subject record to
        // point at its own face.
        f.main_subject = {f.face.id, 0.5f, 0.2f, 0.1f, 0.5f, 0.3f, 0.2f};
        out.push_back(f);
    }
    return out;
}

// Gives one assessment set per face, matched to faces() by index alone: the face ids inside are
// left empty. The fixed seed repeats the same probabilities on every run, though the ids from
// new_v4 differ. The values are independent draws and do not sum to 1 as real class probabilities
// might.
std::vector<FaceAssessmentSet> assessments() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> p(0.0f, 1.0f);
    std::vector<FaceAssessmentSet> out(kFaces);
    for (auto& a : out) {
        a.eye.closed_eye = p(rng);
        a.eye.mid_blink = p(rng);
        a.eye.open_eye = p(rng);
        a.mouth.open_smile = p(rng);
        a.focus.good = p(rng);
        // Braced initialisers are evaluated left to right, so the draws keep their order and the
        // angles repeat: the first lies between -20 and 0, the second between 0 and 40.
        a.head_direction = data::HeadDirection{base::Uuid::new_v4(), {}, -20 * p(rng), 40 * p(rng)};
        a.main_subject = data::MainSubjectAssessment{{}, 0.5f, 0.2f, 0.1f, p(rng), p(rng), p(rng)};
    }
    return out;
}

// The fixtures are made before the loop and stay out of the timing. Each iteration builds the
// records of all faces, growth of the vector included, then the scene record and its encoding.
void BM_LearnToRankRecords(benchmark::State& state) {
    const auto fs = faces();
    const auto as = assessments();
    for (auto _ : state) {
        std::vector<tavo::ml::scene_ranking::FaceFeatureRecord> records;
        for (int i = 0; i < kFaces; ++i) records.push_back(face_feature_record(fs[i], as[i]));
        benchmark::DoNotOptimize(records);
        benchmark::DoNotOptimize(
            tavo::query::learn2rank::encode(scene_ranking_record(1.0f, fs, as)));
    }
    state.SetItemsProcessed(state.iterations() * kFaces);
}
BENCHMARK(BM_LearnToRankRecords);

void BM_LabelFaces(benchmark::State& state) {
    const auto fs = faces();
    const auto as = assessments();
    for (auto _ : state) {
        // Copied afresh in each iteration because label_faces takes the rows as a mutable vector;
        // reusing them would hand it rows from the call before. The copying is therefore part of
        // the measured time.
        std::vector<data::Face> rows;
        for (const auto& f : fs) rows.push_back(f.face);
        label_faces(rows, as);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kFaces);
}
BENCHMARK(BM_LabelFaces);

// Answers without reading the image, so inference adds almost nothing to the time measured. It has
// no members to change, so one instance can serve concurrent calls.
class InstantModels final : public FaceModels {
  public:
    base::Result<data::EyeAssessment> eyes(const data::Face& f,
                                           const tavo::image::Rgb8Image&) const override {
        return data::EyeAssessment{base::Uuid::new_v4(), f.id};
    }
    base::Result<data::FocusAssessment> focus(const data::Face& f,
                                              const tavo::image::Rgb8Image&) const override {
        // Only the face id is filled in; the score and classes keep their defaults.
        data::FocusAssessment out;
        out.face_id = f.id;
        return out;
    }
    base::Result<data::MouthAssessment> mouth(const data::Face& f,
                                              const tavo::image::Rgb8Image&) const override {
        return data::MouthAssessment{base::Uuid::new_v4(), f.id};
    }
    base::Result<data::HeadDirection> head_direction(const data::Face& f,
                                                     const tavo::image::Rgb8Image&) const override {
        return data::HeadDirection{base::Uuid::new_v4(), f.id, 0, 0};
    }
    base::Result<tavo::ml::face_embedding_v2::FaceEmbeddingV2> embedding(
        const data::Face&, const tavo::image::Rgb8Image&, int,
        const data::HeadDirection&) const override {
        // Agrees with embedding_present() below, which reports no model. The DINOv3 pairs follow
        // the same pattern: turning an availability answer to true also requires its method to
        // return a value instead of an error.
        return base::Error("no embedding model");
    }
    bool embedding_present() const override { return false; }
    bool dinov3_eye_available() const override { return false; }
    base::Result<data::EyeAssessment> dinov3_eyes(const data::Face&,
                                                  const tavo::image::Rgb8Image&) const override {
        return base::Error("unavailable");
    }
    bool dinov3_mouth_available() const override { return false; }
    base::Result<data::MouthAssessment> dinov3_mouth(const data::Face&,
                                                     const tavo::image::Rgb8Image&) const override {
        return base::Error("unavailable");
    }
};

// Prepares the preview, pool, models and faces once, then times assess_faces from start to finish
// in each iteration. Encoding the preview and creating the pool are left out of the timing.
void BM_AssessFacesAroundTheModels(benchmark::State& state) {
    std::mt19937 rng(5);
    tavo::image::Rgb8Image photo{2048, 1536, std::vector<std::uint8_t>(2048 * 1536 * 3)};
    // Seeded noise, one draw per byte with the low 8 bits kept, about 9.4 million bytes in all.
    for (auto& v : photo.pixels) v = static_cast<std::uint8_t>(rng());
    auto jpeg = tavo::image::encode_jpeg(std::move(photo), 90);
    if (!jpeg.ok()) {
        state.SkipWithError("cannot encode the preview");
        return;
    }
    // Held through a shared pointer to const bytes, so every iteration reads the same buffer.
    const PreviewJpeg preview = std::make_shared<const std::vector<std::uint8_t>>(*jpeg);
    FaceAssessmentEnvironment env{std::make_shared<base::BlockingPool>("bench", 8),
                                  std::make_shared<InstantModels>(),
                                  std::make_shared<tavo::feature_flags::FlagSet>(), FacePlatform{}};
    data::Asset asset;
    asset.id = base::Uuid::new_v4();
    const auto fs = faces();
    for (auto _ : state) {
        // A new context for each iteration, since one whose run() has returned for lack of work is
        // stopped and would need a restart before running again.
        boost::asio::io_context io;
        // The detached completion discards the coroutine's outcome, so this flag carries it out.
        // It stays false if the coroutine ends by an exception, and it outlives the coroutine that
        // refers to it because io.run() returns only after that has finished.
        bool ok = false;
        auto body = [&]() -> boost::asio::awaitable<void> {
            auto done = co_await assess_faces(env, asset, fs, preview);
            ok = done.ok();
        };
        boost::asio::co_spawn(io, body, boost::asio::detached);
        io.run();
        if (!ok) state.SkipWithError("assessment failed");
    }
    state.SetItemsProcessed(state.iterations() * kFaces);
}
BENCHMARK(BM_AssessFacesAroundTheModels)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace face_assessment_bench
