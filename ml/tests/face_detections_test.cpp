// Decoding the face detector's candidates: thresholds, merging of overlapping boxes, the
// lone-face rule, ordering, class scores and marking.

#include <gtest/gtest.h>

#include <vector>

#include "ml/face_detections.hpp"

namespace tavo::ml {
namespace {

// One detector candidate as a test writes it: corners in the order x1, y1, x2, y2, a detection
// score and three class logits.
struct Raw {
    std::array<float, 4> box;
    float score;
    std::array<float, 3> logits;
};

// Spreads the candidates over three flat arrays, the layout that the decoder reads: four box
// values, one score and three logits per row. The arrays are local and die on return, so the
// returned candidates have to hold their own values. An empty list gives views of zero rows, whose
// data pointer may be null.
std::vector<FaceCandidate> decode(const std::vector<Raw>& raw) {
    std::vector<float> boxes, scores, logits;
    for (const auto& r : raw) {
        boxes.insert(boxes.end(), r.box.begin(), r.box.end());
        scores.push_back(r.score);
        logits.insert(logits.end(), r.logits.begin(), r.logits.end());
    }
    const std::size_t n = raw.size();
    return decode_face_detections(StridedView<const float, 2>::contiguous(boxes.data(), {n, 4}),
                                  StridedView<const float, 1>::contiguous(scores.data(), {n}),
                                  StridedView<const float, 2>::contiguous(logits.data(), {n, 3}));
}

constexpr std::array<float, 3> kClass0 = {2, 0, 0};

TEST(FaceDetectionsTest, KeepsMergesAndOrdersCandidates) {
    struct Case {
        const char* what;
        std::vector<Raw> raw;
        // Results are ordered by falling score, so these two lists follow that order and not the
        // order of the raw candidates.
        std::vector<float> expected_scores;  // in result order
        std::vector<float> expected_x1;
    };
    // Boxes 0.2 wide and tall: shifted by 0.0667 they overlap by 0.5; by 0.1101 by 0.29.
    const std::vector<Case> cases = {
        {"a lone face below 0.95 is rejected", {{{0.1f, 0.1f, 0.3f, 0.3f}, 0.9f, kClass0}}, {}, {}},
        {"a lone sure face is kept", {{{0.1f, 0.1f, 0.3f, 0.3f}, 0.96f, kClass0}}, {0.96f}, {0.1f}},
        {"weak candidates are dropped",
         {{{0.1f, 0.1f, 0.3f, 0.3f}, 0.8f, kClass0}, {{0.6f, 0.6f, 0.8f, 0.8f}, 0.97f, kClass0}},
         {0.97f},
         {0.6f}},
        {"a stronger overlapping candidate replaces the kept one in place",
         {{{0.1f, 0.1f, 0.3f, 0.3f}, 0.85f, kClass0},
          {{0.6f, 0.6f, 0.8f, 0.8f}, 0.99f, kClass0},
          {{0.1f + 0.0667f, 0.1f, 0.3f + 0.0667f, 0.3f}, 0.9f, kClass0}},
         {0.99f, 0.9f},
         {0.6f, 0.1667f}},
        {"a weaker overlapping candidate is dropped",
         {{{0.1f, 0.1f, 0.3f, 0.3f}, 0.9f, kClass0},
          {{0.1f + 0.0667f, 0.1f, 0.3f + 0.0667f, 0.3f}, 0.85f, kClass0}},
         {},
         {}},
        {"an overlap below 0.3 keeps both, sorted by score",
         {{{0.1f, 0.1f, 0.3f, 0.3f}, 0.85f, kClass0},
          {{0.1f + 0.1101f, 0.1f, 0.3f + 0.1101f, 0.3f}, 0.9f, kClass0}},
         {0.9f, 0.85f},
         {0.2101f, 0.1f}},
        {"two empty boxes count as overlapping",
         {{{0.5f, 0.5f, 0.5f, 0.5f}, 0.96f, kClass0}, {{0.2f, 0.2f, 0.2f, 0.2f}, 0.97f, kClass0}},
         {0.97f},
         {0.2f}},
        {"equal scores keep their order",
         {{{0.0f, 0.0f, 0.1f, 0.1f}, 0.96f, kClass0}, {{0.5f, 0.5f, 0.6f, 0.6f}, 0.96f, kClass0}},
         {0.96f, 0.96f},
         {0.0f, 0.5f}},
        {"corners are clamped", {{{-0.2f, 0.1f, 1.4f, 0.3f}, 0.96f, kClass0}}, {0.96f}, {0.0f}},
        {"nothing kept", {}, {}, {}},
    };
    // Merging comes before the lone-face rule: where 0.9 absorbs the overlapping 0.85, a single
    // face is left, and 0.9 is below 0.95, so nothing remains. Two faces that do not merge may
    // both stay below 0.95, as 0.9 and 0.85 do. Empty boxes have no area to divide by, yet they
    // merge, and the stronger 0.97 stays.
    for (const auto& c : cases) {
        const auto faces = decode(c.raw);
        // Stops the test on a wrong count, since the loop below indexes the expected lists by the
        // number of faces found.
        ASSERT_EQ(faces.size(), c.expected_scores.size()) << c.what;
        for (std::size_t i = 0; i < faces.size(); ++i) {
            EXPECT_FLOAT_EQ(faces[i].score, c.expected_scores[i]) << c.what << " #" << i;
            // A tolerance, because sums such as 0.1f + 0.0667f need not round to the same float as
            // the literal 0.1667f.
            EXPECT_NEAR(faces[i].x1, c.expected_x1[i], 1e-6) << c.what << " #" << i;
            EXPECT_FALSE(faces[i].second_mark);
        }
    }
    // The table compares x1 alone, so the right edge is checked here: 1.4 is cut back to 1.
    const auto clamped = decode({{{-0.2f, 0.1f, 1.4f, 0.3f}, 0.96f, kClass0}});
    EXPECT_EQ(clamped[0].x2, 1.0f);
}

TEST(FaceDetectionsTest, ScoresAndMarksByClassAndHeight) {
    struct Case {
        const char* what;
        std::array<float, 3> logits;
        float height;        // of this face
        float other_height;  // of a second, class-0 face
        float class_score;
        bool marked;
    };
    // The class scores fit softmax probabilities weighted 1, 0.5 and 0 and rounded to two
    // decimals: logits 2, 0, 0 give 0.787 + 0.5 * 0.107 = 0.84. Logits 1, 0, 1 tie and have no
    // winner; such a face is marked when its score is above 0.42, it is the tallest and its height
    // is above 0.33. A largest third class counts as no winner too.
    const std::vector<Case> cases = {
        {"class 0 wins", {2, 0, 0}, 0.2f, 0.1f, 0.84f, true},
        {"class 1 wins inside the band", {0, 2, 0}, 0.2f, 0.1f, 0.5f, true},
        {"class 1 wins below the band", {-1, 0.5f, 0.45f}, 0.2f, 0.1f, 0.33f, false},
        {"no winner, small faces", {0, 0, 2}, 0.2f, 0.1f, 0.16f, false},
        {"no winner, tallest but low score", {0, 0, 2}, 0.5f, 0.1f, 0.16f, false},
        {"no winner, tallest and above 0.42", {1, 0, 1}, 0.5f, 0.1f, 0.5f, true},
        {"no winner, above 0.42 but not the tallest", {1, 0, 1}, 0.4f, 0.5f, 0.5f, false},
        {"no winner, above 0.42 but nobody taller than 0.33", {1, 0, 1}, 0.3f, 0.1f, 0.5f, false},
    };
    for (const auto& c : cases) {
        // The two boxes lie apart, so neither absorbs the other, and 0.99 against 0.98 puts the
        // face under test first in the result.
        const auto faces = decode({{{0.0f, 0.0f, 0.2f, c.height}, 0.99f, c.logits},
                                   {{0.6f, 0.0f, 0.8f, c.other_height}, 0.98f, kClass0}});
        ASSERT_EQ(faces.size(), 2u) << c.what;
        EXPECT_FLOAT_EQ(faces[0].class_score, c.class_score) << c.what;
        EXPECT_EQ(faces[0].marked, c.marked) << c.what;
        // The logits are handed on as they came in, not as probabilities.
        EXPECT_EQ(faces[0].class_logits, c.logits) << c.what;
    }
}

TEST(FaceDetectionsTest, ReadsStridedInputsAndTheShortestLength) {
    // Boxes with a fifth column, read through a transposed view; one more score than
    // boxes: the extra score is never read.
    const std::vector<float> boxes_t = {0.1f, 0.6f, 0.1f, 0.6f, 0.3f, 0.8f, 0.3f, 0.8f, 9, 9};
    const std::vector<float> scores = {0.96f, 0.97f, 0.99f};
    const std::vector<float> logits = {2, 0, 0, 0, 0, 2};
    // Strides count elements: the next box is 1 further, the next column 2 further. Box 1 thus
    // reads elements 1, 3, 5 and 7, which are 0.6, 0.6, 0.8 and 0.8; the fifth column, filled with
    // 9, must be ignored.
    const StridedView<const float, 2> boxes{boxes_t.data(), {2, 5}, {1, 2}};
    const auto faces =
        decode_face_detections(boxes, StridedView<const float, 1>::contiguous(scores.data(), {3}),
                               StridedView<const float, 2>::contiguous(logits.data(), {2, 3}));
    // Box rows set the limit of two. Had the third score been used, its 0.99 would have come first
    // and its box would have been read past the end of the array.
    ASSERT_EQ(faces.size(), 2u);
    // The second box comes first because 0.97 beats 0.96.
    EXPECT_FLOAT_EQ(faces[0].x1, 0.6f);
    EXPECT_FLOAT_EQ(faces[0].y2, 0.8f);
    EXPECT_FLOAT_EQ(faces[1].x2, 0.3f);

    // Too few columns is outside the detector's contract: nothing is decoded.
    const std::vector<float> narrow = {0.1f, 0.1f, 0.3f};
    // With three columns there is no y2, and reading a fourth value would leave the array. The
    // answer is an empty list, not an exception.
    EXPECT_TRUE(
        decode_face_detections(StridedView<const float, 2>::contiguous(narrow.data(), {1, 3}),
                               StridedView<const float, 1>::contiguous(scores.data(), {1}),
                               StridedView<const float, 2>::contiguous(logits.data(), {1, 3}))
            .empty());
}

}  // namespace
}  // namespace tavo::ml
