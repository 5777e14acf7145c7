// The passes of this build, wired to an inference engine built from generated models under
// the engine's model names: the subject-and-scene pass finds the faces, the face-assessment
// pass assesses the one that is not background with the engine's own per-face models.

#include "engine/scan/asset/ml_passes.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "capabilities/capabilities.hpp"
#include "engine/scan/asset/learn_to_rank.hpp"
#include "engine/scan/asset/subject_scene_pass.hpp"
#include "engine/scan/asset/tests/pass_test_support.hpp"
#include "engine/scan/asset/tests/preview_test_support.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/model_unavailable.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "ml/face_assessments.hpp"
#include "ml/inference_engine.hpp"
#include "ml/model_files.hpp"
#include "query/faces.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::scan::asset {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using query::testing::TestDb;
using query::testing::uid;

using testing::run_sync;

// Model roots holding the generated models as the engine's eager models.
class EngineModels {
  public:
    // `with_faces` false leaves the two face-finding models out, as a build without their
    // files has them.
    explicit EngineModels(bool with_faces = true)
        : root_(fs::temp_directory_path() / ("pass-models-" + base::Uuid::new_v4().to_simple())) {
        fs::create_directories(root_ / "user-data");
        fs::create_directories(root_ / "binary");
        const std::pair<const char*, const char*> models[] = {
            {"scene_id_msms", "scene_mean"}, {"eyes", "face_eyes"},
            {"focus", "face_focus"},         {"mouth", "face_mouth"},
            {"head_direction", "face_head"},
        };
        for (const auto& [name, stem] : models) add(name, stem);
        if (with_faces) deliver_faces();
    }
    // The face-finding models' files arrive.
    void deliver_faces() {
        add("faces_landscape_tiny", "face_landscape");
        add("faces_portrait_tiny", "face_portrait");
    }
    void add(const char* name, const char* stem) {
        add_file(name, std::string(TAVO_PASS_MODELS_DIR) + "/" + stem + ".onnx");
    }
    void add_file(const char* name, const std::string& file) {
        {
            const ml::AiModel* model = ml::ai_model(name);
            if (model == nullptr) throw std::invalid_argument(name);
            const fs::path dir = model->delivery == ml::ModelDelivery::Downloaded
                                     ? root_ / "user-data"
                                     : root_ / "binary";
            // Model files are stored obfuscated.
            xor_stream::testing::write_obfuscated(dir / ml::model_file_name(*model),
                                                  xor_stream::testing::read_file(file));
        }
    }
    ~EngineModels() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    [[nodiscard]] ml::ModelDirs dirs() const {
        return ml::ModelDirs{std::nullopt, root_ / "user-data", root_ / "binary", std::nullopt};
    }

  private:
    fs::path root_;
};

// The inference engine of a Linux build over the generated models.
auto linux_engine(const EngineModels& roots) {
    capabilities::Capabilities caps(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
    return ml::InferenceEngine::create(caps, roots.dirs());
}

TEST(BuildMlPasses, BothPassesRunOnTheEnginesModels) {
    EngineModels roots;
    auto engine = linux_engine(roots);
    ASSERT_TRUE(engine.ok()) << engine.error().chain();

    TestDb db;
    db.project(1);
    db.asset(7, 1, "/shoot/IMG_7");
    auto context = scan::testing::make_context(db.pool());
    auto passes = build_ml_passes(std::make_shared<base::BlockingPool>("pass-tests", 8));
    data::Asset asset = testing::photo(7);
    const PreviewJpeg preview =
        std::make_shared<const std::vector<std::uint8_t>>(testing::flat_jpeg(320, 240, 100));

    auto found = run_sync(passes->find_subjects_and_scene(context, *engine, asset, preview, false));
    ASSERT_TRUE(found.ok()) << found.error().chain();
    // The generated face model gives a main subject and a face that is not important.
    ASSERT_EQ(found->size(), 2u);
    EXPECT_FALSE((*found)[0].face.background);
    EXPECT_TRUE((*found)[1].face.background);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM scene_assessments"), 1);

    const std::vector<DetectedFace> faces = *found;
    auto assessed =
        run_sync(passes->assess_faces_and_main_subject(context, *engine, asset, preview, faces));
    ASSERT_TRUE(assessed.ok()) << assessed.error().chain();

    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM faces"), 2);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM main_subject_assessments"), 1);
    const data::Face& face = faces[0].face;
    const std::vector<base::Uuid> ids = {face.id};
    // The constant models answer the same for any crop: the stored rows are theirs.
    const image::Rgb8Image crop = testing::flat_rgb(24, 24, 100, 100, 100);
    auto eyes = query::faces::eye_assessments(*db.conn(), ids);
    ASSERT_TRUE(eyes.ok()) << eyes.error().chain();
    auto expected_eyes = ml::eye::assess_eyes(**engine, face, crop);
    ASSERT_TRUE(expected_eyes.ok());
    expected_eyes->id = (*eyes)[0].id;
    EXPECT_EQ((*eyes)[0], *expected_eyes);
    auto mouths = query::faces::mouth_assessments(*db.conn(), ids);
    ASSERT_TRUE(mouths.ok());
    auto expected_mouth = ml::mouth::assess_mouth(**engine, face, crop);
    ASSERT_TRUE(expected_mouth.ok());
    expected_mouth->id = (*mouths)[0].id;
    EXPECT_EQ((*mouths)[0], *expected_mouth);
    auto heads = query::faces::head_directions(*db.conn(), ids);
    ASSERT_TRUE(heads.ok());
    ASSERT_TRUE((*heads)[0]);
    EXPECT_FLOAT_EQ((*heads)[0]->pitch, -0.1f * 180.0f);
    EXPECT_FLOAT_EQ((*heads)[0]->yaw, 0.05f * 180.0f);
    auto focus = query::faces::focus_assessments(*db.conn(), ids);
    ASSERT_TRUE(focus.ok());
    EXPECT_GT((*focus)[0].perfect, (*focus)[0].terrible);
}

// The subject pass hands on only what the face pass reads of its one decode: with
// learn-to-rank on, the pixels at its scale (a 1620 x 1080 preview is decoded whole, the
// ranking step reads it at 1/2), never the full-size decode for two faces; without it,
// nothing.
TEST(BuildMlPasses, TheDecodeIsKeptOnlyForWhatTheFacePassReads) {
    EngineModels roots;
    auto engine = linux_engine(roots);
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    TestDb db;
    db.project(1);
    db.asset(7, 1, "/shoot/IMG_7");
    auto passes = build_ml_passes(std::make_shared<base::BlockingPool>("pass-tests", 8));
    const PreviewJpeg preview =
        std::make_shared<const std::vector<std::uint8_t>>(testing::flat_jpeg(1620, 1080, 100));
    for (const bool ranking : {true, false}) {
        SCOPED_TRACE(ranking);
        auto context = scan::testing::make_context(db.pool());
        if (ranking) {
            context->flags.replace(
                {feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::Learn2Rank)});
        }
        data::Asset asset = testing::photo(7);
        SharedPassDecode decode;
        auto found = run_sync(
            passes->find_subjects_and_scene(context, *engine, asset, preview, false, &decode));
        ASSERT_TRUE(found.ok()) << found.error().chain();
        if (!ranking) {
            EXPECT_FALSE(decode);
            continue;
        }
        ASSERT_TRUE(decode);
        const image::Rgb8Image* pixels = decode->at_target(kLearnToRankDecodeTarget);
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, 810u);
        EXPECT_FALSE(decode->stored_at(1));
        EXPECT_FALSE(decode->at_target(kDetectionDecodeTarget));
    }
}

// With the ranking model there, the face pass gets the photo already shrunk to its place on
// the model's canvas (a 1620 x 1080 preview read at 1/2 for the step: 810 x 540, on the
// canvas 512 x 341), not the pixels it was made from, and its ranking step stores the score.
TEST(BuildMlPasses, WithTheRankingModelTheFacePassGetsOnlyThePhotoOnItsCanvas) {
    EngineModels roots;
    roots.add_file("scene_ranking",
                   std::string(TAVO_PROGRAM_MODELS_DIR) + "/prog_convnext_sums.onnx");
    auto engine = linux_engine(roots);
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    ASSERT_TRUE((*engine)->convnext_fusion());
    TestDb db;
    db.project(1);
    db.asset(7, 1, "/shoot/IMG_7");
    auto passes = build_ml_passes(std::make_shared<base::BlockingPool>("pass-tests", 8));
    auto context = scan::testing::make_context(db.pool());
    context->flags.replace(
        {feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::Learn2Rank)});
    data::Asset asset = testing::photo(7);
    const PreviewJpeg preview =
        std::make_shared<const std::vector<std::uint8_t>>(testing::flat_jpeg(1620, 1080, 100));
    SharedPassDecode decode;
    PreviewJpeg kept;
    auto found = run_sync(
        passes->find_subjects_and_scene(context, *engine, asset, preview, false, &decode, &kept));
    ASSERT_TRUE(found.ok()) << found.error().chain();
    ASSERT_TRUE(decode);
    ASSERT_TRUE(decode->ranking_photo());
    EXPECT_EQ(decode->ranking_photo()->width, 512u);
    EXPECT_EQ(decode->ranking_photo()->height, 341u);
    EXPECT_FALSE(decode->at_target(kLearnToRankDecodeTarget));
    EXPECT_FALSE(decode->stored_at(1));
    auto assessed = run_sync(passes->assess_faces_and_main_subject(
        context, *engine, asset, std::move(kept), *found, std::move(decode)));
    ASSERT_TRUE(assessed.ok()) << assessed.error().chain();
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM asset_scene_ranking"), 1);
}

// A large photo's face to assess is cut from the subject pass's reduced decode as soon as it
// is found (a 5400 x 3300 preview is decoded at 1/2; the face, 0.2 of the height, is 330
// pixels there): with learn-to-rank on, whose pixels the decode keeps, the pass hands no
// preview back, the preview's bytes are gone once it ends, and its decode keeps none of its
// 1/2 pixels; the face pass, with no preview, stores every row. With learn-to-rank off the
// preview goes too: nothing reads it (were the flag on by the face pass, the photo's file
// would be read again for its ranking step). A small photo's face is cut from the preview at full
// size: the pass hands it back, and its face pass reads it.
TEST(BuildMlPasses, ThePreviewGoesOnceTheFacesAreCutFromTheDecode) {
    EngineModels roots;
    auto engine = linux_engine(roots);
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        bool cut;
    };
    for (const Case c : {Case{5400, 3300, true}, Case{1620, 1080, false}}) {
        for (const bool ranking : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.width << " wide, ranking " << ranking);
            TestDb db;
            db.project(1);
            db.asset(7, 1, "/shoot/IMG_7");
            auto context = scan::testing::make_context(db.pool());
            if (ranking) {
                context->flags.replace(
                    {feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::Learn2Rank)});
            }
            auto passes = build_ml_passes(std::make_shared<base::BlockingPool>("pass-tests", 8));
            data::Asset asset = testing::photo(7);
            PreviewJpeg preview = std::make_shared<const std::vector<std::uint8_t>>(
                testing::flat_jpeg(c.width, c.height, 100));
            const std::weak_ptr<const std::vector<std::uint8_t>> watched = preview;
            SharedPassDecode decode;
            PreviewJpeg kept;
            auto found = run_sync(passes->find_subjects_and_scene(
                context, *engine, asset, std::move(preview), false, &decode, &kept));
            ASSERT_TRUE(found.ok()) << found.error().chain();
            ASSERT_EQ(found->size(), 2u);
            ASSERT_FALSE((*found)[0].face.background);
            EXPECT_EQ((*found)[0].crop != nullptr, c.cut);
            EXPECT_EQ((*found)[1].crop, nullptr);
            EXPECT_EQ(kept == nullptr, c.cut);
            EXPECT_EQ(watched.expired(), c.cut);
            if (c.cut) {
                EXPECT_EQ((*found)[0].crop->height, 330u);
                EXPECT_EQ(decode != nullptr, ranking);
                if (decode != nullptr) {
                    EXPECT_FALSE(decode->stored_at(2));
                    EXPECT_TRUE(decode->at_target(kLearnToRankDecodeTarget));
                }
            }

            auto assessed = run_sync(passes->assess_faces_and_main_subject(
                context, *engine, asset, std::move(kept), *found, std::move(decode)));
            ASSERT_TRUE(assessed.ok()) << assessed.error().chain();
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM faces"), 2);
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM eye_assessments"), 1);
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM main_subject_assessments"), 1);
        }
    }
}

// A build without the face-finding model files finds no faces and stores nothing for the
// photo, rather than "no faces"; once the files are delivered, the next start-up's engine
// finds them on the same photo.
TEST(BuildMlPasses, WithoutTheFaceModelsNothingIsRecordedUntilTheyArrive) {
    EngineModels roots(false);
    capabilities::Capabilities caps(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
    TestDb db;
    db.project(1);
    db.asset(7, 1, "/shoot/IMG_7");
    auto context = scan::testing::make_context(db.pool());
    auto passes = build_ml_passes(std::make_shared<base::BlockingPool>("pass-tests", 8));
    data::Asset asset = testing::photo(7);
    const PreviewJpeg preview =
        std::make_shared<const std::vector<std::uint8_t>>(testing::flat_jpeg(320, 240, 100));

    auto without = ml::InferenceEngine::create(caps, roots.dirs());
    ASSERT_TRUE(without.ok()) << without.error().chain();
    auto found =
        run_sync(passes->find_subjects_and_scene(context, *without, asset, preview, false));
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(scan::is_model_unavailable(found.error())) << found.error().chain();
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM scene_assessments"), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM faces"), 0);

    roots.deliver_faces();
    auto with = ml::InferenceEngine::create(caps, roots.dirs());
    ASSERT_TRUE(with.ok()) << with.error().chain();
    found = run_sync(passes->find_subjects_and_scene(context, *with, asset, preview, false));
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_EQ(found->size(), 2u);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM scene_assessments"), 1);
}

}  // namespace
}  // namespace tavo::engine::scan::asset
