/*
 * Tests the helpers that order faces and turn scores and angles into comparable values. The
 * ordering tests give each box a small id, sort, and read the ids back, so the expected list shows
 * which key decided. The vector tests pin how ties, NaN and unusable input are settled. The angle
 * tests change one slot of otherwise equal records, so the returned pair of largest body and hand
 * differences comes from that slot.
 */
#include "engine/duplicates/faces.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/duplicates/tests/cascade_fixtures.hpp"

namespace tavo::engine::duplicates::faces_test {
namespace {

using testing::face;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

DuplicateFace boxed(int id, float xmin, float ymin, float xmax, float ymax) {
    auto f = face(id);
    f.xmin = xmin;
    f.ymin = ymin;
    f.xmax = xmax;
    f.ymax = ymax;
    return f;
}

// Takes the faces by value because order_faces sorts in place. The last id byte is read back as
// the small number that was given to boxed.
std::vector<int> order_of(std::vector<DuplicateFace> faces) {
    order_faces(faces);
    std::vector<int> out;
    for (const auto& f : faces) out.push_back(f.face_id.bytes()[15]);
    return out;
}

// In the first call the centres are (0.1, 0.7), (0.9, 0.1) and (0.1, 0.1). In the second all are
// (0.5, 0.5): ymin 0.3 puts 2 first, then xmin 0.3 puts 3 before 1.
TEST(OrderFacesTest, ByCentreThenEdgesThenId) {
    // Centre y first, then centre x.
    EXPECT_THAT(order_of({boxed(1, 0.0F, 0.6F, 0.2F, 0.8F), boxed(2, 0.8F, 0.0F, 1.0F, 0.2F),
                          boxed(3, 0.0F, 0.0F, 0.2F, 0.2F)}),
                ::testing::ElementsAre(3, 2, 1));
    // Same centre: ymin decides, then xmin.
    EXPECT_THAT(order_of({boxed(1, 0.4F, 0.4F, 0.6F, 0.6F), boxed(2, 0.3F, 0.3F, 0.7F, 0.7F),
                          boxed(3, 0.3F, 0.4F, 0.7F, 0.6F)}),
                ::testing::ElementsAre(2, 3, 1));
    // Identical boxes: the smaller face id first, whatever the input order.
    EXPECT_THAT(order_of({boxed(9, 0.1F, 0.1F, 0.2F, 0.2F), boxed(4, 0.1F, 0.1F, 0.2F, 0.2F)}),
                ::testing::ElementsAre(4, 9));
}

TEST(OrderFacesTest, FloatsCompareInTheirTotalOrder) {
    // With no height and x at 0, the centre and both y edges carry the same value, so y alone sets
    // the order.
    const auto at_y = [](int id, float y) { return boxed(id, 0.0F, y, 0.0F, y); };
    // -NaN < -inf < -1 < -0 < +0 < 1 < +inf < +NaN
    EXPECT_THAT(order_of({at_y(1, kNaN), at_y(2, kInf), at_y(3, 1.0F), at_y(4, 0.0F),
                          at_y(5, -0.0F), at_y(6, -1.0F), at_y(7, -kInf), at_y(8, -kNaN)}),
                ::testing::ElementsAre(8, 7, 6, 5, 4, 3, 2, 1));
    // Two equal NaN centres leave the choice to the ids; a plain < on the floats would be false
    // both ways.
    DuplicateFace a = at_y(1, kNaN);
    DuplicateFace b = at_y(2, kNaN);
    EXPECT_TRUE(face_order_less(a, b));
    EXPECT_FALSE(face_order_less(b, a));
    EXPECT_FALSE(face_order_less(a, a));
}

// The results match a scan that keeps its best only while it is strictly greater than the next
// entry. In the third list NaN thus displaces 0.9 and 0.2 displaces NaN, giving 3 although 0.9 is
// the largest number.
TEST(VectorStateTest, TiesGoToTheLaterIndexAndNaNGivesWay) {
    const std::vector<float> tie{0.1F, 0.4F, 0.1F, 0.4F, 0.0F};
    EXPECT_EQ(vector_state(tie), 3U);
    const std::vector<float> nan_first{kNaN, 0.2F, 0.1F};
    EXPECT_EQ(vector_state(nan_first), 1U);
    const std::vector<float> nan_after_best{0.1F, 0.9F, kNaN, 0.2F};
    EXPECT_EQ(vector_state(nan_after_best), 3U);
    const std::vector<float> single{0.5F};
    EXPECT_EQ(vector_state(single), 0U);
}

TEST(CosineSimilarityTest, ZeroForMismatchedEmptyOrZeroVectors) {
    const std::vector<float> a{1.0F, 2.0F, 2.0F};
    const std::vector<float> b{2.0F, 4.0F, 4.0F};
    const std::vector<float> shorter{1.0F, 2.0F};
    const std::vector<float> zero{0.0F, 0.0F, 0.0F};
    // The dot product is 18 and the lengths are 3 and 6, so 18 / 18 = 1.
    EXPECT_FLOAT_EQ(cosine_similarity(a, b), 1.0F);
    EXPECT_EQ(cosine_similarity(a, shorter), 0.0F);
    EXPECT_EQ(cosine_similarity({}, {}), 0.0F);
    EXPECT_EQ(cosine_similarity(a, zero), 0.0F);
}

TEST(FaceVectorsTest, KissClassesMergeIntoTheirLargestAndIntentionIsLeftOut) {
    data::MouthAssessment m;
    m.closed_smile = 1;
    m.mouth_angled_down = 2;
    m.neutral_closed = 3;
    m.open_smile = 4;
    m.open_wide_smile = 5;
    m.open_smile_with_tongue = 6;
    m.open_wide_smile_with_tongue = 7;
    m.neutral_open = 8;
    m.open_not_smiling = 9;
    m.pursed_lips = 10;
    m.tongue_out = 11;
    // The four kiss scores share the twelfth position: 0.7 is the largest, and the NaN ahead of it
    // must neither win nor spread.
    m.kissing = kNaN;
    m.one_kissing = 0.3F;
    m.almost_kissing = 0.7F;
    m.obscured_kissing = 0.2F;
    m.obscured_by_something = 13;
    m.intention_to_kiss = 99;
    EXPECT_THAT(mouth_vector(m),
                ::testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0.7F, 13));

    data::EyeAssessment e;
    e.mid_blink = 1;
    e.closed_eye = 2;
    e.partially_open_eye = 3;
    e.open_eye = 4;
    e.glasses = 5;
    e.not_in_view = 6;
    e.barely_open = 7;
    e.appears_closed_side_face = 8;
    e.appears_open_side_face = 9;
    EXPECT_THAT(eye_vector(e), ::testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9));
}

TEST(KeypointAngleDiffsTest, MarkersAndWrapping) {
    struct Case {
        std::string name;
        float x;
        float y;
        std::size_t index;  // below 9 a body angle, else a hand direction
        float body;
        float hand;
    };
    // -1 marks an unmeasured angle and -2 a phantom one. A single -1 gives 360, while -1 on both
    // sides or a phantom on one gives 0. A hand direction takes the shorter way round, so 350
    // against 10 is 20.
    const std::vector<Case> cases{
        {"body difference", 30, 45, 0, 15, 0},
        {"unmeasured against measured", -1, 40, 3, 360, 0},
        {"measured against unmeasured hand", 10, -1, 9, 0, 360},
        {"both unmeasured", -1, -1, 1, 0, 0},
        {"phantom against measured", -2, 40, 2, 0, 0},
        {"measured against phantom", 40, -2, 10, 0, 0},
        {"body angles do not wrap", 350, 10, 8, 340, 0},
        {"hand directions wrap", 350, 10, 9, 0, 20},
        {"NaN is never the largest", kNaN, 10, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoseAngles a;
        PoseAngles b;
        a.angles.fill(20.0F);
        b.angles.fill(20.0F);
        a.angles[c.index] = c.x;
        b.angles[c.index] = c.y;
        const std::vector<PoseAngles> ra{a};
        const std::vector<PoseAngles> rb{b};
        const auto [body, hand] = keypoint_angle_diffs(ra, rb);
        EXPECT_FLOAT_EQ(body, c.body);
        EXPECT_FLOAT_EQ(hand, c.hand);
    }
}

TEST(KeypointAngleDiffsTest, RecordsAreComparedIndexByIndex) {
    PoseAngles a;
    PoseAngles b;
    a.angles.fill(10.0F);
    b.angles.fill(10.0F);
    PoseAngles c = a;
    c.angles[5] = 60.0F;
    const std::vector<PoseAngles> ra{a, c};
    const std::vector<PoseAngles> rb{b, a};
    // The first records match; in the second, slot 5 holds 60 against 10, so the body maximum over
    // both is 50.
    EXPECT_EQ(keypoint_angle_diffs(ra, rb), std::pair(50.0F, 0.0F));
    EXPECT_EQ(keypoint_angle_diffs({}, {}), std::pair(0.0F, 0.0F));
}

}  // namespace
}  // namespace tavo::engine::duplicates::faces_test
