// The scores that compare the photos of one scene: relative sharpness, the people grouping
// of the scene and the learn-to-rank scores with their closed-eye and mid-blink penalties.

#include "engine/scan/scene/member_scores.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/scan/scene/sharpness.hpp"

namespace tavo::engine::scan::scene {
namespace {

using query::learn2rank::ClosedEyeFace;
using query::learn2rank::Learn2RankRecord;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares the lists position by position, so a right score at the wrong member fails. The size
// assertion comes first because it leaves this helper on a mismatch, before the loop indexes
// `expected` with the positions of `got`. It leaves only the helper, so a table test still goes on
// to its next case.
void expect_scores(const std::vector<float>& got, const std::vector<float>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "member " << i << ": " << got[i];
        } else {
            EXPECT_FLOAT_EQ(got[i], expected[i]) << "member " << i;
        }
    }
}

// The expected numbers fit sobel * (1 - 0.75 * q * logistic(-z)) with z = (laplacian - m) / scale,
// where m is the median Laplacian and q the logistic of the coherence. In the first case the photo
// with Laplacian 1 has z = -1 / 1.8 = -0.556, logistic(0.556) = 0.635 and 1 - 0.375 * 0.635 =
// 0.762. A photo at the median has z = 0 and keeps 0.8125 of its Sobel score.
TEST(RelativeSharpness, LowersTheSobelScoreOfBlurredMembers) {
    struct Case {
        const char* name;
        std::vector<SaliencySharpness> values;  // sobel, laplacian, coherence
        std::vector<float> expected;
    };
    // Two cases expect the Sobel score untouched, whatever the coherence: equal Laplacians have a
    // range and a MAD of 0, so there is no scale to divide by, and a single member has nothing to
    // be compared with.
    const std::vector<Case> cases = {
        // m = 2, MAD = 1, scale = 1.8 (0.2 x 9 beats 1.4826), q = 0.5.
        {"the range sets the scale",
         {{1, 1, 0.35F}, {1, 2, 0.35F}, {1, 10, 0.35F}},
         {0.7617161870002747F, 0.8125F, 0.9956472516059875F}},
        // m = 2, MAD = 1, scale = 1.4826 (0.2 x 4 = 0.8 is less).
        {"the MAD sets the scale",
         {{2, 0, 0.35F}, {2, 1, 0.35F}, {2, 2, 0.35F}, {2, 3, 0.35F}, {2, 4, 0.35F}},
         {1.4045276641845703F, 1.5031189918518066F, 1.625F, 1.7468810081481934F,
          1.8454723358154297F}},
        // Even count: m = 5 between the middle values 0 and 10.
        {"an even number of members",
         {{1, 0, 0.35F}, {1, 0, 0.35F}, {1, 10, 0.35F}, {1, 10, 0.35F}},
         {0.7515594959259033F, 0.7515594959259033F, 0.8734405040740967F, 0.8734405040740967F}},
        // Coherence 2.0 is 20.6 widths above the centre: the logistic's bound value, not
        // 1 / (1 + e^-20.6). Coherence 0 nearly removes the penalty.
        {"the coherence logistic and its bound",
         {{1, 1, 2.0F}, {1, 2, 0.43F}, {1, 10, 0.0F}},
         {0.5234352350234985F, 0.7258530259132385F, 0.9998917579650879F}},
        {"all Laplacians equal: the Sobel scores",
         {{0.4F, 3, 0.9F}, {0.6F, 3, 0.1F}},
         {0.4F, 0.6F}},
        {"one member: its Sobel score", {{0.3F, 100, 5}}, {0.3F}},
        {"no members", {}, {}},
        // A NaN Laplacian spoils its own score only. The range passes over it (1..10) and
        // the medians sort it above every value: m = 10, MAD = 9.
        {"a NaN Laplacian",
         {{1, 1, 0.35F}, {1, kNaN, 0.35F}, {1, 10, 0.35F}},
         {0.7515594959259033F, kNaN, 0.8125F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_scores(relative_sharpness_scores(c.values), c.expected);
    }
}

// Takes the record's fields in order: raw score, mid-blink, primary subject, closed-eye faces.
// Passing `{}` for an optional one means no value, which is not the same as 0.
Learn2RankRecord l2r(float raw, std::optional<float> midblink = std::nullopt,
                     std::optional<float> primary = std::nullopt,
                     std::vector<ClosedEyeFace> closed = {}) {
    return Learn2RankRecord{raw, midblink, primary, std::move(closed)};
}

TEST(SceneRankingScores, PlaceClosedEyesAndMidBlinksBelowTheScene) {
    struct Case {
        const char* name;
        // Decides which closed-eye faces count. A group checks the yaw only, so pitches of 0.0 and
        // 0.9 both count; a pair checks yaw and pitch, bounds included; other counts none.
        SceneGroupKind kind;
        std::vector<Learn2RankRecord> records;
        // Caps a mid-blinking primary subject at this value minus the primary probability. With
        // -3.0 and 0.5 the cap is -3.5, below the 0.2 - 0.5 = -0.3 found without it, so it
        // applies. With 0.0 and 0.1 it is -0.1, and the lower -0.3 stands.
        float penalty;
        std::vector<float> expected;
    };
    // A frontal face with closed eyes, pitched too far for a pair scene.
    const ClosedEyeFace pitched{0.95F, 0.5F, 0.9F};
    // The group and pair cases share these records and differ only in the kind. Once the pitch
    // window drops the face of the first photo, the mid-blink is measured from 0.5 instead of
    // -0.45.
    const std::vector<Learn2RankRecord> spec_scene = {l2r(0.9F, {}, {}, {pitched}), l2r(0.5F, 0.6F),
                                                      l2r(0.7F)};
    const std::vector<Case> cases = {
        {"group: closed eyes below the lowest raw score, mid-blink below those",
         SceneGroupKind::group,
         spec_scene,
         -3.0F,
         {0.5F - 0.95F, 0.5F - 0.95F - 0.6F, 0.7F}},
        {"pair: the pitch window leaves the face out",
         SceneGroupKind::pair,
         spec_scene,
         -3.0F,
         {0.9F, 0.5F - 0.6F, 0.7F}},
        {"other: closed eyes never count",
         SceneGroupKind::other,
         {l2r(0.9F, {}, {}, {{0.95F, 0.5F, 0.5F}}), l2r(0.5F, 0.6F), l2r(0.7F)},
         -3.0F,
         {0.9F, 0.5F - 0.6F, 0.7F}},
        {"a mid-blink takes in its own closed eyes and sets no floor",
         SceneGroupKind::group,
         {l2r(0.9F, 0.6F, {}, {{0.9F, 0.5F, 0.5F}}), l2r(0.5F), l2r(0.7F, {}, {}, {pitched})},
         -3.0F,
         {0.5F - 0.95F - 0.9F, 0.5F, 0.5F - 0.95F}},
        {"the lowest closed-eye score is the mid-blink floor",
         SceneGroupKind::group,
         {l2r(0.9F, {}, {}, {{0.2F, 0.5F, 0.5F}}), l2r(0.8F, {}, {}, {{0.9F, 0.5F, 0.5F}}),
          l2r(0.6F), l2r(0.7F, 0.5F)},
         -3.0F,
         {0.6F - 0.2F, 0.6F - 0.9F, 0.6F, 0.6F - 0.9F - 0.5F}},
        {"a mid-blinking primary subject is capped by the penalty",
         SceneGroupKind::other,
         {l2r(0.8F, 0.5F, 0.5F), l2r(0.2F)},
         -3.0F,
         {-3.5F, 0.2F}},
        {"the cap only ever lowers a score",
         SceneGroupKind::other,
         {l2r(0.8F, 0.5F, 0.1F), l2r(0.2F)},
         0.0F,
         {0.2F - 0.5F, 0.2F}},
        {"the largest counting probability of a photo",
         SceneGroupKind::group,
         {l2r(0.5F, {}, {}, {{0.86F, 0.5F, 0.5F}, {0.99F, 0.1F, 0.5F}, {0.9F, 0.6F, 0.0F}}),
          l2r(1.0F)},
         -3.0F,
         {0.5F - 0.9F, 1.0F}},
        {"window bounds count, values just outside do not",
         SceneGroupKind::pair,
         {l2r(1.0F, {}, {}, {{0.9F, kClosedEyeYawMin, kClosedEyePitchMax}}),
          l2r(1.0F, {}, {}, {{0.9F, kClosedEyeYawMax, kClosedEyePitchMin}}),
          l2r(1.0F, {}, {}, {{0.9F, 0.3638F, 0.5F}}), l2r(1.0F, {}, {}, {{0.9F, 0.5F, 0.5834F}})},
         -3.0F,
         {1.0F - 0.9F, 1.0F - 0.9F, 1.0F, 1.0F}},
        {"NaN coordinates never count, NaN probabilities are passed over",
         SceneGroupKind::pair,
         {l2r(1.0F, {}, {}, {{0.99F, kNaN, 0.5F}, {0.98F, 0.5F, kNaN}}),
          l2r(1.0F, {}, {}, {{kNaN, 0.5F, 0.5F}, {0.9F, 0.5F, 0.5F}}),
          l2r(1.0F, {}, {}, {{kNaN, 0.5F, 0.5F}})},
         -3.0F,
         {1.0F, 1.0F - 0.9F, 1.0F}},
        {"a NaN raw score does not lower the floor",
         SceneGroupKind::group,
         {l2r(kNaN), l2r(0.5F, {}, {}, {{0.5F, 0.5F, 0.5F}}), l2r(0.8F, 0.3F)},
         -3.0F,
         {kNaN, 0.0F, -0.3F}},
        {"no members", SceneGroupKind::group, {}, -3.0F, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const Learn2RankRecord*> records;
        for (const auto& r : c.records) records.push_back(&r);
        expect_scores(scene_ranking_scores(c.kind, records, c.penalty), c.expected);
    }
}

// A photo's faces: `posed` gives three frontal faces side by side, otherwise `n` faces
// with no head direction.
SceneAssetData photo(int faces, bool posed = false,
                     std::optional<std::string> category = std::nullopt) {
    // Faces are 0.1 wide and start 0.15 apart, so they never overlap: three of them span 0.1 to
    // 0.2, 0.25 to 0.35 and 0.4 to 0.5.
    SceneAssetData d;
    for (int i = 0; i < faces; ++i) {
        query::faces::FaceWithAssessments f;
        f.face.xmin = 0.1F + 0.15F * static_cast<float>(i);
        f.face.xmax = f.face.xmin + 0.1F;
        f.face.ymin = 0.1F;
        f.face.ymax = 0.2F;
        f.face.objness = 0.9F;
        if (posed) f.head_direction = data::HeadDirection{{}, {}, 0.0F, 0.0F};
        d.scene_meta.faces.push_back(f);
    }
    // Without a category the photo gets no tags at all, which leaves the decision to its faces.
    // Tags that lack a category are a different input, and the test below sets them by hand.
    if (category) {
        query::semantic_tags::SemanticTags tags;
        tags.category = category;
        d.semantic_tags = tags;
    }
    return d;
}

// If any record carries tags, only the tagged records vote, each by its label; otherwise every
// record votes by its faces. The class with the most votes wins, and a tie goes to the one that
// appeared first: two, posed, posed, two gives two votes each, and pair came first.
TEST(SceneGroupKindOf, TagsDecideWhenPresentOtherwiseTheFaces) {
    const SceneAssetData posed = photo(3, true);
    const SceneAssetData two = photo(2);
    const SceneAssetData one = photo(1);
    const SceneAssetData none = photo(0);
    // Each label disagrees with the faces of its own photo, so an answer taken from the faces
    // would fail: no face for the pair, one for the group, and two for the candid, whose label is
    // neither pair nor group.
    const SceneAssetData tagged_pair = photo(0, false, "pair");
    const SceneAssetData tagged_group = photo(1, false, "group");
    const SceneAssetData tagged_candid = photo(2, false, "candid");
    // By its faces this photo would be a group. It has to come out as other, because the presence
    // of tags, even without a label, is what silences the faces.
    SceneAssetData tags_without_category = photo(3, true);
    tags_without_category.semantic_tags = query::semantic_tags::SemanticTags{};

    struct Case {
        const char* name;
        std::vector<const SceneAssetData*> records;
        SceneGroupKind expected;
    };
    const std::vector<Case> cases = {
        {"the faces of a posed group shot", {&posed}, SceneGroupKind::group},
        {"two faces", {&two}, SceneGroupKind::pair},
        {"one face", {&one}, SceneGroupKind::other},
        {"no faces", {&none}, SceneGroupKind::other},
        {"the most frequent class", {&posed, &two, &two}, SceneGroupKind::pair},
        {"a tie goes to the class seen first", {&two, &posed, &posed, &two}, SceneGroupKind::pair},
        {"a tie with other seen first", {&one, &posed}, SceneGroupKind::other},
        {"no records", {}, SceneGroupKind::other},
        // Only the tagged members are asked; the posed faces of the others do not count.
        {"tags on some members only", {&posed, &tagged_pair, &posed}, SceneGroupKind::pair},
        {"a group label", {&two, &tagged_group}, SceneGroupKind::group},
        {"another label", {&posed, &tagged_candid, &posed}, SceneGroupKind::other},
        {"tags without a label", {&tags_without_category, &posed}, SceneGroupKind::other},
    };
    const ml::scene::ScenesPlusPlusParams params;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scene_group_kind(c.records, params), c.expected);
    }
}

// The ids differ in their last byte only, so numbers from 0 to 255 stay distinct. The scene below
// holds 0 to 2, which leaves 9 free as a stranger.
base::Uuid member(int n) {
    base::Uuid::Bytes b{};
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// Three photos of a pair (two faces each) with every input, in a generator with or without
// learn-to-rank; the third has closed eyes on a frontal, level face.
SceneGenerator scene_of_three(bool learn2rank, bool all_sharpness = true, bool all_l2r = true) {
    SceneGenerator generator =
        SceneGenerator::create({}, feature_flags::ScenesPlusPlusSettings{}, {learn2rank, -3.0F});
    // These are the values of the first relative sharpness case, so its expected scores hold here
    // too, rearranged into the order in which the members are asked for.
    const std::vector<SaliencySharpness> sharpness = {{1, 1, 0.35F}, {1, 2, 0.35F}, {1, 10, 0.35F}};
    for (int n = 0; n < 3; ++n) {
        SceneAssetData d = photo(2);
        d.asset_id = member(n);
        d.path = "/s/" + std::to_string(n) + ".jpg";
        d.capture_time_ms = 1000 * n;
        if (all_sharpness || n != 1) d.saliency_sharpness = sharpness[static_cast<std::size_t>(n)];
        if (all_l2r || n != 1) {
            d.learn2rank = n == 2 ? l2r(0.2F, {}, {}, {{0.9F, 0.5F, 0.5F}}) : l2r(0.5F + 0.1F * n);
        }
        generator.receive_asset_data(std::move(d));
    }
    return generator;
}

// Sharpness and ranking are dropped independently: one member without the input empties that score
// for the whole scene and leaves the other score alone. The group kind needs no complete scene,
// but it is left unset when learn-to-rank is off.
TEST(SceneMemberScoresOf, EachScoreIsAllOrNothingForTheScene) {
    // Member order, not capture order: the scores follow it.
    const std::vector<base::Uuid> members = {member(2), member(0), member(1)};
    {
        const auto scores = member_scores(scene_of_three(true), members);
        ASSERT_TRUE(scores.relative_sharpness);
        expect_scores(*scores.relative_sharpness,
                      {0.9956472516059875F, 0.7617161870002747F, 0.8125F});
        EXPECT_EQ(scores.group_kind, SceneGroupKind::pair);
        ASSERT_TRUE(scores.scene_ranking);
        // The lowest raw score is 0.2, that of the closed-eye photo itself.
        expect_scores(*scores.scene_ranking, {0.2F - 0.9F, 0.5F, 0.6F});
    }
    {
        const auto scores = member_scores(scene_of_three(true, false, true), members);
        EXPECT_FALSE(scores.relative_sharpness);
        EXPECT_TRUE(scores.scene_ranking);
    }
    {
        const auto scores = member_scores(scene_of_three(true, true, false), members);
        EXPECT_TRUE(scores.relative_sharpness);
        EXPECT_EQ(scores.group_kind, SceneGroupKind::pair);  // derived all the same
        EXPECT_FALSE(scores.scene_ranking);
    }
    {
        const auto scores = member_scores(scene_of_three(false), members);
        EXPECT_TRUE(scores.relative_sharpness);
        EXPECT_FALSE(scores.group_kind);
        EXPECT_FALSE(scores.scene_ranking);
    }
    {
        // A member the generator does not hold has neither input.
        const std::vector<base::Uuid> with_stranger = {member(0), member(9)};
        const auto scores = member_scores(scene_of_three(true), with_stranger);
        EXPECT_FALSE(scores.relative_sharpness);
        EXPECT_EQ(scores.group_kind, SceneGroupKind::pair);
        EXPECT_FALSE(scores.scene_ranking);
    }
    {
        // The scores depend on the members asked for, not on everything the generator holds.
        // Alone, photo 1 has its plain Sobel score of 1.0 instead of 0.8125, and the raw 0.2 of
        // photo 2 plays no part.
        const auto scores = member_scores(scene_of_three(true), std::vector<base::Uuid>{member(1)});
        ASSERT_TRUE(scores.relative_sharpness);
        expect_scores(*scores.relative_sharpness, {1.0F});
        ASSERT_TRUE(scores.scene_ranking);
        expect_scores(*scores.scene_ranking, {0.6F});
    }
}

}  // namespace
}  // namespace tavo::engine::scan::scene
