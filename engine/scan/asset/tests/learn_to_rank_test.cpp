// The main-subject and learn-to-rank step: the per-face record, the mid-blink and blinking
// rules at their boundaries, the stored record, the step's gates and failures with a
// fusion model whose worker answers a scripted score, and the pixels it takes over from the
// subject-and-scene pass.

#include "engine/scan/asset/learn_to_rank.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/mpsc.hpp"
#include "base/log.hpp"
#include "engine/scan/asset/subject_scene_pass.hpp"
#include "engine/scan/asset/tests/pass_test_support.hpp"
#include "image/tests/fixtures.hpp"
#include "ml/convnext_fusion.hpp"

namespace tavo::engine::scan::asset::learn_to_rank_test {
namespace {

using base::log::Level;
using ml::convnext_fusion::ConvnextFusionModel;
using ml::convnext_fusion::ConvnextFusionRequest;
using query::faces::FaceAssessmentSet;
using query::testing::TestDb;
using query::testing::uid;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The main-subject numbers are distinct from one another, so a record that swaps two of them fails
// on the exact slot. The box is the same for each n; only the ids differ.
DetectedFace face_of(int n) {
    DetectedFace f;
    f.face.id = uid(n);
    f.face.xmin = 0.1f;
    f.face.xmax = 0.3f;
    f.face.ymin = 0.2f;
    f.face.ymax = 0.6f;
    f.main_subject = data::MainSubjectAssessment{f.face.id, 0.77f, 0.1f, 0.0f, 0.7f, 0.2f, 0.1f};
    return f;
}

// Sets only the three eye scores. Head direction and main subject stay unset, so tests that need
// them add them on top.
FaceAssessmentSet assessed(float closed, float mid, float open = 0.0f) {
    FaceAssessmentSet a;
    a.eye.closed_eye = closed;
    a.eye.mid_blink = mid;
    a.eye.open_eye = open;
    return a;
}

TEST(LearnToRankRecord, HasTheFortyThreeValuesInTheModelsOrder) {
    FaceAssessmentSet a;
    a.focus = data::FocusAssessment{};
    a.focus.bad = 0.5f;
    a.focus.perfect = 0.5f;
    a.focus.score = 12.0f;  // the record computes its own score from the classes
    a.eye.closed_eye = 0.01f;
    a.eye.glasses = 0.02f;
    a.eye.mid_blink = 0.03f;
    a.eye.open_eye = 0.04f;
    a.eye.appears_open_side_face = 0.09f;
    a.mouth.closed_smile = 0.11f;
    a.mouth.tongue_out = 0.21f;
    a.mouth.kissing = 0.22f;
    a.mouth.obscured_by_something = 0.23f;
    a.mouth.intention_to_kiss = 0.27f;
    // The last two values are pitch and yaw. They are expected unchanged at 37 and 38, with no
    // clamping or scaling, unlike in scene_ranking_record.
    a.head_direction = data::HeadDirection{uid(9), uid(1), -12.0f, 30.0f};
    a.main_subject = face_of(1).main_subject;

    // The box and the main score come from the detection, the rest of the checked values from the
    // assessment set. The focus score is recomputed: half bad and half perfect give 60, not the
    // stored 12.
    const auto v = face_feature_record(face_of(1), a).values;
    EXPECT_EQ(v[1], 0.5f);
    EXPECT_EQ(v[5], 0.5f);
    EXPECT_EQ(v[6], 0.1f);
    EXPECT_EQ(v[7], 0.3f);
    EXPECT_EQ(v[8], 0.2f);
    EXPECT_EQ(v[9], 0.6f);
    EXPECT_EQ(v[10], 0.01f);  // closed_eye
    EXPECT_EQ(v[11], 0.02f);  // glasses
    EXPECT_EQ(v[12], 0.04f);  // open_eye before mid_blink
    EXPECT_EQ(v[13], 0.03f);
    EXPECT_EQ(v[18], 0.09f);
    EXPECT_EQ(v[19], 0.11f);
    EXPECT_EQ(v[29], 0.21f);  // tongue_out
    EXPECT_EQ(v[30], 0.23f);  // obscured_by_something takes kissing's place
    EXPECT_EQ(v[34], 0.27f);
    EXPECT_EQ(v[35], 0.22f);  // kissing last
    EXPECT_FLOAT_EQ(v[36], 60.0f);
    EXPECT_EQ(v[37], -12.0f);
    EXPECT_EQ(v[38], 30.0f);
    EXPECT_EQ(v[39], 0.77f);
    EXPECT_EQ(v[40], 0.7f);
    EXPECT_EQ(v[41], 0.2f);
    EXPECT_EQ(v[42], 0.1f);

    FaceAssessmentSet bare;
    // With nothing assessed, a missing head direction is filled with -90 and -180 rather than
    // zero, which would read as a real head facing straight ahead. Missing subject probabilities
    // do become zero.
    const auto w = face_feature_record(face_of(1), bare).values;
    EXPECT_EQ(w[37], -90.0f);
    EXPECT_EQ(w[38], -180.0f);
    EXPECT_EQ(w[39], 0.77f);  // the detection's score is always there
    EXPECT_EQ(w[40], 0.0f);
    EXPECT_EQ(w[41], 0.0f);
    EXPECT_EQ(w[42], 0.0f);
}

// Mid-blink needs at least 0.51 and must also win over the other eye classes. Which side wins a
// tie depends on the rival: closed_eye, glasses and open_eye beat an equal mid_blink, while the
// other five lose to it.
TEST(LearnToRankRecord, MidBlinkBoundaries) {
    struct Case {
        const char* name;
        // A pointer to member lets one table row name the competing eye class, so the loop needs
        // no branch per class.
        float data::EyeAssessment::* rival;  // null: no rival
        float rival_value;
        float mid;
        bool mid_blink;
    };
    const Case cases[] = {
        {"exactly 0.51", nullptr, 0, 0.51f, true},
        {"0.509", nullptr, 0, 0.509f, false},
        {"tie with closed_eye", &data::EyeAssessment::closed_eye, 0.6f, 0.6f, false},
        {"tie with glasses", &data::EyeAssessment::glasses, 0.6f, 0.6f, false},
        {"tie with open_eye", &data::EyeAssessment::open_eye, 0.6f, 0.6f, false},
        {"tie with partially_open_eye", &data::EyeAssessment::partially_open_eye, 0.6f, 0.6f, true},
        {"tie with not_in_view", &data::EyeAssessment::not_in_view, 0.6f, 0.6f, true},
        {"tie with barely_open", &data::EyeAssessment::barely_open, 0.6f, 0.6f, true},
        {"tie with appears_closed_side_face", &data::EyeAssessment::appears_closed_side_face, 0.6f,
         0.6f, true},
        {"tie with appears_open_side_face", &data::EyeAssessment::appears_open_side_face, 0.6f,
         0.6f, true},
        {"below barely_open", &data::EyeAssessment::barely_open, 0.7f, 0.6f, false},
        {"NaN", nullptr, 0, kNaN, false},
    };
    for (const auto& c : cases) {
        data::EyeAssessment eye;
        eye.mid_blink = c.mid;
        if (c.rival) eye.*c.rival = c.rival_value;
        EXPECT_EQ(is_mid_blink_face(eye), c.mid_blink) << c.name;
    }
}

// The record holds the raw score, the highest mid-blink, the highest mid-blink among main
// subjects, and one entry per blinking face. A face that counts as mid-blink gets no blinking
// entry, even when its closed and mid scores add up to enough: 0.3 + 0.6 = 0.9 yields only the
// maximum.
TEST(LearnToRankRecord, ReducesTheFacesToThePenaltyInputs) {
    struct Case {
        const char* name;
        std::vector<FaceAssessmentSet> faces;
        query::learn2rank::Learn2RankRecord expected;
    };
    // Swaps the main and secondary probabilities, so the same face counts as a main subject at 0.6
    // against 0.3 and not the other way round.
    auto main_subject = [](FaceAssessmentSet a, bool main) {
        a.main_subject = data::MainSubjectAssessment{
            uid(1), 0.5f, 0, 0, main ? 0.6f : 0.3f, main ? 0.3f : 0.6f, 0.1f};
        return a;
    };
    auto looking = [](FaceAssessmentSet a, float pitch, float yaw) {
        a.head_direction = data::HeadDirection{uid(9), uid(1), pitch, yaw};
        return a;
    };
    using Entries = std::vector<query::learn2rank::ClosedEyeFace>;
    // Head angles are clamped and mapped to 0..1, falling as the angle rises: pitch -45 gives (90
    // + 45) / 180 = 0.75 and yaw 90 gives (180 - 90) / 360 = 0.25. Pitch 120 is clamped to 90 and
    // gives 0; yaw -200 is clamped to -180 and gives 1. A face with no head direction gets 0 for
    // both, not the 0.5 of a level head.
    const std::vector<Case> cases = {
        {"no faces", {}, {2.5f, std::nullopt, std::nullopt, {}}},
        {"mid-blink at 0.6 with closed 0.3: no blinking entry",
         {assessed(0.3f, 0.6f)},
         {2.5f, 0.6f, std::nullopt, {}}},
        {"closed 0.5, mid 0.4, no head direction",
         {assessed(0.5f, 0.4f)},
         {2.5f, std::nullopt, std::nullopt, Entries{{0.9f, 0.0f, 0.0f}}}},
        {"closed 0.5, mid 0.3: sum 0.8",
         {assessed(0.5f, 0.3f)},
         {2.5f, std::nullopt, std::nullopt, {}}},
        {"mid 0.509 with closed 0.35 reaches 0.85",
         {assessed(0.35f, 0.509f)},
         {2.5f, std::nullopt, std::nullopt, Entries{{0.35f + 0.509f, 0.0f, 0.0f}}}},
        {"head far out of range is clamped",
         {looking(assessed(0.5f, 0.4f), 120.0f, -200.0f)},
         {2.5f, std::nullopt, std::nullopt, Entries{{0.9f, 0.0f, 1.0f}}}},
        {"head in range",
         {looking(assessed(0.9f, 0.0f), -45.0f, 90.0f)},
         {2.5f, std::nullopt, std::nullopt, Entries{{0.9f, 0.75f, 0.25f}}}},
        {"the highest mid-blink wins; only main subjects count for the second maximum",
         {main_subject(assessed(0.0f, 0.7f), false), main_subject(assessed(0.0f, 0.6f), true),
          main_subject(assessed(0.0f, 0.9f), false), main_subject(assessed(0.0f, 0.55f), true)},
         {2.5f, 0.9f, 0.6f, {}}},
        {"blinking entries in face order",
         {looking(assessed(0.9f, 0.0f), 0.0f, 0.0f), assessed(0.0f, 0.0f, 1.0f),
          assessed(1.0f, 0.0f)},
         {2.5f, std::nullopt, std::nullopt, Entries{{0.9f, 0.5f, 0.5f}, {1.0f, 0.0f, 0.0f}}}},
    };
    for (const auto& c : cases) {
        std::vector<DetectedFace> faces;
        // One detected face is made per assessment, since the two lists are matched by index.
        for (std::size_t i = 0; i < c.faces.size(); ++i)
            faces.push_back(face_of(static_cast<int>(i + 1)));
        EXPECT_EQ(scene_ranking_record(2.5f, faces, c.faces), c.expected) << c.name;
    }
}

// A fusion model whose worker answers every request with `score` and keeps the last one.
struct FakeFusion {
    // The worker captures this, so the object has to stay where it was built; the mutex member
    // already rules out copying and moving it.
    explicit FakeFusion(float score) {
        auto [tx, rx] = base::mpsc::unbounded<ConvnextFusionRequest>();
        std::thread worker([rx = std::move(rx), score, this]() mutable {
            for (;;) {
                auto request = rx.recv();
                // A failed receive is the worker's only way out of the loop.
                if (!request.ok()) break;
                {
                    // The request is saved before the reply goes out, so once a scoring call has
                    // its score these fields describe that very request. The lock ends first and
                    // is not held while replying.
                    std::lock_guard lock(mu);
                    image = request->image;
                    features = request->features;
                    mask = request->mask;
                    ++requests;
                }
                (void)request->reply.send(base::Result<float>(score));
            }
        });
        model = std::make_unique<ConvnextFusionModel>(
            std::make_unique<ml::program::WorkerHandle<ConvnextFusionRequest>>(
                std::move(tx), std::move(worker), "convnext fusion worker thread is gone"));
    }

    std::mutex mu;
    std::vector<float> image;
    std::vector<float> features;
    std::array<float, ml::convnext_fusion::kRows> mask{};
    int requests = 0;
    // Declared last so that it is destroyed first, since members go in reverse order. Placed
    // higher up, it would outlive the mutex and vectors that the worker thread writes to.
    std::unique_ptr<ConvnextFusionModel> model;
};

class LearnToRankStep : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.asset(7, 1, "/shoot/IMG_7");
    }

    // Builds an environment in which every gate is open by default: flag set, OS supported, model
    // found. Each gate test then closes just one.
    LearnToRankEnvironment env(const ConvnextFusionModel* model, bool flag = true) {
        LearnToRankEnvironment e{db.pool(), {}, true, {}};
        if (flag)
            e.flags.insert(feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::Learn2Rank));
        // Counting lookups lets the tests prove that an early gate returned before the model was
        // asked for. The lambda holds this, so the environment must not outlive the fixture.
        e.fusion_model = [this, model] {
            ++model_lookups;
            return model;
        };
        return e;
    }
    // Counts rows for all assets, so a row written under a wrong id would be noticed too.
    std::int64_t stored() { return db.integer("SELECT COUNT(*) FROM asset_scene_ranking"); }

    TestDb db;
    int model_lookups = 0;
    std::vector<std::uint8_t> jpeg = testing::flat_jpeg(64, 48, 90);
    data::Asset asset = testing::photo(7);
    std::string id = uid(7).to_simple();
};

TEST_F(LearnToRankStep, StoresTheScoreWithThePenaltyInputs) {
    // The success line is logged at Debug, so the capture has to be opened at that level to see
    // it.
    base::log::ScopedCapture capture(Level::Debug);
    FakeFusion fusion(0.75f);
    const std::vector<DetectedFace> faces = {face_of(1), face_of(2)};
    // The first face is in mid-blink at 0.6. The second has mid 0.4, below the threshold, and 0.5
    // + 0.4 = 0.9 makes it a blinking face.
    const std::vector<FaceAssessmentSet> sets = {assessed(0.3f, 0.6f), assessed(0.5f, 0.4f)};
    score_main_subject_and_learn_to_rank(env(fusion.model.get()), asset, jpeg, faces, sets);

    // Floats are stored little-endian: 0.75 is 0x3F400000 and appears as 0000403F. Each optional
    // maximum starts with a presence byte, and its value follows only after 01. The main-subject
    // maximum is absent although face_of gives a main probability of 0.7, because only the
    // assessment's own main subject counts, not the detection's. The 3 after the space is the
    // model version column.
    EXPECT_EQ(db.text("SELECT hex(scene_ranking_blob) || ' ' || model_version "
                      "FROM asset_scene_ranking"),
              "0000403F"    // 0.75
              "019A99193F"  // mid-blink maximum 0.6
              "00"          // no main subject in mid-blink
              "01"          // one blinking face
              "6666663F0000000000000000 3");
    EXPECT_TRUE(capture->contains(
        Level::Debug,
        fmt::format("learn2rank stored for {}: raw_score=0.7500 over 2 face(s)", id)));

    // Two rows reach the model, the eyes of the first one with open_eye before mid_blink.
    std::lock_guard lock(fusion.mu);
    ASSERT_EQ(fusion.features.size(), 900u);
    // The mask marks the rows that hold a face: two ones for two faces, then zero for an unused
    // row.
    EXPECT_EQ(fusion.mask[0], 1.0f);
    EXPECT_EQ(fusion.mask[1], 1.0f);
    EXPECT_EQ(fusion.mask[2], 0.0f);
    // The eye values sit four places earlier here than in face_feature_record: closed_eye is value
    // 10 there and index 6 in the first row.
    EXPECT_EQ(fusion.features[6], 0.3f);  // closed_eye
    EXPECT_EQ(fusion.features[8], 0.0f);  // open_eye
    EXPECT_EQ(fusion.features[9], 0.6f);  // mid_blink
}

TEST_F(LearnToRankStep, WithNoFacesTheModelStillScoresThePhoto) {
    base::log::ScopedCapture capture(Level::Debug);
    FakeFusion fusion(-1.0f);
    score_main_subject_and_learn_to_rank(env(fusion.model.get()), asset, jpeg, {}, {});
    // The score -1 is 0xBF800000, so 000080BF, followed by two absent maxima and a blinking count
    // of zero. A negative score is stored like any other finite one.
    EXPECT_EQ(db.text("SELECT hex(scene_ranking_blob) FROM asset_scene_ranking"), "000080BF000000");
    EXPECT_TRUE(capture->contains(Level::Debug, "over 0 face(s)"));
    std::lock_guard lock(fusion.mu);
    EXPECT_EQ(fusion.requests, 1);
}

// All four blocks share one fusion model, so the request count at the end covers every gate. Each
// block opens its own capture, so a message from an earlier block cannot satisfy a later check.
TEST_F(LearnToRankStep, EachGateSkipsWithADebugRecord) {
    FakeFusion fusion(1.0f);
    {
        base::log::ScopedCapture capture(Level::Debug);
        const std::vector<DetectedFace> faces = {face_of(1)};
        const std::vector<FaceAssessmentSet> sets = {assessed(0, 0)};
        score_main_subject_and_learn_to_rank(env(fusion.model.get(), false), asset, jpeg, faces,
                                             sets);
        EXPECT_TRUE(capture->contains(
            Level::Debug,
            fmt::format("learn2rank skipped for {}: Learn2Rank feature flag not set", id)));
        // The flag is tested before the model is looked up, so a photo with the feature off does
        // not touch the model at all. The OS gate below behaves the same way.
        EXPECT_EQ(model_lookups, 0);
    }
    {
        base::log::ScopedCapture capture(Level::Debug);
        auto e = env(fusion.model.get());
        e.os_floor_met = false;
        score_main_subject_and_learn_to_rank(e, asset, jpeg, {}, {});
        EXPECT_TRUE(capture->contains(
            Level::Debug,
            fmt::format("learn2rank skipped for {}: not supported on this OS (needs macOS 14+)",
                        id)));
        EXPECT_EQ(model_lookups, 0);
    }
    {
        base::log::ScopedCapture capture(Level::Debug);
        // Here the lookup does run and returns null, which counts as a skip at Debug level rather
        // than a failure.
        score_main_subject_and_learn_to_rank(env(nullptr), asset, jpeg, {}, {});
        EXPECT_TRUE(capture->contains(
            Level::Debug,
            fmt::format("learn2rank skipped for {}: scene-ranking model unavailable (not loaded)",
                        id)));
    }
    {
        base::log::ScopedCapture capture(Level::Debug);
        const std::vector<DetectedFace> faces = {face_of(1), face_of(2), face_of(3)};
        const std::vector<FaceAssessmentSet> sets = {assessed(0, 0), assessed(0, 0)};
        // Three faces against two assessments cannot be paired by index, so the step stops before
        // the model. Unlike the other gates this one logs a warning.
        score_main_subject_and_learn_to_rank(env(fusion.model.get()), asset, jpeg, faces, sets);
        EXPECT_TRUE(capture->contains(
            Level::Warn, fmt::format("learn2rank: foreground_faces (3) / assessments (2) length "
                                     "mismatch for {}; skipping",
                                     id)));
    }
    EXPECT_EQ(stored(), 0);
    std::lock_guard lock(fusion.mu);
    EXPECT_EQ(fusion.requests, 0);
}

TEST_F(LearnToRankStep, FailuresAreLoggedAndStoreNothing) {
    {
        base::log::ScopedCapture capture(Level::Debug);
        // The photo decodes and the worker replies normally, so the score itself is the only thing
        // that can be rejected. Infinity gets its own block because a check for NaN alone would
        // let it through.
        FakeFusion fusion(kNaN);
        score_main_subject_and_learn_to_rank(env(fusion.model.get()), asset, jpeg, {}, {});
        EXPECT_TRUE(capture->contains(
            Level::Warn, fmt::format("learn2rank score failed for {}: convnext fusion produced a "
                                     "non-finite score",
                                     id)));
        EXPECT_FALSE(capture->contains("learn2rank stored"));
    }
    {
        base::log::ScopedCapture capture(Level::Debug);
        FakeFusion fusion(std::numeric_limits<float>::infinity());
        score_main_subject_and_learn_to_rank(env(fusion.model.get()), asset, jpeg, {}, {});
        EXPECT_TRUE(capture->contains(Level::Warn, "non-finite score"));
    }
    {
        base::log::ScopedCapture capture(Level::Debug);
        FakeFusion fusion(1.0f);
        // FF D8 is the JPEG start marker, but no valid segment follows it, so the data looks like
        // a JPEG and still fails to decode.
        const std::vector<std::uint8_t> broken = {0xff, 0xd8, 0x00};
        score_main_subject_and_learn_to_rank(env(fusion.model.get()), asset, broken, {}, {});
        EXPECT_TRUE(capture->contains(Level::Warn,
                                      fmt::format("learn2rank RGB decode failed for {}: ", id)));
    }
    EXPECT_EQ(stored(), 0);
}

TEST_F(LearnToRankStep, ThePassesOwnDecodeIsTakenInsteadOfDecodingAgain) {
    base::log::ScopedCapture capture(Level::Debug);
    FakeFusion fusion(0.5f);
    // Bytes that would not decode: the score can only come from the pixels handed over.
    const std::vector<std::uint8_t> broken = {0xff, 0xd8, 0x00};
    const image::Rgb8Image upright = image::testing::flat(64, 48, 10, 20, 30);
    // The last argument is optional; when it is null the step decodes the JPEG bytes itself, as
    // the failure test above relies on.
    score_main_subject_and_learn_to_rank(env(fusion.model.get()), asset, broken, {}, {}, &upright);
    EXPECT_FALSE(capture->contains("learn2rank RGB decode failed"));
    EXPECT_EQ(stored(), 1);
}

// The photo the subject pass already shrank to its place on the canvas is taken before
// anything else, and the model sees the very input the upright pixels would have made.
TEST_F(LearnToRankStep, ThePlacedPhotoGivesTheModelTheSameInputAsTheUprightPixels) {
    image::Rgb8Image upright = image::testing::flat(600, 400, 10, 20, 30);
    for (std::size_t i = 0; i < upright.pixels.size(); ++i) {
        // The product is taken before the remainder, so values run through 0 to 250 and differ
        // between neighbours and channels: 0, 7, 14 and so on. On a flat image, a shifted or
        // differently scaled photo could go unnoticed.
        upright.pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
    }
    const std::vector<std::uint8_t> broken = {0xff, 0xd8, 0x00};
    std::vector<float> from_upright;
    {
        FakeFusion fusion(0.5f);
        score_main_subject_and_learn_to_rank(env(fusion.model.get()), asset, broken, {}, {},
                                             &upright);
        const std::lock_guard lock(fusion.mu);
        // The input is copied out because this fusion object ends with the block, before the
        // second one is built.
        from_upright = fusion.image;
    }
    auto placed = ml::convnext_fusion::letterbox_photo(upright);
    ASSERT_TRUE(placed.ok()) << placed.error().chain();
    FakeFusion fusion(0.5f);
    base::log::ScopedCapture capture(Level::Debug);
    // The upright pixels handed beside it are not read: an empty image would fail the step.
    const image::Rgb8Image empty;
    score_main_subject_and_learn_to_rank(env(fusion.model.get()), asset, broken, {}, {}, &empty,
                                         &*placed);
    EXPECT_FALSE(capture->contains(Level::Warn, "learn2rank"));
    const std::lock_guard lock(fusion.mu);
    EXPECT_EQ(fusion.requests, 1);
    // Without this check, two empty vectors would compare equal and the test would pass without
    // any pixels having been seen.
    ASSERT_FALSE(from_upright.empty());
    EXPECT_EQ(fusion.image, from_upright);
    // Both runs score the same asset, and one row remains, so a later score must replace the
    // earlier row instead of adding another.
    EXPECT_EQ(stored(), 1);
}

}  // namespace
}  // namespace tavo::engine::scan::asset::learn_to_rank_test
