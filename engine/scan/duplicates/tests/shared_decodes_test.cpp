// The decodes the pose and segmentation stages hand each other: the first stage to decode a
// photo leaves it, the other takes it once, and the budget and the photos both stages have
// had bound what is kept.

#include "engine/scan/duplicates/shared_decodes.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::duplicates {
namespace {

using query::testing::uid;

jaypeg::Rgb8Image image(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, value)};
}

SharedImage picture(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    return std::make_shared<const jaypeg::Rgb8Image>(image(w, h, value));
}

TEST(SharedDecodesTest, TheFirstDecodeIsLeftForTheOtherStageOnce) {
    SharedDecodes decodes;
    EXPECT_FALSE(decodes.take(uid(1)));  // nobody decoded it yet
    decodes.leave(uid(1), picture(4, 2, 7));
    EXPECT_EQ(decodes.kept_bytes(), 24u);
    const auto taken = decodes.take(uid(1));
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, image(4, 2, 7));
    EXPECT_EQ(decodes.kept_bytes(), 0u);
    EXPECT_FALSE(decodes.take(uid(1)));  // taken once
    // Both stages had it: a later decode of it is kept for nobody.
    decodes.leave(uid(1), picture(4, 2, 7));
    EXPECT_EQ(decodes.kept_bytes(), 0u);
}

TEST(SharedDecodesTest, TheOtherStageReadsTheVeryDecodeLeft) {
    SharedDecodes decodes;
    const SharedImage made = picture(3, 3, 9);
    decodes.leave(uid(1), made);
    const SharedImage taken = decodes.take(uid(1));
    EXPECT_EQ(taken.get(), made.get());
    EXPECT_EQ(made.use_count(), 2);  // the stage that made it and the one that took it
}

TEST(SharedDecodesTest, APhotoBothStagesDecodedAtOnceKeepsNoCopy) {
    SharedDecodes decodes;
    EXPECT_FALSE(decodes.take(uid(1)));
    EXPECT_FALSE(decodes.take(uid(1)));
    decodes.leave(uid(1), picture(2, 2, 1));
    decodes.leave(uid(1), picture(2, 2, 1));
    EXPECT_EQ(decodes.kept_bytes(), 0u);
    EXPECT_FALSE(decodes.take(uid(1)));
}

TEST(SharedDecodesTest, CopiesBeyondTheBudgetAreNotKept) {
    SharedDecodes decodes(30);
    decodes.leave(uid(1), picture(2, 2, 1));  // 12 bytes
    decodes.leave(uid(2), picture(3, 2, 2));  // 18 more: 30
    decodes.leave(uid(3), picture(1, 1, 3));  // over
    EXPECT_EQ(decodes.kept_bytes(), 30u);
    EXPECT_FALSE(decodes.take(uid(3)));
    ASSERT_TRUE(decodes.take(uid(2)));
    // Room again, but photo 3 was had by one stage already and is not kept now.
    decodes.leave(uid(3), picture(1, 1, 3));
    EXPECT_EQ(decodes.kept_bytes(), 12u);
    decodes.leave(uid(4), picture(1, 1, 4));
    EXPECT_EQ(decodes.kept_bytes(), 15u);
}

}  // namespace
}  // namespace tavo::engine::scan::duplicates
