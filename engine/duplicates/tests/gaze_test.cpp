// The gaze stage: the model's input and the decoding of its bins, and the stage over a
// migrated database with generated models: which faces are inferred, what the cache gives
// and keeps, and what each failure leaves behind.

#include "engine/duplicates/gaze.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/duplicates/inference_cache.hpp"
#include "engine/duplicates/pose.hpp"
#include "engine/duplicates/shared_decodes.hpp"
#include "engine/duplicates/tests/stage_fixtures.hpp"
#include "image/resize.hpp"
#include "image/util.hpp"
#include "ml/model_io.hpp"
#include "query/asset_outputs.hpp"

namespace tavo::engine::duplicates {
namespace {

using base::log::Level;
using query::testing::uid;
using testing::face_box;
using ::testing::HasSubstr;
using testing::StagePhotos;

TEST(GazeBinsTest, TheExpectedBinGivesTheAngle) {
    struct Case {
        const char* name;
        std::vector<float> bins;
        float degrees;
    };
    std::vector<float> first(90, 0.0F);
    first[0] = 100.0F;
    std::vector<float> last(90, 0.0F);
    last[89] = 100.0F;
    const std::vector<Case> cases = {
        {"equal bins are uniform: 4 * 44.5 - 180", std::vector<float>(90, 3.0F), -2.0F},
        {"all on bin 0", first, -180.0F},
        {"all on bin 89", last, 176.0F},
        {"two bins halve", {0.0F, 0.0F}, 4.0F * 0.5F - 180.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> bins = c.bins;
        EXPECT_NEAR(gaze_bins_to_degrees(bins), c.degrees, 1e-4);
    }
}

// The planes are the floats of the resized bytes scaled to [0, 1], normalised with the
// image models' statistics and then laid out channel first, bit for bit: the cached gaze of
// a photo depends on them.
TEST(GazeInputTest, ThePlanesAreTheNormalisedInterleavedValuesLaidOutChannelFirst) {
    image::Rgb8Image crop{173, 91, std::vector<std::uint8_t>(std::size_t{173} * 91 * 3)};
    std::uint32_t state = 99;
    for (auto& byte : crop.pixels) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    auto resized = image::resize_triangle_rounded_passes(crop, kGazeInputSide, kGazeInputSide);
    ASSERT_TRUE(resized.ok());
    std::vector<float> hwc(resized->pixels.size());
    for (std::size_t i = 0; i < hwc.size(); ++i) {
        hwc[i] = static_cast<float>(resized->pixels[i]) / 255.0F;
    }
    ml::normalize_imagenet(std::span<float>(hwc));
    const auto expected = ml::to_channels_first(ml::StridedView<const float, 3>::contiguous(
        hwc.data(), {kGazeInputSide, kGazeInputSide, 3}));
    auto input = gaze_input(crop);
    ASSERT_TRUE(input.ok());
    ASSERT_EQ(input->size(), expected.size());
    EXPECT_EQ(std::memcmp(input->data(), expected.data(), expected.size() * sizeof(float)), 0);
}

TEST(GazeInputTest, AFlatCropBecomesThreeNormalisedPlanes) {
    const auto crop = testing::flat(37, 61, 255, 0, 51);
    auto input = gaze_input(crop);
    ASSERT_TRUE(input.ok()) << input.error().chain();
    const std::size_t plane = std::size_t{kGazeInputSide} * kGazeInputSide;
    ASSERT_EQ(input->size(), 3 * plane);
    const float expected[3] = {(1.0F - 0.485F) / 0.229F, (0.0F - 0.456F) / 0.224F,
                               (0.2F - 0.406F) / 0.225F};
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t i : {std::size_t{0}, plane / 2 + 17, plane - 1}) {
            EXPECT_NEAR((*input)[c * plane + i], expected[c], 1e-5) << "plane " << c;
        }
    }
    // A crop that cannot be resized is a preprocessing failure.
    auto empty = gaze_input(image::Rgb8Image{0, 0, {}});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "Failed to preprocess gaze input");
}

TEST(AssessGazeTest, ModelsThatCannotServeFailTheFace) {
    const auto crop = testing::flat(64, 64, 255, 0, 0);
    auto gaze = testing::stage_model("gaze");
    auto red = assess_gaze(*gaze, crop);
    ASSERT_TRUE(red.ok()) << red.error().chain();
    // The model centres its bins at 45 + 10 x the plane's mean: red's normalised mean is
    // 2.2489 (pitch bin 67.49), blue's -1.8044 (yaw bin 26.96).
    EXPECT_NEAR(red->pitch, 67.489F * 4 - 180, 0.05);
    EXPECT_NEAR(red->yaw, 26.956F * 4 - 180, 0.05);

    // The next face's input is made in the memory this one's was: every value of it is
    // its own (blue's pitch and yaw), and red's are again red's after it.
    auto blue = assess_gaze(*gaze, testing::flat(31, 47, 0, 0, 255));
    ASSERT_TRUE(blue.ok()) << blue.error().chain();
    EXPECT_NEAR(blue->pitch, (45 + 10 * (-0.485F / 0.229F)) * 4 - 180, 0.05);
    EXPECT_NEAR(blue->yaw, (45 + 10 * ((1.0F - 0.406F) / 0.225F)) * 4 - 180, 0.05);
    auto red_again = assess_gaze(*gaze, crop);
    ASSERT_TRUE(red_again.ok());
    EXPECT_EQ(red_again->pitch, red->pitch);
    EXPECT_EQ(red_again->yaw, red->yaw);

    auto one_output = assess_gaze(*testing::stage_model("gaze_one_output"), crop);
    ASSERT_FALSE(one_output.ok());
    EXPECT_THAT(one_output.error().message(), HasSubstr("declares 1 output(s), 2 are read"));

    auto poisoned = assess_gaze(*testing::poisoned_stage_model("gaze"), crop);
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error().message(),
              "cannot lock session: poisoned lock: another task failed inside");
}

class GazeStageTest : public ::testing::Test {
  protected:
    // 400 x 400: red on the left, blue on the right.
    static image::Rgb8Image two_colours() {
        auto picture = testing::flat(400, 400, 255, 0, 0);
        testing::paint(picture, 200, 0, 400, 400, 0, 0, 255);
        return picture;
    }
    // A red face and a blue face that qualify, and one just below the minimum.
    static std::vector<DuplicateFace> three_faces() {
        return {face_box(1, 0.1F, 0.3F, 0.4F, 0.6F, 1.0F),
                face_box(2, 0.7F, 0.9F, 0.4F, 0.6F, 0.9F),
                face_box(3, 0.4F, 0.6F, 0.1F, 0.3F, 0.89F)};
    }
    DuplicateStageContext context(ml::OnnxModelSlot* model) {
        DuplicateStageContext ctx;
        ctx.conn = &photos.conn();
        ctx.gaze = model;
        ctx.face_mssv_min = 0.9F;
        return ctx;
    }
    std::vector<CachedFaceGaze> cached(int n) {
        auto hits = inference_cache::read_gaze(photos.conn(), {uid(n)});
        EXPECT_TRUE(hits.ok());
        return hits.ok() && hits->contains(uid(n)) ? hits->at(uid(n))
                                                   : std::vector<CachedFaceGaze>{};
    }
    StagePhotos photos;
    std::unique_ptr<ml::OnnxModelSlot> gaze = testing::stage_model("gaze");
};

TEST_F(GazeStageTest, QualifyingFacesAreInferredFromTheirOwnCropsAndCached) {
    photos.add(10, two_colours());
    FaceTable faces{{uid(10), three_faces()}};
    base::log::ScopedCapture capture;
    populate_gaze(context(gaze.get()), {uid(10)}, faces);
    EXPECT_EQ(capture->count(Level::Warn), 0u);

    const auto& list = faces.at(uid(10));
    ASSERT_TRUE(list[0].gaze && list[1].gaze);
    // Red drives the pitch and blue the yaw: each face was cut from its own side (values
    // as in AssessGazeTest, give or take the JPEG's colours).
    EXPECT_NEAR(list[0].gaze->pitch, 90.0F, 3);
    EXPECT_NEAR(list[0].gaze->yaw, -72.2F, 3);
    EXPECT_NEAR(list[1].gaze->pitch, -84.7F, 3);
    EXPECT_NEAR(list[1].gaze->yaw, 105.6F, 3);
    // A main-subject score of 0.89 is below 0.9: not inferred, cached as absent.
    EXPECT_FALSE(list[2].gaze);
    EXPECT_EQ(cached(10), (std::vector<CachedFaceGaze>{{list[0].face_id, list[0].gaze},
                                                       {list[1].face_id, list[1].gaze},
                                                       {list[2].face_id, std::nullopt}}));

    // The next pass takes the cached row: the picture is not needed any more.
    std::filesystem::remove(photos.dir.file("photo-10.jpg"));
    FaceTable again{{uid(10), three_faces()}};
    populate_gaze(context(gaze.get()), {uid(10)}, again);
    EXPECT_EQ(again, faces);
    EXPECT_EQ(capture->count(Level::Warn), 0u);
}

// A face's crop is the whole photo's pixels however the photo was decoded: the whole photo
// (kept for pose and segmentation while the pass's budget has room), one rectangle of its
// faces, or each face's own. Photos of detail in every colour, chroma subsampled, show any
// column the decoder smoothed differently; one of them is stored turned.
TEST_F(GazeStageTest, AFaceIsGivenTheSameGazeFromAnyDecodeOfItsPhoto) {
    const auto detail = [](std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
        image::Rgb8Image picture{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        for (auto& byte : picture.pixels) {
            seed = seed * 1664525U + 1013904223U;
            byte = static_cast<std::uint8_t>(seed >> 24);
        }
        return picture;
    };
    photos.add(10, detail(997, 701, 1));
    photos.add(11, detail(517, 389, 2));
    photos.add(12, detail(389, 517, 3), 6);
    const std::vector<DuplicateFace> one = {face_box(1, 0.41F, 0.53F, 0.52F, 0.67F, 1.0F)};
    const FaceTable before{{uid(10), one}, {uid(11), three_faces()}, {uid(12), three_faces()}};
    const AssetIdSet ids{uid(10), uid(11), uid(12)};
    const auto infer = [&](SharedDecodes* decodes) {
        photos.db.exec("DELETE FROM asset_gaze");
        FaceTable faces = before;
        auto ctx = context(gaze.get());
        ctx.decodes = decodes;
        populate_gaze(ctx, ids, faces);
        return faces;
    };

    const FaceTable by_rectangles = infer(nullptr);
    for (int n : {10, 11, 12}) ASSERT_TRUE(by_rectangles.at(uid(n))[0].gaze) << n;
    SharedDecodes no_room(0);
    EXPECT_EQ(infer(&no_room), by_rectangles);

    SharedDecodes decodes;
    EXPECT_EQ(infer(&decodes), by_rectangles);
    // Each whole decode was left for the two stages after this one, as they decode it.
    for (int n : {10, 11, 12}) {
        SCOPED_TRACE(n);
        const auto file = photos.dir.file(fmt::format("photo-{}.jpg", n));
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        auto own = image::decode_jpeg_scaled(jpeg, std::nullopt);
        ASSERT_TRUE(own.ok());
        const auto for_pose = decodes.take(uid(n), DecodeStage::Pose);
        ASSERT_TRUE(for_pose);
        EXPECT_EQ(*for_pose, *own);
        EXPECT_TRUE(decodes.take(uid(n), DecodeStage::Segmentation));
    }
    EXPECT_EQ(decodes.kept_bytes(), 0u);

    // A decode another stage left is read as this stage's own would be: here one that is
    // not the file's, a flat red, whose gaze the single face then gets.
    SharedDecodes left;
    left.leave(uid(10), DecodeStage::Segmentation,
               std::make_shared<const image::Rgb8Image>(testing::flat(997, 701, 255, 0, 0)),
               stages_of(DecodeStage::Pose));
    const FaceTable from_left = infer(&left);
    ASSERT_TRUE(from_left.at(uid(10))[0].gaze);
    EXPECT_NEAR(from_left.at(uid(10))[0].gaze->pitch, 67.489F * 4 - 180, 0.05);
    EXPECT_EQ(from_left.at(uid(11)), by_rectangles.at(uid(11)));
    EXPECT_TRUE(left.take(uid(10), DecodeStage::Pose));  // still there for pose
}

// Pose and segmentation decode a photo of 4096 pixels or more at half its sides (or less).
// Faces that keep the gaze input's 448 pixels there are cut from that decode, whoever made
// it, and one made here is left for them; smaller faces are cut at full size, never from
// such a decode.
TEST_F(GazeStageTest, ALargePhotosFacesAreCutFromItsHalfSizeDecodeWhenTheyFitThere) {
    struct Case {
        std::uint32_t width, height;
        float xmin, xmax;  // of the one face, which spans the height's middle
        bool at_half;
    };
    for (const Case& c : {Case{4200, 300, 0.47F, 0.57F, false},     // 420 wide: 210 at half
                          Case{4200, 1200, 0.35F, 0.60F, true}}) {  // 1050: 525 at half
        SCOPED_TRACE(c.height);
        const int n = c.at_half ? 11 : 10;
        auto picture = testing::flat(c.width, c.height, 0, 0, 255);
        testing::paint(picture, 2000, 0, 2400, c.height, 255, 0, 0);
        photos.add(n, picture);
        const FaceTable before{{uid(n), {face_box(1, c.xmin, c.xmax, 0.05F, 0.95F, 1.0F)}}};
        const auto infer = [&, n](SharedDecodes* decodes) {
            photos.db.exec("DELETE FROM asset_gaze");
            FaceTable faces = before;
            auto ctx = context(gaze.get());
            ctx.decodes = decodes;
            populate_gaze(ctx, {uid(n)}, faces);
            return faces.at(uid(n))[0].gaze;
        };
        std::ifstream in(photos.dir.file(fmt::format("photo-{}.jpg", n)), std::ios::binary);
        const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        auto half = image::decode_jpeg_at_scale(jpeg, 2);
        ASSERT_TRUE(half.ok());
        auto full = image::decode_jpeg_scaled(jpeg, std::nullopt);
        ASSERT_TRUE(full.ok());
        const image::FaceBox box{c.xmin, c.xmax, 0.05F, 0.95F};
        auto expected = assess_gaze(*gaze, image::crop_face(c.at_half ? *half : *full, 0, box));
        ASSERT_TRUE(expected.ok());

        const auto alone = infer(nullptr);
        ASSERT_TRUE(alone);
        EXPECT_EQ(*alone, *expected);
        SharedDecodes made;
        EXPECT_EQ(infer(&made), alone);
        // Only a half-size decode is left, for both stages after this one.
        const auto for_pose = made.take(uid(n), DecodeStage::Pose);
        EXPECT_EQ(for_pose != nullptr, c.at_half);
        if (for_pose) EXPECT_EQ(*for_pose, *half);

        // A half-size decode of another picture (all red), as the segmentation stage leaves
        // one: the flat red's gaze where the face is cut from it.
        SharedDecodes left;
        left.leave(uid(n), DecodeStage::Segmentation,
                   std::make_shared<const image::Rgb8Image>(
                       testing::flat(half->width, half->height, 255, 0, 0)),
                   stages_of(DecodeStage::Pose));
        const auto from_left = infer(&left);
        ASSERT_TRUE(from_left);
        if (c.at_half) {
            EXPECT_NEAR(from_left->pitch, 67.489F * 4 - 180, 0.05);
        } else {
            EXPECT_EQ(from_left, alone);
        }
        EXPECT_TRUE(left.take(uid(n), DecodeStage::Pose));  // still there for pose
    }
}

// Where pose takes the poses made beside gaze, it reads the decode of a photo gaze left
// only when it expects that photo: a half-size decode gaze makes of one it does not expect
// (its pose stored, or no pose models) is kept for segmentation alone, and goes with
// segmentation's take instead of holding room to the pass's end.
TEST_F(GazeStageTest, ADecodeIsKeptForPoseOnlyWhenPoseWillReadIt) {
    auto picture = testing::flat(4200, 1200, 0, 0, 255);
    testing::paint(picture, 2000, 0, 2400, 1200, 255, 0, 0);
    photos.add(11, picture);
    FaceTable faces{{uid(11), {face_box(1, 0.35F, 0.60F, 0.05F, 0.95F, 1.0F)}}};
    SharedDecodes decodes;
    PoseAhead ahead;  // without pose models nothing is expected
    auto ctx = context(gaze.get());
    ctx.decodes = &decodes;
    ctx.pose_ahead = &ahead;
    populate_gaze(ctx, {uid(11)}, faces);
    ASSERT_TRUE(faces.at(uid(11))[0].gaze);
    EXPECT_GT(decodes.kept_bytes(), 0u);
    EXPECT_TRUE(decodes.take(uid(11), DecodeStage::Segmentation));
    EXPECT_EQ(decodes.kept_bytes(), 0u);
}

TEST_F(GazeStageTest, OnlyRowsOfTheCurrentVersionAndFacesAreUsed) {
    for (int n : {10, 11, 12}) photos.add(n, two_colours());
    const auto current = three_faces();
    // Photo 10: a row of version 1. Photo 11: a row of this version naming only two of the
    // three faces, as after the photo was assessed again. Photo 12: a row for exactly its
    // faces, with values no model gives.
    ASSERT_TRUE(query::asset_outputs::replace_asset_gaze(photos.conn(), uid(10), {0}, 1).ok());
    auto partial = current;
    partial.pop_back();
    partial[0].gaze = GazeAngles{1.0F, 2.0F};
    inference_cache::write_gaze(photos.conn(), uid(11), partial);
    auto stored = current;
    stored[0].gaze = GazeAngles{12.5F, -7.0F};
    inference_cache::write_gaze(photos.conn(), uid(12), stored);

    FaceTable faces{{uid(10), current}, {uid(11), current}, {uid(12), current}};
    populate_gaze(context(gaze.get()), {uid(10), uid(11), uid(12)}, faces);

    for (int n : {10, 11}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(faces.at(uid(n))[0].gaze);
        EXPECT_NEAR(faces.at(uid(n))[0].gaze->pitch, 90.0F, 3);
        EXPECT_EQ(cached(n).size(), 3u);
    }
    EXPECT_EQ(photos.count("SELECT COUNT(*) FROM asset_gaze WHERE model_version = 2"), 3);
    EXPECT_EQ(faces.at(uid(12))[0].gaze, (GazeAngles{12.5F, -7.0F}));
    EXPECT_FALSE(faces.at(uid(12))[1].gaze);
}

TEST_F(GazeStageTest, WithoutAModelNothingIsReadOrWritten) {
    photos.add(10, two_colours());
    FaceTable faces{{uid(10), three_faces()}};
    const FaceTable before = faces;
    query::testing::StatementLog log(photos.conn());
    populate_gaze(context(nullptr), {uid(10)}, faces);
    populate_gaze(context(gaze.get()), {}, faces);
    EXPECT_EQ(faces, before);
    EXPECT_TRUE(log.starting_with("").empty());
}

TEST_F(GazeStageTest, FailuresLeaveFacesWithoutGazeAndTheirPhotosUncached) {
    photos.add(10, two_colours());
    photos.add_missing(11);
    // Photo 12 has no face entry: nothing to infer or cache.
    photos.add(12, two_colours());
    FaceTable faces{{uid(10), three_faces()}, {uid(11), three_faces()}};
    base::log::ScopedCapture capture;
    auto one_output = testing::stage_model("gaze_one_output");
    populate_gaze(context(one_output.get()), {uid(10), uid(11), uid(12)}, faces);

    for (const auto& [id, list] : faces) {
        for (const auto& f : list) EXPECT_FALSE(f.gaze);
    }
    const std::string asset = uid(10).to_hyphenated();
    for (const auto& f : faces.at(uid(10))) {
        const std::string text = "Gaze inference failed for asset " + asset + " face " +
                                 f.face_id.to_hyphenated() + ": ";
        EXPECT_EQ(capture->contains(Level::Warn, text), f.main_subject_score >= 0.9F) << text;
    }
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Failed to load JPEG for asset " + uid(11).to_hyphenated() + ": "));
    // Failed photos are inferred again at the next pass rather than cached as gazeless.
    EXPECT_EQ(photos.count("SELECT COUNT(*) FROM asset_gaze"), 0);

    // A batch load that fails infers nothing and writes nothing.
    photos.db.exec("ALTER TABLE files RENAME TO files_gone");
    capture->clear();
    populate_gaze(context(gaze.get()), {uid(10)}, faces);
    EXPECT_TRUE(
        capture->contains(Level::Warn, "Failed to batch-load asset groups for gaze inference: "));
    EXPECT_FALSE(faces.at(uid(10))[0].gaze);
    EXPECT_EQ(photos.count("SELECT COUNT(*) FROM asset_gaze"), 0);
}

// Spread over the pool's workers, every photo's faces get the gaze the calling thread alone
// gives them and the same cache row; a photo that cannot be read gets neither.
TEST_F(GazeStageTest, ThePoolsWorkersInferEachPhotoAsTheCallingThreadAloneDoes) {
    AssetIdSet ids;
    FaceTable fresh;
    for (int n = 10; n < 16; ++n) {
        if (n == 13) {
            photos.add_missing(n);
        } else {
            photos.add(n, two_colours());
        }
        ids.insert(uid(n));
        fresh.emplace(uid(n), three_faces());
    }
    base::BlockingPool pool("gaze-test", 3);
    std::optional<FaceTable> first;
    std::vector<std::vector<CachedFaceGaze>> first_rows;
    for (base::BlockingPool* workers : {static_cast<base::BlockingPool*>(nullptr), &pool}) {
        SCOPED_TRACE(workers != nullptr ? "spread" : "alone");
        photos.db.exec("DELETE FROM asset_gaze");
        FaceTable faces = fresh;
        auto ctx = context(gaze.get());
        ctx.workers = workers;
        populate_gaze(ctx, ids, faces);
        EXPECT_FALSE(faces.at(uid(13))[0].gaze);
        EXPECT_TRUE(cached(13).empty());
        EXPECT_TRUE(faces.at(uid(15))[0].gaze);
        std::vector<std::vector<CachedFaceGaze>> rows;
        for (int n = 10; n < 16; ++n) rows.push_back(cached(n));
        if (!first) {
            first = faces;
            first_rows = rows;
        } else {
            EXPECT_EQ(faces, *first);
            EXPECT_EQ(rows, first_rows);
        }
    }
}

TEST_F(GazeStageTest, ACachedRowWhoseCountLiesIsAMissWithoutAHugeAllocation) {
    photos.add(10, two_colours());
    // Count 1,000,000 as a varint, then two entries.
    std::vector<std::uint8_t> blob{0xc0, 0x84, 0x3d};
    for (int id : {1, 2}) {
        blob.push_back(16);
        const auto bytes = face_box(id, 0, 0, 0, 0, 0).face_id.bytes();
        blob.insert(blob.end(), bytes.begin(), bytes.end());
        blob.push_back(0);
    }
    ASSERT_TRUE(query::asset_outputs::replace_asset_gaze(photos.conn(), uid(10), blob, 2).ok());
    FaceTable faces{{uid(10), three_faces()}};
    base::log::ScopedCapture capture;
    populate_gaze(context(gaze.get()), {uid(10)}, faces);
    EXPECT_TRUE(capture->contains(Level::Warn, "asset_gaze decode failed for asset " +
                                                   uid(10).to_simple() + " (model_version=2)"));
    ASSERT_TRUE(faces.at(uid(10))[0].gaze);
    EXPECT_EQ(cached(10).size(), 3u);
}

}  // namespace
}  // namespace tavo::engine::duplicates
