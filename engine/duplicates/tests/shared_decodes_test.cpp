// The decodes the gaze, pose and segmentation stages hand each other: the scale a photo is
// decoded whole at, the first stage to decode a photo leaves it for the stages that may
// still ask, each of those takes it once, and the budget and the photos the stages have had
// bound what is kept.

#include "engine/duplicates/shared_decodes.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/util.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::duplicates {
namespace {

using query::testing::uid;

constexpr DecodeStage kGaze = DecodeStage::Gaze;
constexpr DecodeStage kPose = DecodeStage::Pose;
constexpr DecodeStage kSegmentation = DecodeStage::Segmentation;

jaypeg::Rgb8Image image(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, value)};
}

SharedImage picture(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    return std::make_shared<const jaypeg::Rgb8Image>(image(w, h, value));
}

TEST(SharedDecodesTest, TheFirstDecodeIsLeftForTheOtherStageOnce) {
    SharedDecodes decodes;
    EXPECT_FALSE(decodes.take(uid(1), kPose));  // nobody decoded it yet
    decodes.leave(uid(1), kPose, picture(4, 2, 7), stages_of(kSegmentation));
    EXPECT_EQ(decodes.kept_bytes(), 24u);
    const auto taken = decodes.take(uid(1), kSegmentation);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, image(4, 2, 7));
    EXPECT_EQ(decodes.kept_bytes(), 0u);
    EXPECT_FALSE(decodes.take(uid(1), kSegmentation));  // taken once
    // Both stages had it: a later decode of it is kept for nobody.
    decodes.leave(uid(1), kSegmentation, picture(4, 2, 7), stages_of(kPose));
    EXPECT_EQ(decodes.kept_bytes(), 0u);
}

TEST(SharedDecodesTest, TheOtherStagesReadTheVeryDecodeLeft) {
    SharedDecodes decodes;
    const SharedImage made = picture(3, 3, 9);
    decodes.leave(uid(1), kGaze, made, kPose | kSegmentation);
    const SharedImage by_pose = decodes.take(uid(1), kPose);
    EXPECT_EQ(by_pose.get(), made.get());
    EXPECT_EQ(decodes.kept_bytes(), 27u);  // still kept for segmentation
    const SharedImage by_segmentation = decodes.take(uid(1), kSegmentation);
    EXPECT_EQ(by_segmentation.get(), made.get());
    EXPECT_EQ(decodes.kept_bytes(), 0u);
    EXPECT_EQ(made.use_count(), 3);  // the stage that made it and the two that took it
}

// Segmentation may reach a photo before gaze does: gaze reads its decode without taking it
// from pose, for which it was left.
TEST(SharedDecodesTest, GazeReadsADecodeLeftForPoseWithoutTakingIt) {
    SharedDecodes decodes;
    EXPECT_FALSE(decodes.take(uid(1), kSegmentation));
    decodes.leave(uid(1), kSegmentation, picture(2, 2, 5), stages_of(kPose));
    EXPECT_TRUE(decodes.take(uid(1), kGaze));
    EXPECT_EQ(decodes.kept_bytes(), 12u);
    EXPECT_TRUE(decodes.take(uid(1), kPose));
    EXPECT_EQ(decodes.kept_bytes(), 0u);
}

TEST(SharedDecodesTest, APhotoDecodedByTwoStagesAtOnceIsKeptOnlyForTheThird) {
    SharedDecodes decodes;
    // Pose and segmentation both decode it: nobody is left to want it.
    EXPECT_FALSE(decodes.take(uid(1), kPose));
    EXPECT_FALSE(decodes.take(uid(1), kSegmentation));
    decodes.leave(uid(1), kPose, picture(2, 2, 1), stages_of(kSegmentation));
    decodes.leave(uid(1), kSegmentation, picture(2, 2, 1), stages_of(kPose));
    EXPECT_EQ(decodes.kept_bytes(), 0u);
    EXPECT_FALSE(decodes.take(uid(1), kPose));
    // Gaze and segmentation both decode it: gaze's decode waits for pose alone, and the
    // segmentation's own is not kept beside it.
    EXPECT_FALSE(decodes.take(uid(2), kGaze));
    EXPECT_FALSE(decodes.take(uid(2), kSegmentation));
    const SharedImage by_gaze = picture(2, 2, 2);
    decodes.leave(uid(2), kGaze, by_gaze, kPose | kSegmentation);
    decodes.leave(uid(2), kSegmentation, picture(2, 2, 3), stages_of(kPose));
    EXPECT_EQ(decodes.kept_bytes(), 12u);
    EXPECT_EQ(decodes.take(uid(2), kPose).get(), by_gaze.get());
    EXPECT_EQ(decodes.kept_bytes(), 0u);
}

TEST(SharedDecodesTest, DecodesBeyondTheBudgetAreNotKept) {
    SharedDecodes decodes(30);
    EXPECT_TRUE(decodes.has_room(30));
    decodes.leave(uid(1), kPose, picture(2, 2, 1), stages_of(kSegmentation));  // 12 bytes
    decodes.leave(uid(2), kPose, picture(3, 2, 2), stages_of(kSegmentation));  // 18 more: 30
    EXPECT_FALSE(decodes.has_room(1));
    decodes.leave(uid(3), kPose, picture(1, 1, 3), stages_of(kSegmentation));  // over
    EXPECT_EQ(decodes.kept_bytes(), 30u);
    EXPECT_FALSE(decodes.take(uid(3), kSegmentation));
    ASSERT_TRUE(decodes.take(uid(2), kSegmentation));
    EXPECT_TRUE(decodes.has_room(18));
    // Room again, but photo 3 was had by both stages already and is not kept now.
    decodes.leave(uid(3), kSegmentation, picture(1, 1, 3), stages_of(kPose));
    EXPECT_EQ(decodes.kept_bytes(), 12u);
    decodes.leave(uid(4), kPose, picture(1, 1, 4), stages_of(kSegmentation));
    EXPECT_EQ(decodes.kept_bytes(), 15u);

    // Small decodes are kept up to a number of photos too.
    SharedDecodes two(1000, 2);
    two.leave(uid(1), kPose, picture(1, 1, 1), stages_of(kSegmentation));
    two.leave(uid(2), kPose, picture(1, 1, 2), stages_of(kSegmentation));
    EXPECT_FALSE(two.has_room(1));
    two.leave(uid(3), kPose, picture(1, 1, 3), stages_of(kSegmentation));
    EXPECT_EQ(two.kept_bytes(), 6u);
    EXPECT_FALSE(two.take(uid(3), kSegmentation));
    ASSERT_TRUE(two.take(uid(1), kSegmentation));
    EXPECT_TRUE(two.has_room(1));
}

// A stage asking for a photo another stage is decoding waits for that decode and reads it,
// beyond the budget if need be; a decode that failed leaves the photo to the waiting stage;
// a stage the photo was left for gets it at once.
TEST(SharedDecodesTest, AStageWaitsForTheDecodeAnotherIsMaking) {
    using namespace std::chrono_literals;
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        SharedDecodes decodes(0);
        bool claimed = false;
        EXPECT_FALSE(decodes.take_or_claim(uid(1), kGaze, claimed));
        ASSERT_TRUE(claimed);
        auto waiter = std::async(std::launch::async, [&] {
            bool pose_claimed = true;
            SharedImage got = decodes.take_or_claim(uid(1), kPose, pose_claimed);
            return std::pair(got, pose_claimed);
        });
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
        const SharedImage made = fails ? nullptr : picture(2, 2, 7);
        decodes.leave(uid(1), kGaze, made, stages_of(kSegmentation));
        const auto [got, pose_claimed] = waiter.get();
        EXPECT_EQ(got, made);
        EXPECT_EQ(pose_claimed, fails);
        if (pose_claimed) decodes.leave(uid(1), kPose, nullptr, 0);
        // Beyond the budget it was kept for the waiting stage only.
        EXPECT_EQ(decodes.kept_bytes(), 0u);
    }
    SharedDecodes decodes;
    decodes.leave(uid(2), kSegmentation, picture(1, 1, 3), stages_of(kPose));
    bool claimed = true;
    EXPECT_TRUE(decodes.take_or_claim(uid(2), kPose, claimed));
    EXPECT_FALSE(claimed);
    EXPECT_EQ(decodes.kept_bytes(), 0u);
}

// A stage waits for room only while another stage's lanes take decodes: with none running
// it goes on at once, and a lane's take, or its end, lets it go on.
TEST(SharedDecodesTest, AStageWaitsForRoomOnlyWhileALaneTakes) {
    using namespace std::chrono_literals;
    SharedDecodes decodes;
    decodes.leave(uid(1), kGaze, picture(1, 1, 1), stages_of(kSegmentation));
    // A stall would last the whole minute.
    const auto start = std::chrono::steady_clock::now();
    decodes.wait_for_room(1, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    decodes.lane_started();
    auto taken = std::async(std::launch::async, [&] { decodes.wait_for_room(1, 60s); });
    EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(decodes.take(uid(1), kSegmentation));
    EXPECT_EQ(taken.wait_for(30s), std::future_status::ready);

    decodes.leave(uid(2), kGaze, picture(1, 1, 2), stages_of(kSegmentation));
    auto ended = std::async(std::launch::async, [&] { decodes.wait_for_room(1, 60s); });
    EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
    decodes.lane_ended();
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
}

// A photo is decoded whole at the scale its size asks for, and in the memory of a decode let
// go before it, whatever that one's size: the pixels are the decoder's own for the photo.
TEST(WholePhotoDecodeTest, APhotoIsDecodedAtItsScaleIntoMemoryGivenBack) {
    const auto jpeg_of = [](std::uint32_t w, std::uint32_t h) {
        jaypeg::Rgb8Image picture{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        std::uint32_t seed = w * 31 + h;
        for (auto& byte : picture.pixels) {
            seed = seed * 1664525U + 1013904223U;
            byte = static_cast<std::uint8_t>(seed >> 24);
        }
        auto bytes = image::encode_jpeg(std::move(picture), 90);
        EXPECT_TRUE(bytes.ok());
        return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
    };
    struct Case {
        std::uint32_t w, h, scale;
    };
    // Large, small, then large again: each decode after the first reuses one given back.
    const std::vector<Case> cases = {{4200, 300, 2}, {97, 61, 1}, {300, 8200, 4}, {4095, 16, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        const auto jpeg = jpeg_of(c.w, c.h);
        auto decoded = decode_whole_photo(jpeg);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        auto own = image::decode_jpeg_at_scale(jpeg, c.scale);
        ASSERT_TRUE(own.ok());
        EXPECT_EQ(whole_photo_scale(c.w, c.h), c.scale);
        EXPECT_EQ(**decoded, *own);
        EXPECT_EQ((*decoded)->pixels.size(), std::size_t{own->width} * own->height * 3);
    }
    EXPECT_FALSE(decode_whole_photo(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}).ok());
}

// The scan's decodes as the stage meets them: a photo's is taken once, and only for the
// bytes it was made from; one of another size than the photo's whole-photo scale is not
// kept, nor one past the budget; the pass over a scene lets go of what it did not read, and a
// decode nobody asks for goes after the longest wait.
TEST(ScanDecodesTest, TheStageTakesEachPhotosDecodeOnceForTheBytesItWasMadeFrom) {
    const auto jpeg_of = [](std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
        image::Rgb8Image picture{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, shade)};
        auto bytes = image::encode_jpeg(std::move(picture), 90);
        EXPECT_TRUE(bytes.ok());
        return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
    };
    const auto a = jpeg_of(4200, 300, 40);
    const auto b = jpeg_of(4200, 300, 90);
    const auto half_a = image::decode_jpeg_at_scale(a, 2);
    const auto half_b = image::decode_jpeg_at_scale(b, 2);
    ASSERT_TRUE(half_a.ok() && half_b.ok());
    const std::size_t bytes = half_a->pixels.size();

    ScanDecodes decodes(2 * bytes);
    EXPECT_TRUE(decodes.leave(uid(1), a, *half_a));
    EXPECT_EQ(decodes.kept_bytes(), bytes);
    EXPECT_FALSE(decodes.take(uid(1), b)) << "other bytes";
    EXPECT_EQ(decodes.kept_bytes(), 0u) << "gone all the same";
    EXPECT_TRUE(decodes.leave(uid(1), a, *half_a));
    auto taken = decodes.take(uid(1), a);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, *half_a);
    EXPECT_FALSE(decodes.take(uid(1), a)) << "taken once";
    EXPECT_EQ(decodes.kept_bytes(), 0u);
    taken.reset();

    // Only the decode at the photo's whole-photo scale is the stage's.
    const auto quarter = image::decode_jpeg_at_scale(a, 4);
    ASSERT_TRUE(quarter.ok());
    EXPECT_FALSE(decodes.leave(uid(2), a, *quarter));
    EXPECT_FALSE(decodes.leave(uid(2), std::vector<std::uint8_t>{0xFF, 0xD8}, *half_a));

    // Within the budget: a third is not kept; a pass over the first's scene makes room.
    EXPECT_TRUE(decodes.leave(uid(3), a, *half_a));
    EXPECT_TRUE(decodes.leave(uid(4), b, *half_b));
    EXPECT_FALSE(decodes.leave(uid(5), a, *half_a));
    const base::Uuid scene[] = {uid(3), uid(9)};
    decodes.drop(scene);
    EXPECT_EQ(decodes.kept_bytes(), bytes);
    EXPECT_TRUE(decodes.leave(uid(5), a, *half_a));
    EXPECT_EQ(*decodes.take(uid(4), b), *half_b);

    // Never asked for, a decode goes once it is older than the longest wait, when the next
    // is left.
    ScanDecodes brief(2 * bytes, std::chrono::milliseconds(1));
    EXPECT_TRUE(brief.leave(uid(6), a, *half_a));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(brief.leave(uid(7), b, *half_b));
    EXPECT_EQ(brief.kept_bytes(), bytes);
    EXPECT_FALSE(brief.take(uid(6), a));

    // The scan, whose slots the decodes it left hold, makes room: with no pass of the stage
    // running (the stage waits for their scene to end) the decode left longest goes; while
    // one runs, only when the scan has waited past its patience.
    ScanDecodes waiting(3 * bytes);
    EXPECT_TRUE(waiting.leave(uid(10), a, *half_a));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(waiting.leave(uid(11), b, *half_b));
    waiting.pass_started();
    waiting.drop_oldest(/*even_while_taking=*/false);
    EXPECT_EQ(waiting.kept_bytes(), 2 * bytes);
    waiting.drop_oldest(/*even_while_taking=*/true);
    EXPECT_EQ(waiting.kept_bytes(), bytes);
    EXPECT_FALSE(waiting.take(uid(10), a)) << "the older went";
    waiting.pass_ended();
    waiting.drop_oldest(/*even_while_taking=*/false);
    EXPECT_EQ(waiting.kept_bytes(), 0u);
    EXPECT_FALSE(waiting.take(uid(11), b));
    waiting.drop_oldest(/*even_while_taking=*/false);  // nothing kept: nothing to do

    // The stage's decode of a photo is the scan's when it left one, else its own.
    EXPECT_TRUE(scan_decodes().leave(uid(8), a, *half_a));
    const auto whole = decode_whole_photo(uid(8), a);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(**whole, *half_a);
    EXPECT_EQ(scan_decodes().kept_bytes(), 0u);
    const auto decoded = decode_whole_photo(uid(8), b);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(**decoded, *half_b);
}

}  // namespace
}  // namespace tavo::engine::duplicates
