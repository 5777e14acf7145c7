// The pose stage: the body detector's letterboxed input and its detections, the pose
// model's crop, the angles of a body, the greedy match of faces to bodies, and the stage
// over a migrated database with generated models, its cache and its failures.

#include "engine/duplicates/pose.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/duplicates/inference_cache.hpp"
#include "engine/duplicates/shared_decodes.hpp"
#include "engine/duplicates/tests/stage_fixtures.hpp"
#include "image/rotation.hpp"
#include "image/util.hpp"
#include "query/asset_groups.hpp"

namespace tavo::engine::duplicates {
namespace {

using base::log::Level;
using query::testing::uid;
using testing::face_box;
using testing::StagePhotos;

constexpr std::size_t kBodyPlane = std::size_t{kBodyInputSide} * kBodyInputSide;
constexpr std::size_t kPosePlane = std::size_t{kPoseInputWidth} * kPoseInputHeight;

float body_at(const BodyDetectionInput& in, std::size_t c, std::size_t y, std::size_t x) {
    return in.tensor[c * kBodyPlane + y * kBodyInputSide + x];
}

TEST(BodyDetectionInputTest, ThePictureFillsTheTopLeftInBlueGreenRedAndTheRestIsPadding) {
    struct Case {
        std::uint32_t width, height, resized_width, resized_height;
    };
    for (const Case c :
         {Case{1920, 1080, 640, 360}, Case{4000, 6000, 426, 640}, Case{300, 200, 640, 426}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        const auto input = body_detection_input(testing::flat(c.width, c.height, 10, 20, 30));
        EXPECT_EQ(input.width, c.resized_width);
        EXPECT_EQ(input.height, c.resized_height);
        ASSERT_EQ(input.tensor.size(), 3 * kBodyPlane);
        const std::size_t last_y = c.resized_height - 1;
        const std::size_t last_x = c.resized_width - 1;
        for (std::size_t ch = 0; ch < 3; ++ch) {
            const float value = ch == 0 ? 30.0F : ch == 1 ? 20.0F : 10.0F;
            EXPECT_EQ(body_at(input, ch, 0, 0), value);
            EXPECT_EQ(body_at(input, ch, last_y, last_x), value);
            // Every float right of the picture and below it is padding.
            std::size_t not_padding = 0;
            for (std::size_t y = 0; y < kBodyInputSide; ++y) {
                for (std::size_t x = y <= last_y ? last_x + 1 : 0; x < kBodyInputSide; ++x) {
                    if (body_at(input, ch, y, x) != 114.0F) ++not_padding;
                }
            }
            EXPECT_EQ(not_padding, 0u) << "channel " << ch;
        }
    }
}

TEST(BodyDetectionInputTest, APictureThatCannotShowIsAllPadding) {
    auto short_of_bytes = testing::flat(30, 20, 10, 20, 30);
    short_of_bytes.pixels.resize(30 * 20);
    for (const auto& picture : {image::Rgb8Image{}, short_of_bytes,
                                testing::flat(1, 5000, 10, 20, 30) /* narrower than a column */}) {
        SCOPED_TRACE(::testing::Message() << picture.width << "x" << picture.height);
        const auto input = body_detection_input(picture);
        ASSERT_EQ(input.tensor.size(), 3 * kBodyPlane);
        EXPECT_EQ(std::count(input.tensor.begin(), input.tensor.end(), 114.0F), 3 * kBodyPlane);
    }
}

// A lane keeps one input for its photos: each is then exactly what a fresh input of that
// photo is, whatever the photo before left in it (a larger picture, or none at all).
TEST(BodyDetectionInputTest, AnInputMadeAgainHoldsOnlyItsLatestPicture) {
    auto wide = testing::flat(1920, 1080, 200, 100, 50);
    testing::paint(wide, 100, 100, 900, 700, 5, 250, 90);
    auto tall = testing::flat(300, 900, 1, 2, 3);
    testing::paint(tall, 0, 450, 300, 900, 60, 70, 80);
    BodyDetectionInput kept;
    for (const auto& picture : {wide, tall, image::Rgb8Image{}, testing::flat(640, 640, 9, 8, 7),
                                wide, testing::flat(1, 5000, 10, 20, 30)}) {
        SCOPED_TRACE(::testing::Message() << picture.width << "x" << picture.height);
        body_detection_input(picture, kept);
        const auto fresh = body_detection_input(picture);
        EXPECT_EQ(kept.width, fresh.width);
        EXPECT_EQ(kept.height, fresh.height);
        EXPECT_EQ(kept.scale, fresh.scale);
        ASSERT_EQ(kept.tensor.size(), fresh.tensor.size());
        EXPECT_TRUE(std::equal(kept.tensor.begin(), kept.tensor.end(), fresh.tensor.begin()));
    }
}

TEST(BodyDetectionInputTest, ResizingIsBilinearBetweenPixelCentres) {
    // Two columns 0 and 200 enlarged 320 times: output x samples source x = (x + 0.5) / 320
    // - 0.5, clamped to the picture.
    auto picture = testing::flat(2, 1, 0, 0, 0);
    testing::paint(picture, 1, 0, 2, 1, 200, 200, 200);
    const auto input = body_detection_input(picture);
    ASSERT_EQ(input.width, 640u);
    ASSERT_EQ(input.height, 320u);
    EXPECT_EQ(body_at(input, 0, 0, 0), 0.0F);     // left of the first centre
    EXPECT_EQ(body_at(input, 0, 0, 240), 50.0F);  // 0.2516 of the way: 50.3
    EXPECT_EQ(body_at(input, 0, 0, 320), 100.0F);
    EXPECT_EQ(body_at(input, 0, 319, 480), 200.0F);
    EXPECT_EQ(body_at(input, 0, 0, 639), 200.0F);
}

// Every value is the bilinear sum of its four pixels, products added left to right, rounded
// half away from zero: on noise, enlarged and shrunk (a little, as a 1200 x 800 frame is, and
// much, as a camera's half-size decode is), and on neighbouring values (127 beside 128, 254
// beside 255) whose sums fall near halves.
TEST(BodyDetectionInputTest, EachValueIsItsFourPixelsSumRounded) {
    const auto noisy = [](std::uint32_t w, std::uint32_t h) {
        auto picture = testing::flat(w, h, 0, 0, 0);
        std::uint32_t state = w * 7919u + h;
        for (auto& v : picture.pixels) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<std::uint8_t>(state >> 24);
        }
        return picture;
    };
    auto halves = testing::flat(4, 3, 127, 254, 0);
    testing::paint(halves, 1, 0, 4, 3, 128, 255, 1);
    for (const auto& picture : {noisy(37, 23), noisy(1501, 997), noisy(1200, 800),
                                noisy(1703, 1100), noisy(3001, 2000), halves}) {
        SCOPED_TRACE(::testing::Message() << picture.width << "x" << picture.height);
        const auto input = body_detection_input(picture);
        const float ratio_x = static_cast<float>(picture.width) / static_cast<float>(input.width);
        const float ratio_y = static_cast<float>(picture.height) / static_cast<float>(input.height);
        const auto tap = [](float ratio, std::uint32_t i, std::uint32_t len) {
            const float s = ratio * (static_cast<float>(i) + 0.5F) - 0.5F;
            const float base = std::floor(s);
            const auto last = static_cast<float>(len - 1);
            return std::array<float, 3>{std::clamp(base, 0.0F, last),
                                        std::clamp(base + 1.0F, 0.0F, last), s - base};
        };
        std::size_t wrong = 0;
        for (std::uint32_t y = 0; y < input.height; y += 7) {
            const auto [y0, y1, fy] = tap(ratio_y, y, picture.height);
            for (std::uint32_t x = 0; x < input.width; ++x) {
                const auto [x0, x1, fx] = tap(ratio_x, x, picture.width);
                for (std::size_t c = 0; c < 3; ++c) {
                    const auto at = [&](float px, float py) {
                        return static_cast<float>(
                            picture.pixels[(static_cast<std::size_t>(py) * picture.width +
                                            static_cast<std::size_t>(px)) *
                                               3 +
                                           c]);
                    };
                    const float v = (1.0F - fy) * (1.0F - fx) * at(x0, y0) +
                                    (1.0F - fy) * fx * at(x1, y0) + fy * (1.0F - fx) * at(x0, y1) +
                                    fy * fx * at(x1, y1);
                    const float want = std::clamp(std::round(v), 0.0F, 255.0F);
                    if (body_at(input, 2 - c, y, x) != want) ++wrong;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(BodyDetectionsTest, RowsAboveTheScoreBecomeBodiesInPicturePixels) {
    const std::vector<float> rows = {10, 20, 30, 40, 0.9F,     //
                                     1,  1,  2,  2,  0.3F,     // at the threshold: dropped
                                     4,  6,  8,  10, 0.3001F,  //
                                     0,  0,  0,  0,  0.1F};
    const std::vector<std::int64_t> shape = {1, 4, 5};
    auto bodies = bodies_from_detections(rows, shape, 0.5F);
    ASSERT_TRUE(bodies.ok()) << bodies.error().chain();
    EXPECT_EQ(*bodies, (std::vector<BodyBox>{{20, 40, 60, 80, 0.9F}, {8, 12, 16, 20, 0.3001F}}));

    // Longer rows are read with their own length.
    const std::vector<float> wide = {1, 2, 3, 4, 0.5F, 7, 5, 6, 7, 8, 0.2F, 7};
    const std::vector<std::int64_t> wide_shape = {1, 2, 6};
    EXPECT_EQ(bodies_from_detections(wide, wide_shape, 1.0F)->size(), 1u);

    const std::vector<std::int64_t> none = {1, 0, 5};
    EXPECT_TRUE(bodies_from_detections({}, none, 1.0F)->empty());

    const std::vector<std::int64_t> short_rows = {1, 2, 4};
    auto short_result = bodies_from_detections(std::vector<float>(8, 1.0F), short_rows, 1.0F);
    ASSERT_FALSE(short_result.ok());
    EXPECT_EQ(short_result.error().message(), "dets tensor rows hold 4 value(s), 5 needed");

    const std::vector<std::int64_t> flat_shape = {5};
    auto flat_result = bodies_from_detections(std::vector<float>(5, 1.0F), flat_shape, 1.0F);
    ASSERT_FALSE(flat_result.ok());
    EXPECT_EQ(flat_result.error().message(), "dets tensor missing detection dimension");
}

TEST(PoseInputTest, TheRegionIsTheEnlargedBoxAtThreeToFour) {
    const auto tall = pose_region(BodyBox{100, 100, 200, 500, 1});
    EXPECT_FLOAT_EQ(tall.width, 375.0F);
    EXPECT_FLOAT_EQ(tall.height, 500.0F);
    EXPECT_FLOAT_EQ(tall.cx, 150.0F);
    EXPECT_FLOAT_EQ(tall.cy, 300.0F);
    const auto wide = pose_region(BodyBox{0, 0, 400, 100, 1});
    EXPECT_FLOAT_EQ(wide.width, 500.0F);
    EXPECT_NEAR(wide.height, 666.6667F, 1e-3);
}

// A picture whose red is the column and green the row, blue 50.
image::Rgb8Image coordinates(std::uint32_t side) {
    image::Rgb8Image img{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 3)};
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            std::uint8_t* px = img.pixels.data() + (std::size_t{y} * side + x) * 3;
            px[0] = static_cast<std::uint8_t>(x);
            px[1] = static_cast<std::uint8_t>(y);
            px[2] = 50;
        }
    }
    return img;
}

struct PoseSample {
    float blue, green, red;
};
PoseSample pose_at(const std::vector<float>& t, std::size_t u, std::size_t v) {
    const std::size_t i = v * kPoseInputWidth + u;
    return {t[i] * 58.395F + 123.675F, t[kPosePlane + i] * 57.12F + 116.28F,
            t[2 * kPosePlane + i] * 57.375F + 103.53F};
}

TEST(PoseInputTest, TheCropIsSampledAroundTheBoxCentre) {
    const auto picture = coordinates(200);
    // Region 125 x 166.7 around (100, 100): crop pixel (144, 192) is the centre, and a step
    // of one crop pixel is 125 / 288 picture pixels.
    const auto tensor = pose_input(picture, BodyBox{50, 50, 150, 150, 1});
    ASSERT_EQ(tensor.size(), 3 * kPosePlane);
    const auto centre = pose_at(tensor, 144, 192);
    EXPECT_NEAR(centre.red, 100.0F, 0.01);
    EXPECT_NEAR(centre.green, 100.0F, 0.01);
    EXPECT_NEAR(centre.blue, 50.0F, 0.01);
    const auto corner = pose_at(tensor, 0, 0);  // picture (37.5, 16.67)
    EXPECT_NEAR(corner.red, 38.0F, 0.01);       // halfway between 37 and 38, rounded up
    EXPECT_NEAR(corner.green, 17.0F, 0.01);

    // Beyond the picture's edge every channel is 0.
    const auto edge = pose_input(picture, BodyBox{0, 50, 20, 150, 1});
    const auto outside = pose_at(edge, 0, 192);
    EXPECT_NEAR(outside.red, 0.0F, 0.01);
    EXPECT_NEAR(outside.green, 0.0F, 0.01);
    EXPECT_NEAR(outside.blue, 0.0F, 0.01);

    // A box of no size cannot be mapped: the picture is read from its top-left corner.
    const auto point = pose_input(picture, BodyBox{50, 50, 50, 50, 1});
    const auto at = pose_at(point, 30, 7);
    EXPECT_NEAR(at.red, 30.0F, 0.01);
    EXPECT_NEAR(at.green, 7.0F, 0.01);
}

// 133 sure keypoints, each at its own place.
std::vector<PoseKeypoint> keypoints() {
    std::vector<PoseKeypoint> kp(kPoseKeypoints);
    for (std::size_t i = 0; i < kp.size(); ++i) {
        kp[i] = PoseKeypoint{static_cast<float>(i) * 3.0F, static_cast<float>(i % 7), 0.9F, 0.1F};
    }
    return kp;
}
void place(std::vector<PoseKeypoint>& kp, std::size_t i, float x, float y) {
    kp[i].x = x;
    kp[i].y = y;
}

TEST(PoseAnglesTest, JointsTorsoAndHandsFollowTheKeypoints) {
    constexpr float kE = 1.0F;
    struct Case {
        const char* name;
        std::function<void(std::vector<PoseKeypoint>&)> setup;
        std::size_t field;
        float expected;
        float tolerance;
    };
    const std::vector<Case> cases = {
        {"a straight arm",
         [](auto& kp) { place(kp, 5, 0, 0), place(kp, 7, 10, 0), place(kp, 9, 20, 0); }, 0, 180.0F,
         1e-4F},
        {"a right angle at the elbow",
         [](auto& kp) { place(kp, 6, 0, 0), place(kp, 8, 0, 10), place(kp, 10, 10, 10); }, 1, 90.0F,
         1e-4F},
        {"a fully folded arm",
         [](auto& kp) { place(kp, 6, 0, 0), place(kp, 8, 10, 0), place(kp, 10, 0, 0.01F); }, 1,
         0.0F, 0.1F},
        {"a wrist scoring 0.69", [](auto& kp) { kp[9].score = 0.69F; }, 0, -1.0F, 0},
        {"a sure wrist that is a phantom", [](auto& kp) { kp[9].entropy = 1.5F; }, 0, -2.0F, 0},
        {"a low score wins over a phantom",
         [](auto& kp) { kp[9].entropy = 1.5F, kp[5].score = 0.1F; }, 0, -1.0F, 0},
        {"an elbow on its shoulder", [](auto& kp) { place(kp, 7, kp[5].x, kp[5].y); }, 0, -1.0F, 0},
        {"a knee",
         [](auto& kp) { place(kp, 12, 0, 0), place(kp, 14, 0, 10), place(kp, 16, 0, 20); }, 3,
         180.0F, 1e-4F},
        {"a torso turned a quarter",
         [](auto& kp) {
             place(kp, 5, 0, 0), place(kp, 6, 10, 0), place(kp, 11, 0, 10), place(kp, 12, 0, 20);
         },
         8, 90.0F, 1e-4F},
        {"a torso with a phantom hip", [](auto& kp) { kp[12].entropy = 2.0F; }, 8, -2.0F, 0},
        {"a hand pointing down", [](auto& kp) { place(kp, 91, 5, 5), place(kp, 103, 5, 9); }, 9,
         90.0F, 1e-4F},
        {"a hand pointing left", [](auto& kp) { place(kp, 112, 5, 5), place(kp, 124, 1, 5); }, 10,
         180.0F, 1e-4F},
        {"a hand pointing up", [](auto& kp) { place(kp, 91, 5, 5), place(kp, 103, 5, 1); }, 9,
         270.0F, 1e-4F},
        {"a hand without length", [](auto& kp) { place(kp, 112, 5, 5), place(kp, 124, 5, 5); }, 10,
         -1.0F, 0},
        {"a hand whose tip is unsure", [](auto& kp) { kp[124].score = 0.2F; }, 10, -1.0F, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kp = keypoints();
        c.setup(kp);
        EXPECT_NEAR(pose_angles(kp, kE).angles[c.field], c.expected, c.tolerance);
    }
    // Too few keypoints measure nothing.
    auto few = keypoints();
    few.pop_back();
    for (float v : pose_angles(few, kE).angles) EXPECT_EQ(v, -1.0F);
}

TEST(FaceBodyMatchTest, FacesTakeBodiesByMainSubjectScoreAndNeverShareOne) {
    const std::vector<BodyBox> bodies = {{0, 0, 100, 100, 0.9F}, {300, 0, 400, 100, 0.9F}};
    // Both faces lie in the first body; the better main subject takes it, and the other the
    // nearest one left. A third face finds no body left.
    const std::vector<DuplicateFace> faces = {face_box(1, 0.1F, 0.2F, 0.1F, 0.2F, 0.5F),
                                              face_box(2, 0.2F, 0.3F, 0.1F, 0.2F, 0.8F),
                                              face_box(3, 0.5F, 0.6F, 0.5F, 0.6F, 0.1F)};
    auto matches = match_faces_to_bodies(faces, bodies, 400, 400);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0], (std::pair<std::size_t, BodyBox>{1, bodies[0]}));
    EXPECT_EQ(matches[1], (std::pair<std::size_t, BodyBox>{0, bodies[1]}));

    // Equal scores go in face order; a face box that is not a number takes no body.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<DuplicateFace> ties = {face_box(4, nan, nan, nan, nan, 0.9F),
                                             face_box(5, 0.8F, 0.9F, 0.1F, 0.2F, 0.7F),
                                             face_box(6, 0.1F, 0.2F, 0.1F, 0.2F, 0.7F)};
    matches = match_faces_to_bodies(ties, bodies, 400, 400);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].first, 2u);  // centre y equal, centre x smaller: first in face order
    EXPECT_EQ(matches[1].first, 1u);
}

class PoseStageTest : public ::testing::Test {
  protected:
    // 400 x 400: white on the left with a red top-left corner, black on the right. The body
    // model finds its two bodies only when the corner's red reaches its channel 2.
    static image::Rgb8Image picture(std::uint8_t corner_r = 255, std::uint8_t corner_b = 0) {
        auto p = testing::flat(400, 400, 255, 255, 255);
        testing::paint(p, 200, 0, 400, 400, 0, 0, 0);
        testing::paint(p, 0, 0, 40, 40, corner_r, 0, corner_b);
        return p;
    }
    // Two faces inside the white body (the better main subject first in score) and one
    // more face than there are bodies.
    static std::vector<DuplicateFace> faces() {
        return {face_box(1, 0.2F, 0.3F, 0.4F, 0.5F, 0.95F),
                face_box(2, 0.25F, 0.35F, 0.45F, 0.55F, 0.9F),
                face_box(3, 0.7F, 0.8F, 0.15F, 0.25F, 0.5F)};
    }
    DuplicateStageContext context(ml::OnnxModelSlot* body_model, ml::OnnxModelSlot* pose_model) {
        DuplicateStageContext ctx;
        ctx.conn = &photos.conn();
        ctx.body_detection = body_model;
        ctx.pose_estimation = pose_model;
        ctx.phantom_keypoint_entropy_max = std::numeric_limits<float>::infinity();
        return ctx;
    }
    std::int64_t rows() { return photos.count("SELECT COUNT(*) FROM asset_pose"); }

    StagePhotos photos;
    std::unique_ptr<ml::OnnxModelSlot> body = testing::stage_model("body");
    std::unique_ptr<ml::OnnxModelSlot> pose = testing::stage_model("pose");
};

TEST_F(PoseStageTest, EachFaceGetsTheAnglesOfItsOwnBodyAndTheResultIsCached) {
    photos.add(10, picture());
    // The same picture stored turned, to be shown with orientation 6.
    photos.add(11, image::correct_rotation(picture(), 8), 6);
    FaceTable table{{uid(10), faces()}, {uid(11), faces()}};
    base::log::ScopedCapture capture;
    populate_pose(context(body.get(), pose.get()), {uid(10), uid(11)}, table);
    EXPECT_EQ(capture->count(Level::Warn), 0u);

    const std::array<float, PoseAngles::kCount> sure = {180, 90, 180, 90, 180, 180,
                                                        90,  0,  0,   90, 180};
    for (int n : {10, 11}) {
        SCOPED_TRACE(n);
        const auto& list = table.at(uid(n));
        ASSERT_TRUE(list[0].pose_angles);
        for (std::size_t i = 0; i < PoseAngles::kCount; ++i) {
            EXPECT_NEAR(list[0].pose_angles->angles[i], sure[i], 0.05) << "angle " << i;
        }
        // The second face got the dark body, whose keypoints are all unsure.
        ASSERT_TRUE(list[1].pose_angles);
        for (float v : list[1].pose_angles->angles) EXPECT_EQ(v, PoseAngles::kUnmeasured);
        EXPECT_FALSE(list[2].pose_angles);
    }
    EXPECT_EQ(rows(), 2);

    // From the cache, the pictures are not needed again.
    std::filesystem::remove(photos.dir.file("photo-10.jpg"));
    std::filesystem::remove(photos.dir.file("photo-11.jpg"));
    FaceTable again{{uid(10), faces()}, {uid(11), faces()}};
    populate_pose(context(body.get(), pose.get()), {uid(10), uid(11)}, again);
    EXPECT_EQ(again, table);
    EXPECT_EQ(capture->count(Level::Warn), 0u);
}

// Spread over the pool's workers, each photo gets the angles and the cache row it gets on
// the calling thread alone: a photo with bodies, the same turned, one without bodies, one
// without faces and one whose file is gone (no row), whatever the number of photos
// against lanes.
TEST_F(PoseStageTest, ThePoolsWorkersGiveEachPhotoWhatTheCallingThreadAloneDoes) {
    photos.add(10, picture());
    photos.add(11, image::correct_rotation(picture(), 8), 6);
    photos.add(12, picture(0));
    photos.add(13, picture());
    photos.add_missing(14);
    photos.add(15, picture());
    const auto table_of = [](const AssetIdSet& ids) {
        FaceTable table;
        for (const auto& id : ids)
            table.emplace(id, id == uid(13) ? std::vector<DuplicateFace>{} : faces());
        return table;
    };
    base::BlockingPool pool("pose-test", 3);
    for (const int last : {10, 11, 15}) {
        SCOPED_TRACE(last);
        AssetIdSet ids;
        for (int n = 10; n <= last; ++n) ids.insert(uid(n));
        auto ctx = context(body.get(), pose.get());
        FaceTable alone = table_of(ids);
        populate_pose(ctx, ids, alone);
        const auto rows_alone = rows();
        photos.db.exec("DELETE FROM asset_pose");

        ctx.workers = &pool;
        FaceTable spread = table_of(ids);
        populate_pose(ctx, ids, spread);
        EXPECT_EQ(spread, alone);
        EXPECT_EQ(rows(), rows_alone);
        photos.db.exec("DELETE FROM asset_pose");
        if (last == 15) {
            // The photo with bodies measured its first face; the gone file left its faces
            // unmeasured and uncached.
            EXPECT_TRUE(alone.at(uid(10))[0].pose_angles);
            EXPECT_FALSE(alone.at(uid(14))[0].pose_angles);
            EXPECT_EQ(rows_alone, 5);
        }
    }
}

// A photo of 4096 pixels or more is decoded once, at half its sides, the scale the
// segmentation stage reads it at: the decode left for that stage is the one it makes, and a
// decode that stage left gives the faces the same angles.
TEST_F(PoseStageTest, ALargePhotoIsDecodedAtTheScaleTheSegmentationStageShares) {
    auto big = testing::flat(4200, 700, 255, 255, 255);
    testing::paint(big, 2100, 0, 4200, 700, 0, 0, 0);
    testing::paint(big, 0, 0, 420, 70, 255, 0, 0);
    photos.add(10, big);
    std::ifstream in(photos.dir.file("photo-10.jpg"), std::ios::binary);
    const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    auto half = image::decode_jpeg_at_scale(jpeg, 2);
    ASSERT_TRUE(half.ok());
    ASSERT_EQ(half->width, 2100u);

    auto ctx = context(body.get(), pose.get());
    SharedDecodes own;
    ctx.decodes = &own;
    FaceTable decoded{{uid(10), faces()}};
    populate_pose(ctx, {uid(10)}, decoded);
    const auto left = own.take(uid(10), DecodeStage::Segmentation);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, *half);

    photos.db.exec("DELETE FROM asset_pose");
    SharedDecodes shared;
    shared.leave(uid(10), DecodeStage::Segmentation,
                 std::make_shared<const image::Rgb8Image>(std::move(*half)),
                 stages_of(DecodeStage::Pose));
    ctx.decodes = &shared;
    FaceTable given{{uid(10), faces()}};
    populate_pose(ctx, {uid(10)}, given);
    EXPECT_EQ(given, decoded);
    EXPECT_EQ(shared.kept_bytes(), 0u);
    EXPECT_EQ(rows(), 1);
}

// A pose gaze's lane made ahead is the pose the stage's own inference makes, and the stage
// takes it instead of reading the photo again (its file is gone by then); a photo not
// expected, whose pose is cached or which gaze did not decode, gets none ahead.
TEST_F(PoseStageTest, APoseMadeAheadIsTheOneTheStageMakesAndIsTakenOnce) {
    photos.add(10, picture());
    auto groups = query::asset_groups::load_asset_groups(photos.conn(), std::vector{uid(10)});
    ASSERT_TRUE(groups.ok());
    ASSERT_EQ(groups->size(), 1u);

    auto ctx = context(body.get(), pose.get());
    FaceTable own{{uid(10), faces()}};
    populate_pose(ctx, {uid(10)}, own);
    ASSERT_TRUE(own.at(uid(10))[0].pose_angles);
    photos.db.exec("DELETE FROM asset_pose");

    PoseAhead unexpected;
    infer_pose_ahead(ctx, groups->front(), faces(), unexpected);
    EXPECT_FALSE(unexpected.take(uid(10)));

    PoseAhead ahead;
    ahead.expect(uid(10));
    infer_pose_ahead(ctx, groups->front(), faces(), ahead);
    std::filesystem::remove(photos.dir.file("photo-10.jpg"));
    ctx.pose_ahead = &ahead;
    base::log::ScopedCapture capture;
    FaceTable given{{uid(10), faces()}};
    populate_pose(ctx, {uid(10)}, given);
    EXPECT_EQ(given, own);
    EXPECT_EQ(capture->count(Level::Warn), 0u);
    EXPECT_EQ(rows(), 1);
    EXPECT_FALSE(ahead.take(uid(10)));
}

TEST_F(PoseStageTest, WithoutEitherModelNothingIsRead) {
    photos.add(10, picture());
    FaceTable table{{uid(10), faces()}};
    const FaceTable before = table;
    query::testing::StatementLog log(photos.conn());
    populate_pose(context(body.get(), nullptr), {uid(10)}, table);
    populate_pose(context(nullptr, pose.get()), {uid(10)}, table);
    EXPECT_EQ(table, before);
    EXPECT_TRUE(log.starting_with("").empty());
}

TEST_F(PoseStageTest, APictureWithoutBodiesIsAResultAndIsCached) {
    // Blue in the corner: the detector sees no red in its channel 2 and finds nobody.
    photos.add(10, picture(0, 255));
    // A photo whose face list is empty is final without its picture.
    photos.add_missing(11);
    FaceTable table{{uid(10), faces()}, {uid(11), {}}};
    base::log::ScopedCapture capture;
    populate_pose(context(body.get(), pose.get()), {uid(10), uid(11)}, table);
    EXPECT_TRUE(capture->contains(
        Level::Debug,
        "No bodies detected for asset " + uid(10).to_hyphenated() + " — skipping pose inference"));
    EXPECT_EQ(capture->count(Level::Warn), 0u);
    for (const auto& f : table.at(uid(10))) EXPECT_FALSE(f.pose_angles);
    EXPECT_EQ(rows(), 2);
}

TEST_F(PoseStageTest, FailuresAreLoggedAndTheirPhotosAreTriedAgainLater) {
    photos.add(10, picture());
    photos.add_missing(11);
    photos.add(12, picture());
    std::ofstream(photos.dir.file("photo-12.jpg"), std::ios::trunc) << "not a picture";
    FaceTable table{{uid(10), faces()}, {uid(11), faces()}, {uid(12), faces()}};
    base::log::ScopedCapture capture;
    auto short_pose = testing::stage_model("pose_short");
    populate_pose(context(body.get(), short_pose.get()), {uid(10), uid(11), uid(12)}, table);

    const std::string asset = uid(10).to_hyphenated();
    for (int face : {1, 2}) {
        EXPECT_TRUE(capture->contains(
            Level::Warn,
            "Pose estimation failed for asset " + asset + " face " +
                table.at(uid(10))[static_cast<std::size_t>(face - 1)].face_id.to_hyphenated() +
                ": the pose model gave 132 keypoints, 133 needed"));
    }
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Failed to load JPEG for asset " + uid(11).to_hyphenated() + " (pose): "));
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Failed to decode JPEG for asset " + uid(12).to_hyphenated() + ": "));
    for (const auto& [id, list] : table) {
        for (const auto& f : list) EXPECT_FALSE(f.pose_angles);
    }
    EXPECT_EQ(rows(), 0);

    capture->clear();
    auto short_rows = testing::stage_model("body_short_rows");
    populate_pose(context(short_rows.get(), pose.get()), {uid(10)}, table);
    EXPECT_TRUE(capture->contains(Level::Warn, "Body detection failed for asset " + asset +
                                                   ": dets tensor rows hold 4 value(s), 5 needed"));
    auto poisoned = testing::poisoned_stage_model("body");
    populate_pose(context(poisoned.get(), pose.get()), {uid(10)}, table);
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Body detection failed for asset " + asset +
                         ": cannot lock session: poisoned lock: another task failed inside"));
    EXPECT_EQ(rows(), 0);

    photos.db.exec("ALTER TABLE files RENAME TO files_gone");
    populate_pose(context(body.get(), pose.get()), {uid(10)}, table);
    EXPECT_TRUE(
        capture->contains(Level::Warn, "Failed to batch-load asset groups for pose inference: "));
    EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace tavo::engine::duplicates
