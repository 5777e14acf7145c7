// The duplicate cascade with the real gaze and pose stages behind it, over JPEG files and
// the generated models: the same photo twice stays a pair, a person whose body is no
// longer seen is dropped at the pose level and one looking elsewhere at the gaze level.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/duplicates/gaze.hpp"
#include "engine/duplicates/pose.hpp"
#include "engine/duplicates/tests/cascade_fixtures.hpp"
#include "engine/duplicates/tests/stage_fixtures.hpp"

namespace tavo::engine::duplicates {
namespace {

using query::testing::uid;

// The real gaze and pose stages; the faces are handed out prepared, and there is no
// segmentation model.
class StagesWithGazeAndPose : public testing::FakeStages {
  public:
    explicit StagesWithGazeAndPose(DuplicateStageContext context) : context_(context) {}
    void populate_gaze(const AssetIdSet& ids, FaceTable& faces) override {
        duplicates::populate_gaze(context_, ids, faces);
    }
    void populate_pose(const AssetIdSet& ids, FaceTable& faces) override {
        duplicates::populate_pose(context_, ids, faces);
    }

  private:
    DuplicateStageContext context_;
};

// 400 x 400 with the body detector's red corner, a body on the left (white: the pose
// model sees its keypoints; black: it sees none) and the face on it in `face_colour`.
image::Rgb8Image scene(bool body_seen, std::array<std::uint8_t, 3> face_colour) {
    const std::uint8_t body = body_seen ? 255 : 0;
    auto p = testing::flat(400, 400, body, body, body);
    testing::paint(p, 200, 0, 400, 400, 0, 0, 0);
    testing::paint(p, 0, 0, 40, 40, 255, 0, 0);
    testing::paint(p, 70, 150, 130, 210, face_colour[0], face_colour[1], face_colour[2]);
    return p;
}

TEST(StagesCascadeTest, GazeAndPoseDropThePairsWhosePeopleChanged) {
    testing::StagePhotos photos;
    const std::array<std::uint8_t, 3> red = {255, 0, 0};
    const std::array<std::uint8_t, 3> blue = {0, 0, 255};
    photos.add(1, scene(true, red));
    photos.add(2, scene(true, red));
    photos.add(3, scene(false, red));   // the same look, the body in the dark
    photos.add(4, scene(false, blue));  // looking elsewhere

    auto gaze = testing::stage_model("gaze");
    auto body = testing::stage_model("body");
    auto pose = testing::stage_model("pose");
    DuplicateStageContext context;
    context.conn = &photos.conn();
    context.gaze = gaze.get();
    context.body_detection = body.get();
    context.pose_estimation = pose.get();
    context.face_mssv_min = 0.9F;
    context.phantom_keypoint_entropy_max = std::numeric_limits<float>::infinity();
    StagesWithGazeAndPose stages(context);

    std::vector<data::Asset> assets;
    CascadeLookups lookups;
    for (int n = 1; n <= 4; ++n) {
        data::Asset asset = testing::photo(n, n);
        asset.id = uid(n);
        assets.push_back(asset);
        lookups.embeddings[uid(n)] = {1.0F, 0.0F};
        // The face sits on the body, centred at (100, 180).
        stages.stored_faces[uid(n)] = {testing::face(n, 0.25F, 0.45F)};
    }
    CascadeTimings timings;
    const auto result = run_duplicate_cascade(assets, lookups, stages, timings,
                                              features::DuplicateThresholds{}, nullptr);

    EXPECT_THAT(result.surviving_pairs, ::testing::ElementsAre(std::pair{uid(1), uid(2)}));
    const auto& same = result.assessments.at(PairKey::of(uid(1), uid(2)));
    EXPECT_EQ(same.gaze_pitch_diff, 0.0F);
    EXPECT_EQ(same.keypoint_max_angle_diff, 0.0F);
    const auto& unseen = result.assessments.at(PairKey::of(uid(2), uid(3)));
    EXPECT_EQ(unseen.filtered_reason, "pose_body_keypoint_diff_exceeded");
    EXPECT_EQ(unseen.keypoint_max_angle_diff, 360.0F);
    const auto& elsewhere = result.assessments.at(PairKey::of(uid(3), uid(4)));
    EXPECT_EQ(elsewhere.filtered_reason, "gaze_yaw_diff_exceeded");
    EXPECT_EQ(timings.gaze_pairs, 3u);
    EXPECT_EQ(timings.pose_pairs, 2u);
    // Every photo of a pair that reached a stage is cached for the next pass.
    EXPECT_EQ(photos.count("SELECT COUNT(*) FROM asset_gaze"), 4);
    EXPECT_EQ(photos.count("SELECT COUNT(*) FROM asset_pose"), 3);
}

}  // namespace
}  // namespace tavo::engine::duplicates
