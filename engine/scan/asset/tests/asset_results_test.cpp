/*
 * Checks how saliency hot points are picked and what the subject stage stores for one photo. The
 * first tests call the hot-point functions on small heatmaps. The others run the whole stage
 * through `StageFixture`, which pairs a test database with loaded face and scene models and with
 * fakes for tagging and embedding, while `fixed_layers` stands in for the vision steps with known
 * numbers. Results are read back in three places: the database rows, the in-memory asset that the
 * stage updates, and the counters in the fakes. Feature flags, capabilities and SQL triggers steer
 * which writes happen or fail.
 */
#include "engine/scan/asset/asset_results.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "capabilities/ai_model.hpp"
#include "engine/scan/asset/tests/pass_test_support.hpp"
#include "query/asset_outputs.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::asset {
namespace {

using query::objects::DetectedObject;
using testing::flat_jpeg;
using testing::load_slot;
using testing::photo;

// The values run row by row from the top left, so `values` needs `w * h` entries.
SaliencyHeatmap heat(std::uint32_t w, std::uint32_t h, std::vector<float> values) {
    return SaliencyHeatmap{std::move(values), w, h};
}

TEST(HotPoints, ObjectHotPoints) {
    // 4 x 2 cells.
    const SaliencyHeatmap map = heat(4, 2,
                                     {0.2f, 0.7f, 0.7f, 0.1f,  //
                                      0.0f, 0.3f, 0.7f, 0.9f});
    struct Case {
        const char* name;
        SaliencyHeatmap map;
        ObjectBound bound;
        std::optional<HotPoint> want;
    };
    // A hot point is the centre of the hottest cell, in fractions of the map. In the first case
    // the bound covers columns 0 to 2, where 0.7 occurs three times; the first in row order is
    // column 1 of row 0, giving (1.5 / 4, 0.5 / 2) = (0.375, 0.25). The bound at 0.9 begins in
    // column 3 (0.9 * 4 = 3.6) of row 1 (0.9 * 2 = 1.8), and its part beyond the map is cut off. A
    // bound that spans no cell, or a maximum of zero, yields no point.
    const std::vector<Case> cases = {
        {"the first maximum wins", map, {0.0f, 0.0f, 0.75f, 1.0f}, HotPoint{0.375f, 0.25f, 0.7f}},
        {"the whole map", map, {0.0f, 0.0f, 1.0f, 1.0f}, HotPoint{0.875f, 0.75f, 0.9f}},
        {"zero width on a cell edge", map, {0.5f, 0.0f, 0.0f, 1.0f}, std::nullopt},
        {"a bound past the edge", map, {0.9f, 0.9f, 0.5f, 0.5f}, HotPoint{0.875f, 0.75f, 0.9f}},
        {"all zero", heat(2, 1, {0.0f, 0.0f}), {0.0f, 0.0f, 1.0f, 1.0f}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(object_hot_point(c.map, c.bound), c.want) << c.name;
}

// Without objects the asset takes the map's own peak: 0.8 sits in the second of two columns, so x
// is 1.5 / 2 = 0.75. With neither a map nor objects there is nothing to take.
TEST(HotPoints, TheAssetTakesTheHottestObjectTheLaterWinningATie) {
    const auto map = heat(2, 1, {0.4f, 0.8f});
    auto row = [](float x, float heat_value) {
        DetectedObject o;
        o.hot_point_x = x;
        o.hot_point_y = 0.5f;
        o.hot_point_heat = heat_value;
        return o;
    };
    EXPECT_EQ(asset_hot_point(std::nullopt, {}), std::nullopt);
    EXPECT_EQ(asset_hot_point(map, {}), (HotPoint{0.75f, 0.5f, 0.8f}));
    // Objects replace the peak even when cooler; of equal ones the later wins.
    const std::vector<DetectedObject> tie = {row(0.1f, 0.3f), row(0.2f, 0.3f), DetectedObject{}};
    // The map's peak of 0.8 loses to objects at 0.3, and the last object, which has no hot point,
    // is passed over instead of clearing the result.
    EXPECT_EQ(asset_hot_point(map, tie), (HotPoint{0.2f, 0.5f, 0.3f}));
    EXPECT_EQ(asset_hot_point(heat(1, 1, {0.0f}), {}), std::nullopt);
    // Without a heatmap the object still gets its row; only the hot-point fields stay empty. The
    // bound's x plus width becomes `xmax`.
    const auto rows = object_rows(photo(1).id, std::vector{ObjectBound{0, 0, 1, 1}}, std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].hot_point_x || rows[0].hot_point_heat);
    EXPECT_FLOAT_EQ(rows[0].xmax, 1.0f);
}

// A saliency layer with a fixed 2 x 2 heatmap and a foreground layer whose one instance
// is the bottom-right sixteenth (no face centre lies in it).
VisionLayers fixed_layers() {
    // The numbers below are what the stage tests expect to read back: the hottest cell, 0.6, is
    // the bottom-right one, with its centre at (0.75, 0.75), and the instance lies inside that
    // cell.
    VisionLayers l;
    l.saliency =
        [](const ml::foreground::VisionInput&) -> base::Result<std::optional<SaliencyBuffer>> {
        SaliencyBuffer b;
        b.width = 2;
        b.height = 2;
        // Two 4-byte floats per row with no padding, hence 16 bytes for both rows.
        b.bytes_per_row = 8;
        const float v[4] = {0.1f, 0.2f, 0.3f, 0.6f};
        b.bytes.resize(16);
        std::memcpy(b.bytes.data(), v, 16);
        return std::optional<SaliencyBuffer>(std::move(b));
    };
    l.foreground = [](const ml::foreground::VisionInput& input)
        -> base::Result<std::optional<ml::foreground::InstanceMask>> {
        // The mask has the size of the input, so the instance covers the same fraction of the
        // photo at whatever scale the pass hands over.
        ml::foreground::InstanceMask m{input.width, input.height, {}};
        // Label 0 is background; the loop below gives label 1 to the last quarter of the columns
        // in the last quarter of the rows.
        m.labels.resize(std::size_t{m.width} * m.height, 0);
        for (std::uint32_t y = m.height * 3 / 4; y < m.height; ++y)
            for (std::uint32_t x = m.width * 3 / 4; x < m.width; ++x) m.labels[y * m.width + x] = 1;
        return std::optional<ml::foreground::InstanceMask>(std::move(m));
    };
    return l;
}

// Owns what the stage borrows. `env()` captures `this` and `models()` hands out raw pointers to
// the two model slots, so the fixture must outlive whatever they return.
struct StageFixture {
    query::testing::TestDb db;
    std::unique_ptr<ml::OnnxModelSlot> landscape = load_slot("face_landscape");
    std::unique_ptr<ml::OnnxModelSlot> scene = load_slot("scene_mean");
    std::shared_ptr<capabilities::Capabilities> caps = std::make_shared<capabilities::Capabilities>(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
    int tag_calls = 0;
    // A test may replace this with an error to make the tagger fail. The fake reads it when
    // called, not when `env()` builds the environment.
    base::Result<ml::semantic::SemanticTagResult> tags =
        ml::semantic::SemanticTagResult{"pair", {0.1, 0.6, 0.1, 0.1, 0.1}, "first_dance"};
    std::vector<std::uint8_t> jpeg = stripes_jpeg();

    StageFixture() {
        db.project(1);
        db.asset(1, 1);
    }

    static std::vector<std::uint8_t> stripes_jpeg() {
        std::vector<std::uint8_t> px(64 * 48 * 3);
        // `i % 64` is the column, so the picture is vertical bars four pixels wide: columns 0 to 3
        // are 30, columns 4 to 7 are 220. Edges running in a single direction are what lets the
        // first stage test expect a gradient coherence above 0.9.
        for (std::size_t i = 0; i < 64 * 48; ++i)
            px[i * 3] = px[i * 3 + 1] = px[i * 3 + 2] = (i % 64) / 4 % 2 ? 220 : 30;
        return jaypeg::testing::libjpeg_encode(px, 64, 48, 3);
    }

    // The tagger counts its calls before returning, so a failing call is counted too. The
    // capabilities are shared with the fixture, not copied.
    SubjectStageEnvironment env(feature_flags::FlagSet flags = {}) {
        auto tagger = [this](std::span<const std::uint8_t>, std::uint32_t) {
            ++tag_calls;
            return tags;
        };
        return SubjectStageEnvironment{db.pool(), std::move(flags), caps, true, tagger, nullptr};
    }
    SubjectSceneModels models() {
        SubjectSceneModels m;
        // One model serves both face sessions.
        m.faces = FaceSessions{landscape.get(), landscape.get()};
        m.scene_identity = scene.get();
        m.semantic_embedding = [](std::span<const std::uint8_t>, std::uint32_t) {
            return base::Result<std::vector<float>>(std::vector<float>{0.25f, 0.5f});
        };
        return m;
    }
    std::int64_t count(const std::string& table) {
        return db.integer("SELECT count(*) FROM " + table +
                          " WHERE asset_id = " + query::testing::lit(1));
    }
    std::int64_t asset_int(const std::string& expr) {
        return db.integer("SELECT " + expr + " FROM assets WHERE id = " + query::testing::lit(1));
    }
};

feature_flags::FlagSet foreground_flags() {
    feature_flags::FlagSet flags;
    flags.insert(feature_flags::FeatureFlag(feature_flags::AppleVisionForegroundConfig{}));
    return flags;
}

// The same `asset` object goes through both runs: the second starts from the values the first
// wrote into it.
TEST(SubjectSceneStage, StoresEverythingInOneGoAndARescanReplacesIt) {
    StageFixture f;
    auto asset = photo(1);
    auto faces = perform_ml_find_subjects_and_scene(f.env(foreground_flags()), f.models(),
                                                    fixed_layers(), asset, f.jpeg, true);
    ASSERT_TRUE(faces.ok()) << faces.error().chain();
    ASSERT_EQ(faces->size(), 2u);
    EXPECT_EQ(f.count("faces"), 2);
    // The instance holds no face centre: one object, its hot point the hottest cell.
    EXPECT_EQ(f.count("objects"), 1);
    // The casts truncate, which keeps the comparison in whole numbers: a heat of 0.6 reads as 6
    // and an x of 0.75 as 75.
    EXPECT_EQ(f.db.integer("SELECT CAST(hot_point_heat * 10 AS INTEGER) FROM objects"), 6);
    EXPECT_EQ(f.asset_int("CAST(hot_point_x * 100 AS INTEGER)"), 75);
    EXPECT_EQ(f.asset_int("sobel_score IS NOT NULL AND gradient_coherence > 0.9"), 1);
    // 12 bytes are three 4-byte floats.
    EXPECT_EQ(f.db.integer("SELECT length(identity) FROM scene_assessments"), 12);
    EXPECT_EQ(f.db.integer("SELECT count(*) FROM embeddings.asset_semantic_embeddings"), 1);
    EXPECT_FLOAT_EQ(*asset.hot_point_x, 0.75f);
    ASSERT_TRUE(asset.sobel_score);
    const float sobel = *asset.sobel_score;
    // Remembers the id of the top-scoring face. The photo does not change, so a different id after
    // the rescan shows that the rows were replaced and not merely left in place.
    const auto first_face = f.db.text("SELECT hex(id) FROM faces ORDER BY objness DESC LIMIT 1");

    // A rescan without the foreground flag, outside the sample: new faces, no objects, no
    // hot point, the sharpness kept, the embedding left as it was.
    f.db.exec("UPDATE embeddings.asset_semantic_embeddings SET data = x'0100000000000000'");
    // The layers are passed again, but without the flag no heatmap is made. That clears the hot
    // point, whereas the sharpness, which needs the heatmap to be measured, keeps its earlier
    // value.
    auto again = perform_ml_find_subjects_and_scene(f.env(), f.models(), fixed_layers(), asset,
                                                    f.jpeg, false);
    ASSERT_TRUE(again.ok()) << again.error().chain();
    EXPECT_EQ(f.count("faces"), 2);
    EXPECT_NE(f.db.text("SELECT hex(id) FROM faces ORDER BY objness DESC LIMIT 1"), first_face);
    EXPECT_EQ(f.count("objects"), 0);
    EXPECT_EQ(f.asset_int("hot_point_x IS NULL AND hot_point_heat IS NULL"), 1);
    EXPECT_EQ(f.asset_int("sobel_score IS NOT NULL"), 1);
    EXPECT_EQ(f.db.integer("SELECT count(*) FROM scene_assessments"), 1);
    // The bytes planted before the rescan are still there, so a photo outside the sample has its
    // stored embedding neither rewritten nor deleted.
    EXPECT_EQ(f.db.text("SELECT hex(data) FROM embeddings.asset_semantic_embeddings"),
              "0100000000000000");
    EXPECT_FALSE(asset.hot_point_x);
    EXPECT_EQ(asset.sobel_score, sobel);
}

// A null scene model is not an error: the stage succeeds and stores the faces, leaving out just
// the identity.
TEST(SubjectSceneStage, WithoutTheSceneModelNoIdentityRowIsWritten) {
    StageFixture f;
    auto asset = photo(1);
    SubjectSceneModels models = f.models();
    models.scene_identity = nullptr;
    auto faces =
        perform_ml_find_subjects_and_scene(f.env(), models, fixed_layers(), asset, f.jpeg, false);
    ASSERT_TRUE(faces.ok()) << faces.error().chain();
    EXPECT_EQ(f.count("faces"), 2);
    EXPECT_EQ(f.db.integer("SELECT count(*) FROM scene_assessments"), 0);
}

TEST(SubjectSceneStage, AFailedWriteRollsTheWholeStageBack) {
    struct Case {
        const char* name;
        const char* trigger;
        const char* message;
    };
    // Each trigger aborts one insert, so the stage fails at a chosen write. The second one targets
    // a table in the attached `embeddings` schema, which shows that a failure there also undoes
    // the rows of the main database.
    const std::vector<Case> cases = {
        {"scene identity",
         "CREATE TRIGGER fail_identity BEFORE INSERT ON scene_assessments BEGIN "
         "SELECT RAISE(ABORT, 'disk full'); END",
         "Failed to save scene identity for asset "},
        {"embedding",
         "CREATE TRIGGER embeddings.fail_embedding BEFORE INSERT ON asset_semantic_embeddings "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
         "Failed to save semantic embedding for asset "},
    };
    for (const Case& c : cases) {
        StageFixture f;
        // A known score set beforehand tells a rollback from an overwrite: the run measures
        // sharpness anew, and 0.5 must still be there afterwards.
        f.db.exec("UPDATE assets SET sobel_score = 0.5 WHERE id = " + query::testing::lit(1));
        f.db.exec(c.trigger);
        auto asset = photo(1);
        // The foreground flag and sample membership are both needed here, since without them there
        // would be no objects to roll back and no embedding insert to fail.
        auto faces = perform_ml_find_subjects_and_scene(f.env(foreground_flags()), f.models(),
                                                        fixed_layers(), asset, f.jpeg, true);
        ASSERT_FALSE(faces.ok()) << c.name;
        EXPECT_EQ(faces.error().message(), c.message + meta::asset_display(asset)) << c.name;
        EXPECT_EQ(f.count("faces") + f.count("objects") + f.count("scene_assessments"), 0)
            << c.name;
        EXPECT_EQ(f.asset_int("hot_point_x IS NULL AND sobel_score = 0.5"), 1) << c.name;
        // The in-memory asset must not run ahead of the database: after a failed stage it holds
        // none of the new values.
        EXPECT_FALSE(asset.hot_point_x || asset.sobel_score) << c.name;
    }
}

// Three conditions must hold together before the tagger is called. Each of the middle cases drops
// one of them and expects no call and no row. In the last case the call is made and fails, which
// costs the photo its tags and logs a warning but leaves the stage successful.
TEST(SubjectSceneStage, SemanticTagsNeedTheFlagTheCapabilityAndTheSystemFloor) {
    feature_flags::FlagSet scenes;
    scenes.insert(feature_flags::FeatureFlag(feature_flags::ScenePlusPlus26Config{}));
    struct Case {
        const char* name;
        bool flag, capability, floor, fails;
        std::int64_t rows;
    };
    for (const Case c :
         {Case{"all met", true, true, true, false, 1}, Case{"no flag", false, true, true, false, 0},
          Case{"no capability", true, false, true, false, 0},
          Case{"below the floor", true, true, false, false, 0},
          Case{"the tagger fails", true, true, true, true, 0}}) {
        StageFixture f;
        if (c.capability) {
            f.caps->update({std::string(capabilities::ai_model::kSceneSemanticTagging)});
        }
        if (c.fails) f.tags = base::Error("semantic-tagging model unavailable");
        auto env = f.env(c.flag ? scenes : feature_flags::FlagSet{});
        env.os_floor_met = c.floor;
        auto asset = photo(1);
        // Has to be in place before the stage runs, or the warning would be missed.
        base::log::ScopedCapture capture;
        auto faces = perform_ml_find_subjects_and_scene(env, f.models(), {}, asset, f.jpeg, false);
        ASSERT_TRUE(faces.ok()) << c.name << ": " << faces.error().chain();
        EXPECT_EQ(f.count("asset_semantic_tags"), c.rows) << c.name;
        EXPECT_EQ(f.tag_calls, c.flag && c.capability && c.floor ? 1 : 0) << c.name;
        EXPECT_EQ(capture->contains(base::log::Level::Warn, "Failed to compute semantic tags"),
                  c.fails)
            << c.name;
        if (c.rows == 1) {
            // The five probabilities are stored as 8-byte doubles, hence 40 bytes.
            EXPECT_EQ(f.db.text("SELECT category || '/' || sub_event || '/' || model_version || "
                                "'/' || length(category_probs) FROM asset_semantic_tags"),
                      "pair/first_dance/1/40");
        }
    }
}

// When the pass has already decoded the photo at the tagging scale, the tagger that takes pixels
// is used and the one that takes the JPEG is not, which saves a second decode.
TEST(SubjectSceneStage, SemanticTagsTakeThePassesDecodeWhenItHasTheirScale) {
    feature_flags::FlagSet scenes;
    scenes.insert(feature_flags::FeatureFlag(feature_flags::ScenePlusPlus26Config{}));
    StageFixture f;
    f.caps->update({std::string(capabilities::ai_model::kSceneSemanticTagging)});
    auto env = f.env(scenes);
    int upright_calls = 0;
    env.semantic_tags_upright = [&](const image::Rgb8Image& upright) {
        ++upright_calls;
        EXPECT_EQ(upright.width, 64u);  // the 64 x 48 preview, decoded whole once
        return f.tags;
    };
    auto asset = photo(1);
    SharedPassDecode decode;
    auto faces =
        perform_ml_find_subjects_and_scene(env, f.models(), {}, asset, f.jpeg, false, &decode);
    ASSERT_TRUE(faces.ok()) << faces.error().chain();
    EXPECT_EQ(upright_calls, 1);
    EXPECT_EQ(f.tag_calls, 0);
    EXPECT_EQ(f.count("asset_semantic_tags"), 1);
    // The decode is handed on to the caller.
    ASSERT_TRUE(decode);
    // Checked before the next line dereferences it, as there may be no image for a given target.
    ASSERT_TRUE(decode->at_target(ml::semantic::kTaggingSide));
    EXPECT_EQ(decode->at_target(ml::semantic::kTaggingSide)->height, 48u);

    // A caller that takes its own pixels from the decode is offered it once, with the tags
    // made from it already; they are stored after the commit all the same.
    StageFixture g;
    g.caps->update({std::string(capabilities::ai_model::kSceneSemanticTagging)});
    auto again_env = g.env(scenes);
    // The copied callback below still refers to this same counter and to `f`, so the count is
    // reset and `f` has to stay alive during the second run.
    upright_calls = 0;
    again_env.semantic_tags_upright = env.semantic_tags_upright;
    int offered = 0;
    // Runs in the middle of the stage and pins down the order: the tags are already computed (one
    // call) but not yet stored (no rows). Returning true says the caller needs the pixels no
    // longer; the tags must still reach the database, as the last check confirms.
    const std::function<bool(const PassDecode&)> take = [&](const PassDecode& pixels) {
        ++offered;
        EXPECT_EQ(upright_calls, 1);
        EXPECT_EQ(g.count("asset_semantic_tags"), 0);
        EXPECT_TRUE(pixels.at_target(ml::semantic::kTaggingSide));
        return true;
    };
    auto asset_again = photo(1);
    SharedPassDecode kept;
    auto found = perform_ml_find_subjects_and_scene(again_env, g.models(), {}, asset_again, g.jpeg,
                                                    false, &kept, false, {}, take);
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(upright_calls, 1);
    EXPECT_EQ(g.count("asset_semantic_tags"), 1);
}

}  // namespace
}  // namespace tavo::engine::scan::asset
