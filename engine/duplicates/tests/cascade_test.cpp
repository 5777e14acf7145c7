/*
 * Runs the duplicate cascade over small scenes held in memory and checks which pairs survive, why
 * the others are dropped and what is measured on the way. A scene starts out with photos that
 * pass, and each case spoils one or a few values, so the expected reason points at the test that
 * has to catch them. Pairs move through the metadata, faces, gaze, pose and segmentation levels in
 * that order, and a dropped pair reaches no later level. The recorded stage calls and the timings
 * show how much work a run did, and the memo tests check that known pairs cost none.
 */
#include "engine/duplicates/cascade.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/duplicates/tests/cascade_fixtures.hpp"

namespace tavo::engine::duplicates {
namespace {

using data::DuplicateAssessment;
using data::FilterReason;
using features::DuplicateThresholds;
using testing::add_embedding;
using testing::aid;
using ::testing::ElementsAre;
using testing::face;
using testing::FakeStages;
using ::testing::IsEmpty;
using testing::photo;
using ::testing::UnorderedElementsAre;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Pairs = std::vector<std::pair<base::Uuid, base::Uuid>>;

TEST(FilterReasonTest, EachCodeWritesItsStoredReasonAndLevel) {
    // The position in this list is the numeric code of the reason, so the order has to match the
    // enum exactly. Inserting a reason in the middle of one without the other shifts every later
    // row.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"metadata_rotation_mismatch", "metadata"},
        {"metadata_capture_time_diff_exceeded", "metadata"},
        {"metadata_focus_score_diff_exceeded", "metadata"},
        {"metadata_grey_score_diff_exceeded", "metadata"},
        {"metadata_iso_diff_exceeded", "metadata"},
        {"metadata_msms_below_min", "metadata"},
        {"metadata_missing_embedding", "metadata"},
        {"faces_match_count_mismatch", "faces"},
        {"faces_ymax_neg1", "faces"},
        {"faces_head_yaw_diff_exceeded", "faces"},
        {"faces_head_pitch_diff_exceeded", "faces"},
        {"faces_mouth_cosine_below_min", "faces"},
        {"faces_mouth_state_mismatch", "faces"},
        {"faces_eye_cosine_below_min", "faces"},
        {"faces_eye_state_mismatch", "faces"},
        {"faces_eye_icon_mismatch", "faces"},
        {"gaze_yaw_diff_exceeded", "gaze"},
        {"gaze_pitch_diff_exceeded", "gaze"},
        {"pose_match_count_mismatch", "pose"},
        {"pose_body_keypoint_diff_exceeded", "pose"},
        {"pose_hand_keypoint_diff_exceeded", "pose"},
        {"segmentation_iou_avg_exceeded", "segmentation"},
        {"segmentation_iou_abs_exceeded", "segmentation"},
        {"segmentation_centroid_dist_ratio_exceeded", "segmentation"},
        {"segmentation_sharpness_lapm_exceeded", "segmentation"},
        {"segmentation_sharpness_teng_exceeded", "segmentation"},
        {"segmentation_missing_mask", "segmentation"},
        {"segmentation_metrics_compute_failed", "segmentation"},
    };
    for (std::size_t code = 0; code < expected.size(); ++code) {
        const auto reason = static_cast<FilterReason>(code);
        DuplicateAssessment d;
        data::set_filtered(d, reason);
        EXPECT_EQ(d.filtered_reason, expected[code].first) << code;
        EXPECT_EQ(d.filtered_at_level, expected[code].second) << code;
        EXPECT_EQ(data::filter_reason_text(reason), expected[code].first);
        EXPECT_EQ(data::filter_level_text(reason), expected[code].second);
    }
    // The pass code clears a failure recorded before.
    DuplicateAssessment d;
    // A failure is written first so that the following call has something to clear; on a fresh
    // record the two checks below would hold without it.
    data::set_filtered(d, FilterReason::GazeYawDiffExceeded);
    data::set_filtered(d, FilterReason::Pass);
    EXPECT_EQ(d.filtered_reason, std::nullopt);
    EXPECT_EQ(d.filtered_at_level, std::nullopt);
    // The pass code comes right after the 28 failing codes, 0 to 27. A new failing reason placed
    // before it changes this number and needs a row in the table above.
    EXPECT_EQ(static_cast<int>(FilterReason::Pass), 28);
    EXPECT_EQ(data::filter_reason_text(FilterReason::Pass), "");
}

// Both orders of the two ids must lead to one record, and the larger id becomes the comparator: 9
// and 3 give the key (3, 9) with comparator 9.
TEST(AssessmentEntryTest, OnePairOneRecordKeyedBySmallerId) {
    AssessmentTable table;
    auto& first = assessment_entry(table, aid(9), aid(3));
    EXPECT_EQ(first.id.version(), 4);
    EXPECT_EQ(first.comparator_asset_id, aid(9));
    EXPECT_EQ(first.filtered_at_level, std::nullopt);
    EXPECT_EQ(first.rotation_match, std::nullopt);
    EXPECT_EQ(first.msms_similarity, std::nullopt);
    // Writing through the first reference and comparing addresses below shows that the second
    // lookup finds the record and does not build a new one.
    first.iso_diff = 1.0F;
    auto& again = assessment_entry(table, aid(3), aid(9));
    EXPECT_EQ(&first, &again);
    ASSERT_EQ(table.size(), 1U);
    EXPECT_EQ(table.begin()->first.a, aid(3));
    EXPECT_EQ(table.begin()->first.b, aid(9));
    // The first record is still read here through its old reference although a second one is being
    // inserted, so the table must keep references valid when it grows.
    EXPECT_NE(assessment_entry(table, aid(3), aid(4)).id, first.id);
}

TEST(PairKeyTest, ComparesIdsAsUnsignedBytesMostSignificantFirst) {
    base::Uuid::Bytes low{};
    base::Uuid::Bytes high{};
    low[0] = 0x7f;
    // The last byte is the larger one in the id that must sort first. A comparison starting from
    // the end would see 0xff against 0 and get the order wrong, just as a signed one would at the
    // first byte.
    low[15] = 0xff;
    high[0] = 0x80;  // a signed byte comparison would put this one first
    const auto key = PairKey::of(base::Uuid(high), base::Uuid(low));
    EXPECT_EQ(key.a, base::Uuid(low));
    EXPECT_EQ(key.b, base::Uuid(high));
    EXPECT_EQ(key, PairKey::of(base::Uuid(low), base::Uuid(high)));
}

// A scene whose photos all pass every level by default: each has the same embedding and
// one identical qualifying face.
struct Scene {
    // The order of this list is the order of the scene and decides which photos are neighbours,
    // independently of their ids and capture times.
    std::vector<data::Asset> assets;
    CascadeLookups lookups;
    FakeStages stages;
    // Nothing resets these counts between runs, and the stages keep their call lists as well. A
    // test that runs a scene twice therefore sees sums and has to compare with the values after
    // the first run.
    CascadeTimings timings;
    DuplicateThresholds thresholds;

    // The face gets the same number as the photo, so face(n).face_id is the key under which a test
    // stores the gaze or pose of photo n. Replacing the faces of a photo with other numbers breaks
    // that link.
    void add(int n, double seconds) {
        assets.push_back(photo(n, seconds));
        add_embedding(lookups, n);
        auto f = face(n);
        stages.stored_faces[aid(n)] = {f};
    }
    // Faces loaded in one run stay in the lookups for the next, because the members are passed on
    // and not copies made here. Without a memo every neighbouring pair is tested afresh.
    CascadeResult run(AssessmentMemo* memo = nullptr) {
        return run_duplicate_cascade(assets, lookups, stages, timings, thresholds, memo);
    }
};

TEST(CascadeFrameTest, NoPairsBelowTwoPhotosYetTheSceneCountsAndSegmentationIsAsked) {
    for (int n : {0, 1}) {
        Scene s;
        if (n == 1) s.add(1, 0);
        const auto result = s.run();
        EXPECT_THAT(result.surviving_pairs, IsEmpty());
        EXPECT_THAT(result.assessments, IsEmpty());
        EXPECT_EQ(s.timings.scenes, 1U);
        EXPECT_EQ(s.timings.metadata_pairs, 0U);
        // Segmentation is asked once with an empty set even when there is nothing to compare,
        // whereas the loading, gaze and pose stages are not called at all.
        ASSERT_EQ(s.stages.mask_calls.size(), 1U);
        EXPECT_THAT(s.stages.mask_calls[0], IsEmpty());
        EXPECT_THAT(s.stages.load_calls, IsEmpty());
        EXPECT_THAT(s.stages.gaze_calls, IsEmpty());
        EXPECT_THAT(s.stages.pose_calls, IsEmpty());
    }
}

TEST(CascadeFrameTest, OnlyNeighboursArePairedAndSurvivorsKeepInputOrder) {
    Scene s;
    // The later photo of the second pair has the smallest id of all.
    s.add(5, 0);
    // The ids are out of order on purpose: a survivor is reported as (7, 2), in scene order, while
    // its record is filed under (2, 7).
    s.add(7, 1);
    s.add(2, 2);
    const auto result = s.run();
    EXPECT_THAT(result.surviving_pairs,
                ElementsAre(std::pair{aid(5), aid(7)}, std::pair{aid(7), aid(2)}));
    ASSERT_EQ(result.assessments.size(), 2U);
    EXPECT_TRUE(result.assessments.contains(PairKey::of(aid(5), aid(7))));
    // Photos 5 and 2 are alike and only two seconds apart, so they have nothing that would drop
    // them if they were compared. The absent record shows that they never were, since 7 stands
    // between them.
    EXPECT_FALSE(result.assessments.contains(PairKey::of(aid(5), aid(2))));
    // The stored pair names the smaller id first, whatever the order in the scene.
    const auto& second = result.assessments.at(PairKey::of(aid(7), aid(2)));
    EXPECT_EQ(PairKey::of(aid(7), aid(2)).a, aid(2));
    EXPECT_EQ(second.comparator_asset_id, aid(7));
    EXPECT_EQ(second.filtered_at_level, std::nullopt);
    EXPECT_EQ(second.filtered_reason, std::nullopt);
    EXPECT_EQ(s.timings.metadata_pairs, 2U);
    EXPECT_EQ(s.timings.segmentation_pairs, 2U);
}

// One pair of photos run through the cascade after `setup` changed the default scene.
struct PairCase {
    std::string name;
    // Runs after both photos were added and before the cascade starts, so it can change photos,
    // lookups, thresholds or prepared stage data.
    std::function<void(Scene&)> setup;
    FilterReason expected;
    // Does nothing unless a case supplies it; a case without it is checked only for its reason,
    // its level and the number of survivors.
    std::function<void(const DuplicateAssessment&)> check = [](const DuplicateAssessment&) {};
};

// Every case gets a new scene of photos 1 and 2, taken one second apart, so no change leaks into
// the next one. The case name is attached to any failure message, as the assertions are shared by
// all cases.
void run_cases(const std::vector<PairCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.add(1, 0);
        s.add(2, 1);
        c.setup(s);
        const auto result = s.run();
        // The record is dereferenced right below, so a wrong count has to stop here. This returns
        // from the whole function, which means the cases after the failing one are not run.
        ASSERT_EQ(result.assessments.size(), 1U);
        const auto& d = result.assessments.begin()->second;
        const auto reason = data::filter_reason_text(c.expected);
        // A pair that passed has no reason, and the text of the pass code is empty, so
        // substituting an empty string lets one comparison serve both outcomes.
        EXPECT_EQ(d.filtered_reason.value_or(""), reason);
        EXPECT_EQ(d.filtered_at_level.value_or(""), data::filter_level_text(c.expected));
        EXPECT_EQ(result.surviving_pairs.size(), c.expected == FilterReason::Pass ? 1U : 0U);
        c.check(d);
    }
}

// Only the capture time of this photo is used. Going through photo() gives the same zero point as
// Scene::add, so at(30) against a photo added at second 1 is a gap of 29 seconds.
base::Timestamp at(double seconds) { return *photo(0, seconds).capture_time; }

TEST(CascadeMetadataLevelTest, TestsInOrderAndMeasuresEveryPair) {
    // Several cases here give a pair more than one fault, or set a limit that nothing could meet,
    // to show which test comes first or that a test is left out.
    run_cases({
        {"identical photos pass", [](Scene&) {}, FilterReason::Pass,
         [](const DuplicateAssessment& d) {
             EXPECT_EQ(d.rotation_match, true);
             EXPECT_FLOAT_EQ(d.capture_time_diff.value(), 1.0F);
             EXPECT_FLOAT_EQ(d.focus_score_diff.value(), 0.0F);
             EXPECT_FLOAT_EQ(d.grey_score_diff.value(), 0.0F);
             EXPECT_FLOAT_EQ(d.iso_diff.value(), 0.0F);
             EXPECT_FLOAT_EQ(d.msms_similarity.value(), 1.0F);
         }},
        {"a rotation mismatch still records every measurement",
         [](Scene& s) {
             // This pair has three faults: rotation, ISO and a removed embedding. Rotation is
             // reported because it is tested first, yet the ISO difference of 1600 - 400 = 1200 is
             // still recorded.
             s.assets[1].rotation = data::Rotation::CW90;
             s.lookups.isos[aid(2)] = 1600.0F;  // also fails, later in the order
             s.lookups.embeddings.erase(aid(2));
         },
         FilterReason::MetadataRotationMismatch,
         [](const DuplicateAssessment& d) {
             EXPECT_EQ(d.rotation_match, false);
             EXPECT_FLOAT_EQ(d.capture_time_diff.value(), 1.0F);
             EXPECT_FLOAT_EQ(d.iso_diff.value(), 1200.0F);
             EXPECT_EQ(d.msms_similarity, std::nullopt);
             // A pair dropped here has nothing of the later levels.
             EXPECT_EQ(d.head_yaw_diff, std::nullopt);
             EXPECT_EQ(d.eye_icon_equal, std::nullopt);
         }},
        {"two absent rotations are equal",
         [](Scene& s) {
             // Two empty optionals compare equal, so the pair counts as matching and the recorded
             // value is true, not absent.
             s.assets[0].rotation.reset();
             s.assets[1].rotation.reset();
         },
         FilterReason::Pass,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.rotation_match, true); }},
        {"an absent rotation differs from a present one",
         [](Scene& s) { s.assets[1].rotation.reset(); }, FilterReason::MetadataRotationMismatch},
        {"10.0004 s counts as 10 s and passes a limit of 10",
         [](Scene& s) { s.assets[1].capture_time = at(10.0004); }, FilterReason::Pass,
         [](const DuplicateAssessment& d) { EXPECT_FLOAT_EQ(d.capture_time_diff.value(), 10.0F); }},
        {"10.001 s fails a limit of 10", [](Scene& s) { s.assets[1].capture_time = at(10.001); },
         FilterReason::MetadataCaptureTimeDiffExceeded,
         [](const DuplicateAssessment& d) {
             // One full millisecond over the limit has to survive the rounding that drops the 0.4
             // ms of the case before. Rounding the gap more coarsely than to milliseconds would
             // turn this failure into a pass.
             EXPECT_FLOAT_EQ(d.capture_time_diff.value(), 10.001F);
         }},
        {"the gap counts the same when the later photo was taken first",
         [](Scene& s) { s.assets[0].capture_time = at(30); },
         FilterReason::MetadataCaptureTimeDiffExceeded,
         [](const DuplicateAssessment& d) { EXPECT_FLOAT_EQ(d.capture_time_diff.value(), 29.0F); }},
        {"a missing capture time skips the test and its measurement",
         [](Scene& s) {
             s.assets[1].capture_time.reset();
             // The usual gap of one second would exceed a limit of 0, so the pair can pass only if
             // the test is skipped and the absent time is not read as a gap of zero.
             s.thresholds.metadata.capture_time_diff_max = 0.0;
         },
         FilterReason::Pass,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.capture_time_diff, std::nullopt); }},
        {"focus difference above the limit",
         [](Scene& s) { s.lookups.focus_scores[aid(2)] = 52.5F; },
         FilterReason::MetadataFocusScoreDiffExceeded,
         [](const DuplicateAssessment& d) { EXPECT_FLOAT_EQ(d.focus_score_diff.value(), 2.5F); }},
        {"focus difference at the limit passes",
         [](Scene& s) { s.lookups.focus_scores[aid(2)] = 52.0F; }, FilterReason::Pass},
        {"a photo without focus skips the focus test",
         [](Scene& s) {
             s.lookups.focus_scores.erase(aid(2));
             // Even a difference of 0 lies above -1, so this limit would drop any pair whose focus
             // is compared. Passing therefore proves that the test did not run.
             s.thresholds.metadata.focus_score_diff_max = -1.0F;
         },
         FilterReason::Pass,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.focus_score_diff, std::nullopt); }},
        {"grey difference above the limit",
         [](Scene& s) {
             s.lookups.grey_scores[aid(2)] = 0.75F;
             // The scores are 0.5 and 0.75, a difference of 0.25, which this limit of 0.2 turns
             // into a failure whatever the default is.
             s.thresholds.metadata.grey_score_diff_max = 0.2F;
         },
         FilterReason::MetadataGreyScoreDiffExceeded},
        {"ISO difference above the limit", [](Scene& s) { s.lookups.isos[aid(2)] = 1600.0F; },
         FilterReason::MetadataIsoDiffExceeded},
        {"an empty embedding table fails the pair", [](Scene& s) { s.lookups.embeddings.clear(); },
         FilterReason::MetadataMissingEmbedding,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.msms_similarity, std::nullopt); }},
        {"one photo without embedding fails the pair",
         [](Scene& s) { s.lookups.embeddings.erase(aid(1)); },
         FilterReason::MetadataMissingEmbedding},
        {"embeddings of 512 and 256 values have similarity 0",
         [](Scene& s) {
             // Both vectors have their single 1 on axis 0, so comparing just the first 256 values
             // would give a similarity of 1. The result must be 0 because the lengths differ.
             add_embedding(s.lookups, 1, 512);
             add_embedding(s.lookups, 2, 256);
         },
         FilterReason::MetadataMsmsBelowMin,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.msms_similarity, 0.0F); }},
        {"a zero embedding has similarity 0",
         [](Scene& s) { s.lookups.embeddings[aid(2)].assign(8, 0.0F); },
         FilterReason::MetadataMsmsBelowMin},
        {"orthogonal embeddings fall below the minimum",
         [](Scene& s) { add_embedding(s.lookups, 2, 8, 3); }, FilterReason::MetadataMsmsBelowMin,
         [](const DuplicateAssessment& d) { EXPECT_FLOAT_EQ(d.msms_similarity.value(), 0.0F); }},
        {"cosine similarity of two close embeddings",
         [](Scene& s) {
             // Both vectors have length 5 and their dot product is 12 + 12 = 24, so the cosine is
             // 24 / 25 = 0.96. They are not unit vectors, so leaving out the division by the
             // lengths would give 24.
             s.lookups.embeddings[aid(1)] = {3.0F, 4.0F};
             s.lookups.embeddings[aid(2)] = {4.0F, 3.0F};
             // Set just above 0.96, so that the measured similarity falls short by 0.01.
             s.thresholds.metadata.msms_similarity_min = 0.97F;
         },
         FilterReason::MetadataMsmsBelowMin,
         [](const DuplicateAssessment& d) { EXPECT_FLOAT_EQ(d.msms_similarity.value(), 0.96F); }},
        {"the ISO test comes before the embedding's presence",
         [](Scene& s) {
             // Either fault alone would drop the pair. The ISO reason wins, so the check for an
             // embedding must not be moved ahead of the simple difference tests.
             s.lookups.embeddings.erase(aid(2));
             s.lookups.isos[aid(2)] = 1600.0F;
         },
         FilterReason::MetadataIsoDiffExceeded},
    });
}

// A NaN difference or similarity fails no test: the pair goes on to the next level.
TEST(CascadeMetadataLevelTest, NotANumberFailsNoTest) {
    // A comparison such as greater-than or less-than is false when one side is NaN, so a test has
    // to ask whether the value is beyond the limit. Asking whether it is within the limit and
    // negating the answer looks equivalent but would drop these pairs.
    run_cases({
        {"NaN focus", [](Scene& s) { s.lookups.focus_scores[aid(2)] = kNaN; }, FilterReason::Pass,
         [](const DuplicateAssessment& d) { EXPECT_TRUE(std::isnan(d.focus_score_diff.value())); }},
        {"NaN grey", [](Scene& s) { s.lookups.grey_scores[aid(1)] = kNaN; }, FilterReason::Pass},
        {"NaN ISO", [](Scene& s) { s.lookups.isos[aid(2)] = kNaN; }, FilterReason::Pass},
        {"NaN in an embedding", [](Scene& s) { s.lookups.embeddings[aid(2)][0] = kNaN; },
         FilterReason::Pass,
         [](const DuplicateAssessment& d) { EXPECT_TRUE(std::isnan(d.msms_similarity.value())); }},
        {"NaN head yaw",
         [](Scene& s) { s.stages.stored_faces[aid(2)][0].head_direction->yaw = kNaN; },
         FilterReason::Pass},
        {"NaN gaze",
         [](Scene& s) {
             // The first value is the pitch and the second the yaw. Each angle is NaN on one side
             // only, so both differences become NaN, and the 100 degrees on the other face must
             // not count by themselves.
             s.stages.gaze[face(1).face_id] = {0.0F, kNaN};
             s.stages.gaze[face(2).face_id] = {kNaN, 100.0F};
         },
         FilterReason::Pass},
        {"NaN pose angle",
         [](Scene& s) {
             // Both photos need a pose here, because a pose on one side only would fail on the
             // number of posed faces before any angle is compared. All angles agree except the NaN
             // at index 0.
             PoseAngles a;
             PoseAngles b;
             a.angles.fill(10.0F);
             b.angles.fill(10.0F);
             b.angles[0] = kNaN;
             s.stages.pose[face(1).face_id] = a;
             s.stages.pose[face(2).face_id] = b;
         },
         FilterReason::Pass},
    });
}

// The faces of photo 1 and photo 2 replaced by `a` and `b`.
void set_faces(Scene& s, std::vector<DuplicateFace> a, std::vector<DuplicateFace> b) {
    // The lists may be given in any order, as the fake loader sorts its copy before handing it
    // out. Faces are paired by that sorted position, so the box coordinates chosen in a case
    // decide which faces meet.
    s.stages.stored_faces[aid(1)] = std::move(a);
    s.stages.stored_faces[aid(2)] = std::move(b);
}

DuplicateFace with_score(DuplicateFace f, float score) {
    f.main_subject_score = score;
    return f;
}

TEST(CascadeFacesLevelTest, AlignedFacesAreComparedInOrder) {
    run_cases({
        {"two qualifying faces against one",
         [](Scene& s) { set_faces(s, {face(1, 0.2F), face(2, 0.8F)}, {face(3)}); },
         FilterReason::FacesMatchCountMismatch},
        {"a face below the main-subject minimum does not count",
         [](Scene& s) {
             // A score of 0.89 is just too low, which leaves one qualifying face on each side. If
             // the second face counted, the pair would fail with two against one.
             set_faces(s, {face(1, 0.2F), with_score(face(2, 0.8F), 0.89F)}, {face(3, 0.2F)});
         },
         FilterReason::Pass},
        {"a NaN main-subject score never qualifies",
         [](Scene& s) { set_faces(s, {with_score(face(1), kNaN)}, {face(3)}); },
         FilterReason::FacesMatchCountMismatch},
        {"a qualifying face with ymax -1",
         [](Scene& s) {
             auto f = face(3);
             // The face still qualifies, so the counts agree and the pair fails for this value
             // alone.
             f.ymax = -1.0F;
             // Also an icon mismatch, which is tested later.
             f.eye_icon = data::Icon::EyesClosed;
             set_faces(s, {face(1)}, {f});
         },
         FilterReason::FacesYmaxNeg1},
        {"head yaw difference above the limit",
         [](Scene& s) { s.stages.stored_faces[aid(2)][0].head_direction->yaw = 7.5F; },
         FilterReason::FacesHeadYawDiffExceeded,
         [](const DuplicateAssessment& d) { EXPECT_FLOAT_EQ(d.head_yaw_diff.value(), 7.5F); }},
        {"head pitch difference above the limit",
         [](Scene& s) { s.stages.stored_faces[aid(2)][0].head_direction->pitch = -8.0F; },
         FilterReason::FacesHeadPitchDiffExceeded},
        {"mouth cosine below the minimum",
         [](Scene& s) {
             auto& m = *s.stages.stored_faces[aid(2)][0].mouth;
             // Photo 1 keeps 0.9 for neutral_closed and 0.05 for closed_smile. Going by the values
             // set here, the dot product is 0.0925 and the cosine about 0.11.
             m.neutral_closed = 0.1F;
             m.open_smile = 0.9F;
         },
         FilterReason::FacesMouthCosineBelowMin},
        {"mouth states differ",
         [](Scene& s) {
             // A minimum of 0 takes the cosine test out of the way, since these values are not
             // negative. Otherwise the lower cosine, about 0.67, might drop the pair before the
             // states are compared.
             s.thresholds.faces.mouth_cosine_min = 0.0F;
             auto& m = *s.stages.stored_faces[aid(2)][0].mouth;
             // The state follows the largest value: closed_smile with 0.5 here, against
             // neutral_closed with 0.9 on photo 1.
             m.neutral_closed = 0.4F;
             m.closed_smile = 0.5F;
         },
         FilterReason::FacesMouthStateMismatch,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.mouth_state_equal, false); }},
        {"both faces in the neutral band forgive the mouth state",
         [](Scene& s) {
             s.thresholds.faces.mouth_cosine_min = 0.0F;
             auto& a = *s.stages.stored_faces[aid(1)][0].mouth;
             auto& b = *s.stages.stored_faces[aid(2)][0].mouth;
             // Clearing both assessments removes the 0.9 and 0.05 that face() put in, so only the
             // two neutral values set below take part.
             a = {};
             b = {};
             a.neutral_open = 0.4F;  // state: neutral_open
             a.neutral_closed = 0.3F;
             b.neutral_open = 0.3F;  // state: neutral_closed
             b.neutral_closed = 0.4F;
         },
         FilterReason::Pass,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.mouth_state_equal, false); }},
        {"one face outside the band forgives nothing",
         [](Scene& s) {
             s.thresholds.faces.mouth_cosine_min = 0.0F;
             auto& a = *s.stages.stored_faces[aid(1)][0].mouth;
             auto& b = *s.stages.stored_faces[aid(2)][0].mouth;
             a = {};
             b = {};
             a.neutral_open = 0.4F;
             a.neutral_closed = 0.3F;
             // Only this value differs from the case before, 0.1 where it was 0.3, and it takes
             // photo 2 out of the band. Photo 1 is still inside, which shows that both faces have
             // to be in it.
             b.neutral_open = 0.1F;
             b.neutral_closed = 0.4F;
         },
         FilterReason::FacesMouthStateMismatch},
        {"eye cosine below the minimum",
         [](Scene& s) {
             auto& e = *s.stages.stored_faces[aid(2)][0].eyes;
             // Photo 1 has 0.9 open and 0.05 closed, so the large values now sit on opposite
             // states. The dot product is 0.09 + 0.045 = 0.135 and the cosine about 0.17.
             e.open_eye = 0.1F;
             e.closed_eye = 0.9F;
         },
         FilterReason::FacesEyeCosineBelowMin},
        {"eye states differ",
         [](Scene& s) {
             // As with the mouth, the cosine test is switched off so that the state comparison is
             // reached. The largest value is then 0.5 for partially open, against 0.9 for open on
             // photo 1.
             s.thresholds.faces.eye_cosine_min = 0.0F;
             auto& e = *s.stages.stored_faces[aid(2)][0].eyes;
             e.open_eye = 0.45F;
             e.partially_open_eye = 0.5F;
         },
         FilterReason::FacesEyeStateMismatch,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.eye_state_equal, false); }},
        {"eye icons differ",
         [](Scene& s) { s.stages.stored_faces[aid(2)][0].eye_icon = data::Icon::MidBlink; },
         FilterReason::FacesEyeIconMismatch,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.eye_icon_equal, false); }},
        {"an absent icon differs from a present one",
         [](Scene& s) { s.stages.stored_faces[aid(2)][0].eye_icon.reset(); },
         FilterReason::FacesEyeIconMismatch},
        {"faces without assessments are compared on their icons only",
         [](Scene& s) {
             // The assessments are removed from both photos, but the icon that face() set remains.
             // The later checks tell an unmeasured value, which stays absent, from a compared one,
             // which is true.
             for (int n : {1, 2}) {
                 auto& f = s.stages.stored_faces[aid(n)][0];
                 f.head_direction.reset();
                 f.mouth.reset();
                 f.eyes.reset();
             }
         },
         FilterReason::Pass,
         [](const DuplicateAssessment& d) {
             EXPECT_EQ(d.head_yaw_diff, std::nullopt);
             EXPECT_EQ(d.mouth_cosine_similarity, std::nullopt);
             EXPECT_EQ(d.mouth_state_equal, std::nullopt);
             EXPECT_EQ(d.eye_state_equal, std::nullopt);
             EXPECT_EQ(d.eye_icon_equal, true);
         }},
        {"photos without qualifying faces pass with nothing measured",
         [](Scene& s) { set_faces(s, {}, {with_score(face(3), 0.1F)}); }, FilterReason::Pass,
         [](const DuplicateAssessment& d) {
             // No faces are aligned at all here, so even the icon comparison stays absent, unlike
             // in the case before, where two faces met and their icons were equal.
             EXPECT_EQ(d.head_yaw_diff, std::nullopt);
             EXPECT_EQ(d.eye_icon_equal, std::nullopt);
         }},
        {"photos the loader knows nothing of pass", [](Scene& s) { s.stages.stored_faces.clear(); },
         FilterReason::Pass},
        {"a qualifying middle face meets a non-qualifying first face",
         [](Scene& s) {
             // A sorts as [low, mid, high]; only mid qualifies. B has one qualifying face,
             // so index 0 is aligned: A's first face (not qualifying) meets it.
             auto low = with_score(face(1, 0.5F, 0.1F), 0.2F);
             // This icon makes the pairing visible: the low face against face 4 is a mismatch,
             // while the qualifying middle face against face 4 would pass.
             low.eye_icon = data::Icon::EyesClosed;
             auto high = with_score(face(3, 0.5F, 0.9F), 0.2F);
             // The faces are handed over from high to low, so the case also depends on the sorting
             // done when they are loaded.
             set_faces(s, {high, face(2, 0.5F, 0.5F), low}, {face(4, 0.5F, 0.5F)});
         },
         FilterReason::FacesEyeIconMismatch},
        {"measurements cover the aligned pairs after the one that fails",
         [](Scene& s) {
             // The heights 0.2 and 0.8 are the same on both photos, so face 1 meets face 3 and
             // face 2 meets face 4.
             auto a1 = face(1, 0.5F, 0.2F);
             auto a2 = face(2, 0.5F, 0.8F);
             auto b1 = face(3, 0.5F, 0.2F);
             auto b2 = face(4, 0.5F, 0.8F);
             b1.head_direction->yaw = 9.0F;   // fails here
             b2.head_direction->yaw = 12.0F;  // the largest difference
             b2.head_direction->pitch = 3.0F;
             b2.eye_icon = data::Icon::Glasses;
             set_faces(s, {a1, a2}, {b1, b2});
         },
         FilterReason::FacesHeadYawDiffExceeded,
         [](const DuplicateAssessment& d) {
             // The reason comes from the first aligned pair with its 9 degrees, but the
             // measurements run over both pairs: yaw 12, pitch 3 and the unequal icon all stem
             // from the second. Stopping at the first failure would record 9, 0 and true.
             EXPECT_FLOAT_EQ(d.head_yaw_diff.value(), 12.0F);
             EXPECT_FLOAT_EQ(d.head_pitch_diff.value(), 3.0F);
             EXPECT_EQ(d.eye_icon_equal, false);
             EXPECT_FLOAT_EQ(d.mouth_cosine_similarity.value(), 1.0F);
             EXPECT_EQ(d.gaze_yaw_diff, std::nullopt);
         }},
        {"the largest difference ignores NaN when another value exists",
         [](Scene& s) {
             auto a1 = face(1, 0.5F, 0.2F);
             auto a2 = face(2, 0.5F, 0.8F);
             auto b1 = face(3, 0.5F, 0.2F);
             auto b2 = face(4, 0.5F, 0.8F);
             // The NaN comes first on purpose. A running maximum that starts with it and replaces
             // it only when a larger value appears would stay NaN for good, because 2 is not
             // greater than NaN.
             b1.head_direction->yaw = kNaN;
             b2.head_direction->yaw = 2.0F;
             set_faces(s, {a1, a2}, {b1, b2});
         },
         FilterReason::Pass,
         [](const DuplicateAssessment& d) { EXPECT_FLOAT_EQ(d.head_yaw_diff.value(), 2.0F); }},
    });
}

TEST(CascadeGazeLevelTest, WrappedDifferencesOfAlignedFaces) {
    // Sets the gaze of the default faces of photos 1 and 2. The two angles are given as pitch,
    // then yaw.
    const auto gaze = [](Scene& s, GazeAngles a, GazeAngles b) {
        s.stages.gaze[face(1).face_id] = a;
        s.stages.gaze[face(2).face_id] = b;
    };
    // Yaw is tested before pitch: the second case differs by 15 degrees of yaw and 20 of pitch,
    // and the yaw is reported although the third case shows that 9.5 degrees of pitch already
    // fail.
    run_cases({
        {"179 and -179 degrees of yaw differ by 2",
         [&](Scene& s) { gaze(s, {0.0F, 179.0F}, {0.0F, -179.0F}); }, FilterReason::Pass,
         [](const DuplicateAssessment& d) {
             // The plain difference is 179 + 179 = 358 degrees. Going the other way round the
             // circle it is 360 - 358 = 2, which is what gets compared and recorded.
             EXPECT_FLOAT_EQ(d.gaze_yaw_diff.value(), 2.0F);
             EXPECT_FLOAT_EQ(d.gaze_pitch_diff.value(), 0.0F);
         }},
        {"yaw difference above the limit",
         [&](Scene& s) { gaze(s, {0.0F, 10.0F}, {20.0F, 25.0F}); },
         FilterReason::GazeYawDiffExceeded},
        {"pitch difference above the limit",
         [&](Scene& s) { gaze(s, {0.0F, 10.0F}, {9.5F, 10.0F}); },
         FilterReason::GazePitchDiffExceeded},
        {"a face without gaze cannot fail",
         [&](Scene& s) { s.stages.gaze[face(1).face_id] = {50.0F, 50.0F}; }, FilterReason::Pass,
         [](const DuplicateAssessment& d) {
             // With a gaze on one side only there is no difference to form, so the 50 degrees of
             // face 1 are not measured against an assumed zero.
             EXPECT_EQ(d.gaze_yaw_diff, std::nullopt);
             EXPECT_EQ(d.gaze_pitch_diff, std::nullopt);
             // The faces level measured before the gaze level passed it.
             EXPECT_EQ(d.eye_icon_equal, true);
         }},
        {"the first aligned pair with a gaze on both is measured, not the largest",
         [](Scene& s) {
             set_faces(s, {face(1, 0.5F, 0.2F), face(2, 0.5F, 0.8F)},
                       {face(3, 0.5F, 0.2F), face(4, 0.5F, 0.8F)});
             // Faces 1 and 3 meet first and differ by 3 degrees of yaw and 1 of pitch; faces 2 and
             // 4 differ by 30 degrees of yaw. The pair is dropped for yaw, yet the recorded value
             // is 3, so it need not be the one that caused the failure. The faces level differs
             // here, as it records the largest difference.
             s.stages.gaze[face(1).face_id] = {1.0F, 1.0F};
             s.stages.gaze[face(3).face_id] = {2.0F, 4.0F};
             s.stages.gaze[face(2).face_id] = {0.0F, 0.0F};
             s.stages.gaze[face(4).face_id] = {0.0F, 30.0F};
         },
         FilterReason::GazeYawDiffExceeded,
         [](const DuplicateAssessment& d) {
             EXPECT_FLOAT_EQ(d.gaze_yaw_diff.value(), 3.0F);
             EXPECT_FLOAT_EQ(d.gaze_pitch_diff.value(), 1.0F);
             // Dropped at gaze: nothing of the pose level.
             EXPECT_EQ(d.keypoint_max_angle_diff, std::nullopt);
         }},
    });
}

// Gives every keypoint the same angle, so that a case can change a single index and know that
// nothing else differs.
PoseAngles angles(float value) {
    PoseAngles p;
    p.angles.fill(value);
    return p;
}

TEST(CascadePoseLevelTest, KeypointAnglesOfFacesWithAPose) {
    // Puts a pose on both default faces. With equal counts on the two photos, the cases that use
    // it get past the count test and reach the angles.
    const auto pose = [](Scene& s, PoseAngles a, PoseAngles b) {
        s.stages.pose[face(1).face_id] = a;
        s.stages.pose[face(2).face_id] = b;
    };
    run_cases({
        {"equal poses pass", [&](Scene& s) { pose(s, angles(90.0F), angles(90.0F)); },
         FilterReason::Pass,
         [](const DuplicateAssessment& d) {
             EXPECT_EQ(d.keypoint_max_angle_diff, 0.0F);
             EXPECT_EQ(d.keypoint_hand_max_angle_diff, 0.0F);
         }},
        {"an unmeasured angle against a measured one differs by 360",
         [&](Scene& s) {
             auto a = angles(40.0F);
             // The value -1 marks an angle that was not measured. Against a measured 40 it counts
             // as 360, not as the arithmetic difference of 41.
             a.angles[0] = -1.0F;
             pose(s, a, angles(40.0F));
         },
         FilterReason::PoseBodyKeypointDiffExceeded,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.keypoint_max_angle_diff, 360.0F); }},
        {"a limit of 360 lets that through",
         [&](Scene& s) {
             // The difference is exactly 360 and only a value above the limit fails, so equality
             // passes.
             s.thresholds.pose.kp_max_abs_diff_max = 360.0F;
             auto a = angles(40.0F);
             a.angles[0] = -1.0F;
             pose(s, a, angles(40.0F));
         },
         FilterReason::Pass},
        {"a phantom keypoint is never compared",
         [&](Scene& s) {
             auto a = angles(40.0F);
             // Unlike -1, the value -2 takes the keypoint out of the comparison. Index 2 belongs
             // to the body and index 10 to the hands, so both maxima are covered; each stays at
             // 170 - 40 = 130, where a plain subtraction would have given 172.
             a.angles[2] = -2.0F;
             a.angles[10] = -2.0F;
             pose(s, a, angles(170.0F));
             // Both limits are raised far above 130 so that the pair passes and only the measured
             // values matter.
             s.thresholds.pose.kp_max_abs_diff_max = 1000.0F;
             s.thresholds.pose.kp_hand_max_abs_diff_max = 1000.0F;
         },
         FilterReason::Pass,
         [](const DuplicateAssessment& d) {
             EXPECT_EQ(d.keypoint_max_angle_diff, 130.0F);
             EXPECT_EQ(d.keypoint_hand_max_angle_diff, 130.0F);
         }},
        {"body difference above the limit",
         [&](Scene& s) {
             auto b = angles(90.0F);
             // Only this body angle differs, by 104 - 90 = 14 degrees.
             b.angles[4] = 104.0F;
             pose(s, angles(90.0F), b);
         },
         FilterReason::PoseBodyKeypointDiffExceeded},
        {"hand directions wrap round the circle",
         [&](Scene& s) {
             auto a = angles(90.0F);
             auto b = angles(90.0F);
             // The two hand angles at index 9 are 20 degrees apart across zero, not 340, and those
             // at index 10 are 61 apart. The recorded maximum of 61 shows that the first pair was
             // wrapped.
             a.angles[9] = 350.0F;
             b.angles[9] = 10.0F;
             a.angles[10] = 0.0F;
             b.angles[10] = 61.0F;
             pose(s, a, b);
         },
         FilterReason::PoseHandKeypointDiffExceeded,
         [](const DuplicateAssessment& d) { EXPECT_EQ(d.keypoint_hand_max_angle_diff, 61.0F); }},
        {"different numbers of posed faces",
         [&](Scene& s) { s.stages.pose[face(1).face_id] = angles(90.0F); },
         FilterReason::PoseMatchCountMismatch,
         [](const DuplicateAssessment& d) {
             EXPECT_EQ(d.keypoint_max_angle_diff, 360.0F);
             EXPECT_EQ(d.keypoint_hand_max_angle_diff, std::nullopt);
         }},
        {"photos without pose angles pass with nothing measured", [](Scene&) {}, FilterReason::Pass,
         [](const DuplicateAssessment& d) {
             // Neither photo has a posed face, so the counts agree at 0. The values stay absent
             // and are not 0, which would mean that equal poses had been compared.
             EXPECT_EQ(d.keypoint_max_angle_diff, std::nullopt);
             EXPECT_EQ(d.keypoint_hand_max_angle_diff, std::nullopt);
         }},
        {"faces that do not qualify still count",
         [&](Scene& s) {
             // Face 3 scores 0 and is left out of the count at the faces level, which sees one
             // against one. The pose level counts every face with a pose, so it sees two against
             // one.
             set_faces(s, {face(1), with_score(face(3, 0.1F), 0.0F)}, {face(2)});
             s.stages.pose[face(1).face_id] = angles(90.0F);
             s.stages.pose[face(3).face_id] = angles(90.0F);
             s.stages.pose[face(2).face_id] = angles(90.0F);
         },
         FilterReason::PoseMatchCountMismatch},
    });
}

// A 10 x 10 mask whose foreground is the rectangle of rows [y0, y1) and columns [x0, x1).
ForegroundEntry block(std::uint32_t y0, std::uint32_t y1, std::uint32_t x0, std::uint32_t x1) {
    // Pixels are stored row by row, ten to a row, and start as background. The end bounds are
    // exclusive and may be at most 10, since nothing checks the index: block(2, 8, 2, 8) sets 6 x
    // 6 = 36 pixels.
    ForegroundEntry e{ForegroundMask{10, 10, std::vector<std::uint8_t>(100, 0)}, 0.0, 0.0};
    for (auto y = y0; y < y1; ++y) {
        for (auto x = x0; x < x1; ++x) e.mask.pixels[y * 10 + x] = 1;
    }
    return e;
}

TEST(CascadeSegmentationTest, WithoutAModelEveryPoseSurvivorPasses) {
    Scene s;
    s.add(1, 0);
    s.add(2, 1);
    // Photo 2 has no mask, which would fail the pair if the level ran.
    s.stages.stored_masks[aid(1)] = block(2, 8, 2, 8);
    const auto result = s.run();
    EXPECT_THAT(result.surviving_pairs, ElementsAre(std::pair{aid(1), aid(2)}));
    ASSERT_EQ(s.stages.mask_calls.size(), 1U);
    // The stage is asked for masks of both photos even though it then reports that it has no
    // model. That answer makes the cascade skip the level, so the pair passes with no segmentation
    // value recorded.
    EXPECT_THAT(s.stages.mask_calls[0], UnorderedElementsAre(aid(1), aid(2)));
    const auto& d = result.assessments.begin()->second;
    EXPECT_EQ(d.filtered_at_level, std::nullopt);
    EXPECT_EQ(d.seg_iou_avg, std::nullopt);
}

TEST(CascadeSegmentationTest, WithAModelTheMasksDecide) {
    Scene s;
    for (int n = 1; n <= 4; ++n) s.add(n, n);
    // Without this the level would be skipped and all three pairs would survive, whatever the
    // masks say.
    s.stages.segmentation_available = true;
    s.stages.stored_masks[aid(1)] = block(2, 8, 2, 8);
    s.stages.stored_masks[aid(2)] = block(2, 8, 2, 8);
    // The bar covers 20 pixels and the block 36, with 12 in common, so plain overlap is 12 / 44,
    // about 0.27. Both shapes are centred on the same point, so the outline differs and not the
    // position.
    s.stages.stored_masks[aid(3)] = block(0, 10, 4, 6);  // a tall bar
    const auto result = s.run();
    EXPECT_THAT(result.surviving_pairs, ElementsAre(std::pair{aid(1), aid(2)}));
    const auto& passed = result.assessments.at(PairKey::of(aid(1), aid(2)));
    EXPECT_EQ(passed.filtered_at_level, std::nullopt);
    // Despite its name the value measures a difference: identical masks give 0, and a pair is
    // dropped when it gets too large.
    EXPECT_EQ(passed.seg_iou_avg, 0.0F);
    // Every face is a main subject, so sharpness is not compared.
    EXPECT_EQ(passed.sharpness_lapm_diff, std::nullopt);
    const auto& reshaped = result.assessments.at(PairKey::of(aid(2), aid(3)));
    EXPECT_EQ(reshaped.filtered_reason, "segmentation_iou_avg_exceeded");
    EXPECT_EQ(reshaped.filtered_at_level, "segmentation");
    // Photo 4 was given no mask, so the pair is dropped before anything is measured and the value
    // stays absent.
    const auto& unmasked = result.assessments.at(PairKey::of(aid(3), aid(4)));
    EXPECT_EQ(unmasked.filtered_reason, "segmentation_missing_mask");
    EXPECT_EQ(unmasked.seg_iou_avg, std::nullopt);
}

TEST(CascadeStagesTest, EachStageSeesOnlyThePhotosOfPairsStillAlive) {
    Scene s;
    for (int n = 1; n <= 6; ++n) s.add(n, n);
    s.lookups.embeddings.erase(aid(6));                               // (5,6) dropped at metadata
    s.stages.stored_faces[aid(4)][0].eye_icon = data::Icon::Glasses;  // (3,4), (4,5) at faces
    s.stages.gaze[face(2).face_id] = {40.0F, 0.0F};                   // (1,2), (2,3) at gaze
    s.stages.gaze[face(1).face_id] = {0.0F, 0.0F};
    s.stages.gaze[face(3).face_id] = {0.0F, 0.0F};
    // Photo 1's faces are loaded already, by an earlier run of the same pass.
    s.lookups.faces[aid(1)] = s.stages.stored_faces[aid(1)];
    // The gaze is filled in as well, yet photo 1 still appears in the gaze request below: having
    // faces already spares a photo the loading but not the gaze stage.
    s.lookups.faces[aid(1)][0].gaze = GazeAngles{0.0F, 0.0F};

    const auto result = s.run();
    EXPECT_THAT(result.surviving_pairs, IsEmpty());
    ASSERT_EQ(s.stages.load_calls.size(), 1U);
    // Photo 1 is left out because its faces are in the lookups, and photo 6 because its only pair
    // was dropped at the metadata level.
    EXPECT_THAT(s.stages.load_calls[0], ElementsAre(aid(2), aid(3), aid(4), aid(5)));
    ASSERT_EQ(s.stages.gaze_calls.size(), 1U);
    EXPECT_THAT(s.stages.gaze_calls[0], UnorderedElementsAre(aid(1), aid(2), aid(3)));
    // No pair got past the gaze level, so the pose stage is not called, while segmentation is
    // still asked with an empty set.
    EXPECT_THAT(s.stages.pose_calls, IsEmpty());
    ASSERT_EQ(s.stages.mask_calls.size(), 1U);
    EXPECT_THAT(s.stages.mask_calls[0], IsEmpty());
    EXPECT_EQ(result.assessments.at(PairKey::of(aid(5), aid(6))).filtered_at_level, "metadata");
    EXPECT_EQ(result.assessments.at(PairKey::of(aid(4), aid(5))).filtered_at_level, "faces");
    EXPECT_EQ(result.assessments.at(PairKey::of(aid(2), aid(3))).filtered_at_level, "gaze");

    // Each count is the number of pairs that entered the level, not the number that passed it: 5
    // at metadata, 4 after losing (5,6), 2 after losing both pairs of photo 4, then none.
    EXPECT_EQ(s.timings.metadata_pairs, 5U);
    EXPECT_EQ(s.timings.faces_pairs, 4U);
    EXPECT_EQ(s.timings.gaze_pairs, 2U);
    EXPECT_EQ(s.timings.pose_pairs, 0U);
    EXPECT_EQ(s.timings.segmentation_pairs, 0U);

    // A second run over the same lookups loads no face again.
    s.run();
    // The stage is still called, because pairs survive the metadata level again, but its list is
    // empty as the lookups kept all faces. The pairs themselves are tested again without a memo,
    // which brings the metadata count to 10.
    ASSERT_EQ(s.stages.load_calls.size(), 2U);
    EXPECT_THAT(s.stages.load_calls[1], IsEmpty());
    EXPECT_EQ(s.timings.scenes, 2U);
    EXPECT_EQ(s.timings.metadata_pairs, 10U);
}

TEST(CascadeStagesTest, TheInferenceStagesAreAnnouncedAtDebugLevel) {
    // The capture has to exist before the cascade runs and has to admit the debug level, or the
    // messages looked for below would not be in it.
    base::log::ScopedCapture capture(base::log::Level::Debug);
    Scene s;
    for (int n = 1; n <= 3; ++n) s.add(n, n);
    s.run();
    // Photo 2 belongs to both pairs but is counted once, which makes 3 assets from 2 pairs.
    EXPECT_TRUE(capture->contains(
        base::log::Level::Debug, "Running gaze inference on 3 assets from 2 face-surviving pairs"));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Debug, "Running pose inference on 3 assets from 2 gaze-surviving pairs"));
    const auto records = capture->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().target, "tavo_revera_engin::scan::duplicates");
}

TEST(CascadeMemoTest, KnownPairsAreReusedUntestedAndNewOnesWrittenBack) {
    Scene s;
    for (int n = 1; n <= 4; ++n) s.add(n, n);
    AssessmentMemo memo;
    DuplicateAssessment passed;
    passed.id = aid(100);
    passed.comparator_asset_id = aid(3);
    // This marks the record: photos 2 and 3 have the same ISO, so testing them would give 0.
    // Finding 7 in the result proves that the stored record was taken over.
    passed.iso_diff = 7.0F;
    // The ids are given in descending order here and looked up in ascending order below; the key
    // is the same either way.
    memo[PairKey::of(aid(3), aid(2))] = passed;
    DuplicateAssessment filtered;
    filtered.id = aid(101);
    filtered.comparator_asset_id = aid(4);
    data::set_filtered(filtered, FilterReason::GazeYawDiffExceeded);
    memo[PairKey::of(aid(3), aid(4))] = filtered;

    const auto result = s.run(&memo);
    // The memo's passed pair comes first, then this run's survivors.
    EXPECT_THAT(result.surviving_pairs,
                ElementsAre(std::pair{aid(2), aid(3)}, std::pair{aid(1), aid(2)}));
    EXPECT_EQ(result.assessments.at(PairKey::of(aid(2), aid(3))), passed);
    EXPECT_EQ(result.assessments.at(PairKey::of(aid(3), aid(4))), filtered);
    // Of the three neighbouring pairs only (1, 2) is unknown to the memo. The filtered pair (3, 4)
    // is not tried again either, so photos 3 and 4 need no faces.
    EXPECT_EQ(s.timings.metadata_pairs, 1U);
    ASSERT_EQ(s.stages.load_calls.size(), 1U);
    EXPECT_THAT(s.stages.load_calls[0], ElementsAre(aid(1), aid(2)));
    // The pair tested here is now in the memo, with the id it got.
    ASSERT_EQ(memo.size(), 3U);
    EXPECT_EQ(memo.at(PairKey::of(aid(1), aid(2))),
              result.assessments.at(PairKey::of(aid(1), aid(2))));

    // The next run with the same memo tests nothing.
    const auto again = s.run(&memo);
    // The count is a running sum, so staying at 1 means that the second run tested no pair.
    EXPECT_EQ(s.timings.metadata_pairs, 1U);
    // All pairs now come from the memo and appear in scene order. In the first run (1, 2) was
    // newly tested and therefore came after (2, 3), so the order of survivors depends on what the
    // memo already held.
    EXPECT_THAT(again.surviving_pairs,
                ElementsAre(std::pair{aid(1), aid(2)}, std::pair{aid(2), aid(3)}));
}

TEST(CascadeMemoTest, AnEmptyMemoTestsEveryPair) {
    Scene s;
    for (int n = 1; n <= 3; ++n) s.add(n, n);
    // An empty memo differs from none only in that the results are written into it: both pairs of
    // the three photos are tested and both are stored.
    AssessmentMemo memo;
    s.run(&memo);
    EXPECT_EQ(s.timings.metadata_pairs, 2U);
    EXPECT_EQ(memo.size(), 2U);
}

TEST(CascadeTimingsTest, TextNamesEveryLevelInWholeMilliseconds) {
    CascadeTimings t;
    t.scenes = 3;
    t.metadata_pairs = 10;
    t.faces_pairs = 8;
    t.gaze_pairs = 6;
    t.pose_pairs = 4;
    t.segmentation_pairs = 2;
    // Durations are rounded to the nearest millisecond and not cut off: 1.4 ms gives 1, 2000.6 ms
    // gives 2001, 2.6 ms gives 3 and 0.4 ms gives 0. The durations left unset here still appear in
    // the text, as 0ms.
    t.metadata_check = std::chrono::microseconds(1'400);
    t.faces_populate = std::chrono::seconds(2) + std::chrono::microseconds(600);
    t.faces_check = std::chrono::microseconds(2'600);
    t.gaze_populate = std::chrono::milliseconds(30);
    t.segmentation_check = std::chrono::nanoseconds(400'000);
    EXPECT_EQ(
        format_cascade_timings(t),
        "scenes=3 | metadata: 1ms (10 pairs) | faces: populate 2001ms, check 3ms (8 pairs) | "
        "gaze: populate 30ms, check 0ms (6 pairs) | pose: populate 0ms, check 0ms (4 pairs) | "
        "segmentation: populate 0ms, check 0ms (2 pairs)");
}

}  // namespace
}  // namespace tavo::engine::duplicates
