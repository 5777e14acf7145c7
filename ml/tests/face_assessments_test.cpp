// The per-face assessments over tiny constant-output models: input preparation, the
// mapping of model outputs to records, and their errors; and the face embedding's crop,
// alignment and normalisation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "capabilities/capabilities.hpp"
#include "ml/face_assessments.hpp"
#include "ml/face_embedding_v2.hpp"
#include "ml/inference_engine.hpp"
#include "ml/model_io.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/ort_env.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml {
namespace {

using image::Rgb8Image;

// Throws when the session cannot be built, so a broken fixture ends the test with the loader's
// error chain instead of a null pointer later on. Each call builds its own session and slot, so a
// test that poisons its slot cannot disturb another. A slot used as a temporary, as in
// *slot_of("probe_head"), lives until the end of the full expression, which covers the assessment
// call.
std::unique_ptr<OnnxModelSlot> slot_of(const std::string& stem) {
    const auto bytes =
        xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) + "/" + stem + ".onnx");
    auto session = new_session_from_bytes(stem, bytes);
    if (!session.ok()) throw std::runtime_error(session.error().chain());
    return std::make_unique<OnnxModelSlot>(std::move(*session));
}

// Pixels are interleaved, three bytes each and row by row, so pixel (x, y) starts at byte (y * w +
// x) * 3. The size is computed in std::size_t, because w * h * 3 could wrap in 32 bits.
Rgb8Image solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
    Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    // The byte index modulo 3 picks the channel: bytes 0, 3 and 6 get rgb[0], bytes 1, 4 and 7 get
    // rgb[1].
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = rgb[i % 3];
    return img;
}

// Takes its argument by value so that a test can pass a literal list and keep the result. It calls
// the library's own softmax_in_place, so the expectations built on it check which output lands in
// which field, not the softmax arithmetic itself.
std::vector<float> softmax(std::vector<float> v) {
    softmax_in_place(std::span<float>(v));
    return v;
}

// A fresh id on each call lets a test prove that a record carries the id of the face it was given.
// The box is the middle fifth of the photo in both directions, in fractions of its size.
data::Face a_face() {
    data::Face face;
    face.id = base::Uuid::new_v4();
    face.xmin = 0.4f, face.xmax = 0.6f, face.ymin = 0.4f, face.ymax = 0.6f;
    return face;
}

TEST(FaceAssessmentsTest, TheEyeInputIsTheCentreOfTheResizedCrop) {
    // A 256 x 256 crop is not rescaled: its 28-pixel border, red, never reaches the
    // model; inside, red encodes the column and green the row.
    Rgb8Image crop = solid(256, 256, {255, 0, 0});
    for (std::uint32_t y = 28; y < 228; ++y) {
        for (std::uint32_t x = 28; x < 228; ++x) {
            // The offset is widened before the multiplication, and 256 is the crop's width in
            // pixels, not the width of the inner square.
            auto* p = crop.pixels.data() + (std::size_t{y} * 256 + x) * 3;
            // x runs from 28 to 227, so the stored value runs from 0 to 199 and fits a byte; each
            // inner pixel therefore tells its own column and row.
            p[0] = static_cast<std::uint8_t>(x - 28);
            p[1] = static_cast<std::uint8_t>(y - 28);
            p[2] = 9;
        }
    }
    auto input = eye::eye_input(crop);
    ASSERT_TRUE(input.ok()) << input.error().chain();
    // Three planes of 200 x 200 values, 120000 in all; 200 is what remains of 256 after 28 pixels
    // are cut from both sides.
    ASSERT_EQ(input->size(), 3u * 200 * 200);
    // Expected model value for a grey level: scaled to 0..1, then shifted and divided by the mean
    // and deviation of channel c.
    auto expect = [](float byte, int c) {
        return (byte / 255.0f - kImagenetMean[c]) / kImagenetStd[c];
    };
    // Rows and columns are sampled at different inner positions, 7 and 150, so a transposed input
    // shows: at row 7, column 150 the red plane must hold 150, where a swapped one would hold 7.
    // Indices 0 and 199 pin the edges of the cut, where an offset wrong by one would let the red
    // border in.
    for (std::size_t r : {0u, 7u, 199u}) {
        for (std::size_t col : {0u, 150u, 199u}) {
            EXPECT_FLOAT_EQ((*input)[r * 200 + col], expect(float(col), 0)) << r << "," << col;
            // Planes follow one another without interleaving, so green starts at 200 * 200 = 40000
            // and blue at 80000.
            EXPECT_FLOAT_EQ((*input)[40000 + r * 200 + col], expect(float(r), 1));
            EXPECT_FLOAT_EQ((*input)[80000 + r * 200 + col], expect(9, 2));
        }
    }
}

TEST(FaceAssessmentsTest, EyeClassesLandInTheirFields) {
    auto slot = slot_of("const_eyes9");
    const auto face = a_face();
    // Neither square nor near the model's input size, so the assessment has to rescale before it
    // can run.
    const auto crop = solid(37, 53, {120, 80, 60});
    auto eyes = eye::assess_eyes(*slot, face, crop);
    ASSERT_TRUE(eyes.ok()) << eyes.error().chain();
    // These must equal the constants inside the const_eyes9 model. All nine differ, so two swapped
    // fields cannot pass unnoticed.
    const auto p = softmax({0.5f, 2.0f, -1.0f, 0.25f, 1.5f, -0.5f, 0.0f, 1.0f, -2.0f});
    EXPECT_FLOAT_EQ(eyes->mid_blink, p[0]);
    EXPECT_FLOAT_EQ(eyes->closed_eye, p[1]);
    EXPECT_FLOAT_EQ(eyes->partially_open_eye, p[2]);
    EXPECT_FLOAT_EQ(eyes->open_eye, p[3]);
    EXPECT_FLOAT_EQ(eyes->glasses, p[4]);
    EXPECT_FLOAT_EQ(eyes->not_in_view, p[5]);
    EXPECT_FLOAT_EQ(eyes->barely_open, p[6]);
    EXPECT_FLOAT_EQ(eyes->appears_closed_side_face, p[7]);
    EXPECT_FLOAT_EQ(eyes->appears_open_side_face, p[8]);
    EXPECT_EQ(eyes->face_id, face.id);
    // A second run over the same face and crop makes a new record: its own id is new, while
    // face_id still points to the same face.
    auto again = eye::assess_eyes(*slot, face, crop);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->id, eyes->id);
    EXPECT_EQ(again->face_id, face.id);
}

// The expected angles correspond to outputs of 0.25 and -0.5: 0.25 * 180 = 45 for pitch, the first
// value, and -0.5 * 180 = -90 for yaw, the second. The sign has to survive the scaling.
TEST(FaceAssessmentsTest, HeadDirectionIsTheModelsFractionOf180Degrees) {
    auto slot = slot_of("const_head2");
    const auto face = a_face();
    auto head = head_direction::assess_head_direction(*slot, face, solid(64, 40, {1, 2, 3}));
    ASSERT_TRUE(head.ok()) << head.error().chain();
    EXPECT_FLOAT_EQ(head->pitch, 45.0f);
    EXPECT_FLOAT_EQ(head->yaw, -90.0f);
    EXPECT_EQ(head->face_id, face.id);
}

TEST(FaceAssessmentsTest, MouthClassesLandInTheirFields) {
    auto slot = slot_of("const_mouth17");
    const auto face = a_face();
    auto mouth = mouth::assess_mouth(*slot, face, solid(90, 90, {200, 100, 50}));
    ASSERT_TRUE(mouth.ok()) << mouth.error().chain();
    std::vector<float> logits;
    // Logits rise from 0.0 to 1.6 in steps of 0.1, the same values that const_mouth17 answers.
    // Since they are strictly rising, each class has its own probability and any exchange of
    // fields shows.
    for (int i = 0; i < 17; ++i) logits.push_back(0.1f * static_cast<float>(i));
    const auto p = softmax(logits);
    // Listed in the order of the model's classes, so that fields[i] belongs to output i. A class
    // added or moved in the mapping needs the same change here.
    const std::vector<float> fields = {mouth->kissing,
                                       mouth->obscured_by_something,
                                       mouth->neutral_closed,
                                       mouth->closed_smile,
                                       mouth->mouth_angled_down,
                                       mouth->neutral_open,
                                       mouth->open_smile,
                                       mouth->open_wide_smile,
                                       mouth->open_smile_with_tongue,
                                       mouth->open_wide_smile_with_tongue,
                                       mouth->pursed_lips,
                                       mouth->tongue_out,
                                       mouth->open_not_smiling,
                                       mouth->one_kissing,
                                       mouth->almost_kissing,
                                       mouth->obscured_kissing,
                                       mouth->intention_to_kiss};
    for (std::size_t i = 0; i < 17; ++i) EXPECT_FLOAT_EQ(fields[i], p[i]) << i;

    // Equal logits must share the probability evenly, 1/17 or about 0.0588 each; the first and
    // last fields are checked as the two ends of the row.
    auto equal = mouth::assess_mouth(*slot_of("const_mouth_equal"), face, solid(9, 9, {0, 0, 0}));
    ASSERT_TRUE(equal.ok());
    EXPECT_FLOAT_EQ(equal->kissing, 1.0f / 17);
    EXPECT_FLOAT_EQ(equal->intention_to_kiss, 1.0f / 17);
}

TEST(FaceAssessmentsTest, FocusScoresTheClassesAndFeedsTheCropSize) {
    struct SizeCase {
        std::uint32_t w, h;
        float feature;
    };
    // The longer side decides: 100 x 40 gives the same as 100 x 100, and the narrow 10 x 900 the
    // same as 320 x 320. From 320 on the value stays level, as 400 x 400 shows.
    for (const auto& c : std::vector<SizeCase>{{100, 100, -0.5f},
                                               {100, 40, -0.5f},
                                               {320, 320, -0.10557281f},
                                               {400, 400, -0.10557281f},
                                               {10, 900, -0.10557281f}}) {
        EXPECT_FLOAT_EQ(focus::size_feature(c.w, c.h), c.feature) << c.w << "x" << c.h;
    }
    struct ScoreCase {
        float score;
        std::int32_t shown;
    };
    // Steps include their lower bound: 91 shows as 10 but 90.99 as 9, and 8 shows as 1 but 7.99 as
    // 0. NaN fails ordinary comparisons and must come out as 0 rather than reach an integer
    // conversion.
    for (const auto& c : std::vector<ScoreCase>{{100, 10},
                                                {91, 10},
                                                {90.99f, 9},
                                                {84, 9},
                                                {56, 6},
                                                {20.99f, 1},
                                                {8, 1},
                                                {7.99f, 0},
                                                {0, 0},
                                                {std::numeric_limits<float>::quiet_NaN(), 0}}) {
        EXPECT_EQ(focus::user_facing_score(c.score), c.shown) << c.score;
    }

    // The echo model appends its second input to six constant logits: the softmax runs
    // over the whole row, and the size feature is what it was given.
    auto slot = slot_of("focus_echo");
    const auto face = a_face();
    auto focus = focus::run(*slot, face, solid(100, 100, {90, 90, 90}));
    ASSERT_TRUE(focus.ok()) << focus.error().chain();
    // Seven values, not six: the last is size_feature(100, 100), echoed by the model. It takes its
    // share of the probability, so the six class fields add up to less than 1.
    const auto p = softmax({0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, -0.5f});
    EXPECT_FLOAT_EQ(focus->terrible, p[0]);
    EXPECT_FLOAT_EQ(focus->perfect, p[5]);
    // The score is a weighted mean of the classes, from 0 for terrible to 1 for perfect in steps
    // of 0.2, times 100. The weights are not rescaled for the share taken by the seventh value.
    const float score =
        (p[0] * 0 + p[1] * 0.2f + p[2] * 0.4f + p[3] * 0.6f + p[4] * 0.8f + p[5]) * 100;
    ASSERT_TRUE(focus->score.has_value());
    // A small tolerance rather than float equality, because adding the same terms in another order
    // may round differently.
    EXPECT_NEAR(*focus->score, score, 1e-4);
    // The shown score must come from the same score that is stored, so the two can never disagree
    // in a record.
    EXPECT_EQ(focus->user_facing_score, focus::user_facing_score(*focus->score));
    EXPECT_EQ(focus->face_id, face.id);
}

// Probe models answer the channel means of what they are fed, at their own input size:
// a crop fed at another size fails the run, and one fed in another channel order or
// without its planes separated gives other values.
TEST(FaceAssessmentsTest, EachModelIsFedItsSizeInRedGreenBluePlanes) {
    // Three well separated levels: with the usual ImageNet constants they normalise to about 1.82,
    // -1.69 and 0.29, so exchanged channels move the results far beyond the tolerances below.
    const std::array<std::uint8_t, 3> rgb = {230, 20, 120};
    std::array<float, 3> mean{};  // the normalised value of each channel of a solid crop
    for (std::size_t c = 0; c < 3; ++c)
        mean[c] = (static_cast<float>(rgb[c]) / 255.0f - kImagenetMean[c]) / kImagenetStd[c];
    constexpr float kNear = 0.03f;  // about one grey level after the resize
    const auto face = a_face();
    // A non-square crop, so that a square-only shortcut shows too.
    const auto crop = solid(90, 60, rgb);

    auto head = head_direction::assess_head_direction(*slot_of("probe_head"), face, crop);
    ASSERT_TRUE(head.ok()) << head.error().chain();
    // The head probe answers the red mean as pitch and the blue mean as yaw. Pitch is then about
    // 1.82 * 180 = 328 degrees, which also shows that the angle is neither clamped nor wrapped.
    // The tolerance is scaled by 180 like the value itself.
    EXPECT_NEAR(head->pitch, mean[0] * 180.0f, kNear * 180.0f);
    EXPECT_NEAR(head->yaw, mean[2] * 180.0f, kNear * 180.0f);

    auto mouth = mouth::assess_mouth(*slot_of("probe_mouth"), face, crop);
    ASSERT_TRUE(mouth.ok()) << mouth.error().chain();
    // The mouth probe puts the three channel means first and leaves the other fourteen logits at
    // zero, so all seventeen are needed here for the right softmax denominator.
    std::vector<float> logits(17, 0.0f);
    std::copy(mean.begin(), mean.end(), logits.begin());
    const auto expected_mouth = softmax(logits);
    EXPECT_NEAR(mouth->kissing, expected_mouth[0], 0.01f);
    EXPECT_NEAR(mouth->obscured_by_something, expected_mouth[1], 0.01f);
    EXPECT_NEAR(mouth->neutral_closed, expected_mouth[2], 0.01f);
    // The fourth class has a zero logit; checking it shows that the means fill the first three
    // places and nothing beyond them.
    EXPECT_NEAR(mouth->closed_smile, expected_mouth[3], 0.01f);

    auto focus = focus::run(*slot_of("probe_focus"), face, crop);
    ASSERT_TRUE(focus.ok()) << focus.error().chain();
    // The size feature must come from the 90 x 60 crop as given, not from the picture after it was
    // resized for the model. The three zeros stand for the classes that the probe leaves empty.
    const auto expected_focus =
        softmax({mean[0], mean[1], mean[2], 0.0f, 0.0f, 0.0f, focus::size_feature(90, 60)});
    EXPECT_NEAR(focus->terrible, expected_focus[0], 0.01f);
    EXPECT_NEAR(focus->bad, expected_focus[1], 0.01f);
    EXPECT_NEAR(focus->soft, expected_focus[2], 0.01f);
    EXPECT_NEAR(focus->ok, expected_focus[3], 0.01f);
}

TEST(FaceAssessmentsTest, BadOutputsAndInputsFailWithoutARecord) {
    const auto face = a_face();
    // Some of the messages below end with the id of the face, so the exact comparisons need it as
    // text.
    const auto id = face.id.to_hyphenated();
    const auto crop = solid(30, 30, {5, 5, 5});
    // Zero by zero with no pixel data: input preparation has to refuse it with its own message
    // before a model is run.
    const Rgb8Image empty{0, 0, {}};
    struct Case {
        const char* what;
        std::function<base::Result<void>()> call;
        std::string expected;  // the whole chain, or its start when ending in "..."
    };
    // Gives calls that return different record types one common type for the table. An error is
    // moved through unchanged, so its chain can still be compared; a successful record is thrown
    // away.
    auto drop = [](auto result) -> base::Result<void> {
        if (!result.ok()) return std::move(result).error();
        return {};
    };
    // Output counts are tried on both sides of the right one where eyes and mouths are concerned:
    // 8 and 10 for nine classes, 16 and 18 for seventeen. The mouth mapping words too few and too
    // many differently, so both texts are pinned. The calls capture by reference and run inside
    // this test, while face, crop and empty are still alive.
    const std::vector<Case> cases = {
        {"eight eye values",
         [&] { return drop(eye::assess_eyes(*slot_of("const_eyes8"), face, crop)); },
         "Failed to convert eye classes into assessment result: ..."},
        {"ten eye values",
         [&] { return drop(eye::assess_eyes(*slot_of("const_eyes10"), face, crop)); },
         "Failed to convert eye classes into assessment result: ..."},
        {"an empty eye crop",
         [&] { return drop(eye::assess_eyes(*slot_of("const_eyes9"), face, empty)); },
         "Failed to generate ML input for eye assessment"},
        {"sixteen mouth values",
         [&] { return drop(mouth::assess_mouth(*slot_of("const_mouth16"), face, crop)); },
         "Failed to convert mouth classes into assessment result: Mouth classes size 16 didn't "
         "match expected size 17\n for face " +
             id},
        {"eighteen mouth values",
         [&] { return drop(mouth::assess_mouth(*slot_of("const_mouth18"), face, crop)); },
         "Failed to convert mouth classes into assessment result: Too many mouth classes given "
         "(18); 17 is the most"},
        {"an empty mouth crop",
         [&] { return drop(mouth::assess_mouth(*slot_of("const_mouth17"), face, empty)); },
         "Failed to preprocess mouth assessment: Failed to generate mouth inference input"},
        {"three head values",
         [&] {
             return drop(
                 head_direction::assess_head_direction(*slot_of("const_head3"), face, crop));
         },
         "Failed to convert model output into head direction: The output size of the head "
         "direction model (3) didn't match the expected size (2) for face " +
             id},
        {"an empty head crop",
         [&] {
             return drop(
                 head_direction::assess_head_direction(*slot_of("const_head2"), face, empty));
         },
         "Failed to preprocess head direction assessment: Failed to generate head direction input"},
        {"a focus run the model refuses",
         [&] { return drop(focus::run(*slot_of("const_eyes9"), face, crop)); },
         "Failed to run onnx focus model: the model declares 1 input(s), 2 were given"},
        {"an empty focus crop",
         [&] { return drop(focus::run(*slot_of("focus_echo"), face, empty)); },
         "Attempted to resize image with target or source dimensions of 0; (0, 0) -> (320, 320)"},
        {"too few focus classes",
         [&] { return drop(focus::run(*slot_of("two_inputs"), face, crop)); }, "..."},
    };
    for (const auto& c : cases) {
        auto r = c.call();
        ASSERT_FALSE(r.ok()) << c.what;
        const auto chain = r.error().chain();
        // The three dots are cut off and the rest must open the chain. An entry made of the dots
        // alone asks for no particular text, just for a failure.
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(chain.starts_with(c.expected.substr(0, c.expected.size() - 3)))
                << c.what << ": " << chain;
        } else {
            EXPECT_EQ(chain, c.expected) << c.what;
        }
    }
}

TEST(FaceAssessmentsTest, APoisonedSlotRunsNothing) {
    auto slot = slot_of("const_mouth17");
    // Twelve zeros for the 1 x 3 x 2 x 2 shape. The input has to be one that the model accepts,
    // since the callback that throws runs only after a successful inference.
    const std::array<float, 3 * 4> x{};
    const TensorInput input{x, {1, 3, 2, 2}};
    // The exception leaves run_with and reaches the caller, but the slot remembers it. The
    // callback declares int because a body that only throws would otherwise be deduced as void.
    EXPECT_THROW((void)slot->run_with(
                     std::span(&input, 1),
                     [](const FloatOutputView&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    auto mouth = mouth::assess_mouth(*slot, a_face(), solid(20, 20, {1, 1, 1}));
    ASSERT_FALSE(mouth.ok());
    // Crop and model are both fine here, so the failure comes from the slot. The whole chain
    // equals kPoisonedLock, so the assessment must pass that error on without a prefix of its own.
    EXPECT_EQ(mouth.error().chain(), kPoisonedLock);
}

TEST(FaceAssessmentsTest, TheEngineOverloadsReadItsSlots) {
    auto caps = std::make_shared<capabilities::Capabilities>(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
    testing::ModelRoots roots;
    roots.add_engine_models(false);
    // Replaces the head model among the engine's files with one of known output, so the yaw below
    // proves that the overload reached the head_direction slot.
    roots.add_bytes("head_direction", xor_stream::testing::read_file(
                                          std::string(TAVO_TEST_MODELS_DIR) + "/const_head2.onnx"));
    // Has to happen before create reads the folder. The engine must still start without this
    // model, and its absence shows when the eyes are assessed, not at start-up.
    std::filesystem::remove(roots.dirs().binary_dir / "eyes_b.nml");
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    const auto face = a_face();
    const auto crop = solid(20, 20, {1, 1, 1});
    auto head = head_direction::assess_head_direction(**engine, face, crop);
    ASSERT_TRUE(head.ok()) << head.error().chain();
    EXPECT_FLOAT_EQ(head->yaw, -90.0f);
    auto eyes = eye::assess_eyes(**engine, face, crop);
    ASSERT_FALSE(eyes.ok());
    EXPECT_TRUE(eyes.error().chain().starts_with("model eyes is not loaded"));
    auto embedding = face_embedding_v2::assess_face_embedding_v2(**engine, face, solid(50, 50, {}),
                                                                 1, data::HeadDirection{});
    ASSERT_FALSE(embedding.ok());
    // Reports the same text as the overload that is handed a null slot, so callers see one message
    // for an absent embedding model.
    EXPECT_EQ(embedding.error().chain(), face_embedding_v2::kNotLoaded);
}

namespace fe = face_embedding_v2;

TEST(FaceEmbeddingV2Test, AlignmentClasses) {
    struct Case {
        float yaw, pitch;
        bool cut;
        fe::AlignmentClass expected;
    };
    // Negative yaw is left, positive is right. Pitch limits hold for frontal faces: at yaw 10 a
    // pitch of -40 is Extreme, while at yaw 95 even -80 stays a profile. 95 is still a profile and
    // 120 is not. A cut crop is Extreme whatever the angles, as the last row shows with the angles
    // of the first.
    const std::vector<Case> cases = {
        {10, 0, false, fe::AlignmentClass::Frontal},
        {10, -40, false, fe::AlignmentClass::Extreme},
        {-30, -35, false, fe::AlignmentClass::Frontal},
        {-50, 5, false, fe::AlignmentClass::LeftProfile},
        {50, 0.05f, false, fe::AlignmentClass::RightProfile},
        {95, -80, false, fe::AlignmentClass::RightProfile},
        {120, 0, false, fe::AlignmentClass::Extreme},
        {10, 0, true, fe::AlignmentClass::Extreme},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fe::alignment_class(c.yaw, c.pitch, c.cut), c.expected)
            << c.yaw << " " << c.pitch << " " << c.cut;
    }
}

TEST(FaceEmbeddingV2Test, TheCropIsAnEnlargedSquareGreyOutsideThePhoto) {
    struct Case {
        const char* what;
        int orientation;
        // Edges come in the order xmin, xmax, ymin, ymax, as fractions of the upright photo.
        image::FaceBox box;
        // Signed, because an enlarged square can begin left of or above the photo, as the -4 below
        // does.
        std::int64_t x0, y0;
        std::uint32_t width, height;
        bool cut;
    };
    // 200 x 100 photo; the arithmetic is single precision, floor and ceil, so the full
    // width and height may differ by one.
    const std::vector<Case> cases = {
        {"inside", 1, {0.45f, 0.55f, 0.4f, 0.6f}, 87, 37, 26, 26, false},
        {"touching the left border", 1, {0.0f, 0.125f, 0.375f, 0.625f}, -4, 33, 33, 34, true},
        {"upside down", 3, {0.0f, 0.125f, 0.375f, 0.625f}, 171, 33, 33, 34, true},
        {"turned: the upright box's y runs along the stored x",
         6,
         {0.375f, 0.625f, 0.45f, 0.55f},
         83,
         33,
         34,
         34,
         false},
    };
    for (const auto& c : cases) {
        // The square is 1.3 times the box's longer side around its centre, with the start rounded
        // down and the end up. For the box at the left border, x runs from 0 to 25 with centre
        // 12.5 and half side 16.25: from -3.75 to 28.75, so -4 to 29 and a width of 33. Down the
        // photo it is 33.75 to 66.25, so 33 to 67 and a height of 34.
        const auto r = fe::embedding_crop_region(200, 100, c.orientation, c.box);
        EXPECT_EQ(r.origin.x, c.x0) << c.what;
        EXPECT_EQ(r.origin.y, c.y0) << c.what;
        EXPECT_EQ(r.size.width, c.width) << c.what;
        EXPECT_EQ(r.size.height, c.height) << c.what;
        EXPECT_EQ(fe::is_cut(r), c.cut) << c.what;
    }
    const auto photo = solid(200, 100, {10, 200, 30});
    const auto crop =
        fe::embedding_crop(photo, 1, {0.0f, 0.125f, 0.375f, 0.625f}, data::HeadDirection{});
    ASSERT_EQ(crop.width, 33u);
    auto px = [&](const Rgb8Image& img, std::uint32_t x, std::uint32_t y) {
        const auto* p = img.pixels.data() + (std::size_t{y} * img.width + x) * 3;
        return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
    };
    // The crop starts at photo column -4, so its columns 0 to 3 lie outside and are grey; column 4
    // is photo column 0. Checking 3 and 4 pins the border to the pixel.
    EXPECT_EQ(px(crop, 0, 13), (std::array<std::uint8_t, 3>{128, 128, 128}));
    EXPECT_EQ(px(crop, 3, 13), (std::array<std::uint8_t, 3>{128, 128, 128}));
    EXPECT_EQ(px(crop, 4, 13), (std::array<std::uint8_t, 3>{10, 200, 30}));
    EXPECT_EQ(px(crop, 32, 33), (std::array<std::uint8_t, 3>{10, 200, 30}));
}

TEST(FaceEmbeddingV2Test, AlignsByHeadDirection) {
    // Left half dark, right half light, on a 40 x 30 image.
    Rgb8Image img = solid(40, 30, {0, 0, 0});
    for (std::uint32_t y = 0; y < 30; ++y) {
        for (std::uint32_t x = 20; x < 40; ++x) {
            auto* p = img.pixels.data() + (std::size_t{y} * 40 + x) * 3;
            p[0] = p[1] = p[2] = 250;
        }
    }
    // Reads the red byte, which is enough because the three channels are equal throughout this
    // picture.
    auto left = [](const Rgb8Image& i, std::uint32_t x, std::uint32_t y) {
        return i.pixels[(std::size_t{y} * i.width + x) * 3];
    };
    // Looking right at 50 degrees with a tiny pitch, or beyond 95: unchanged.
    EXPECT_EQ(fe::align_by_head_direction(img, 50, 0.05f).pixels, img.pixels);
    EXPECT_EQ(fe::align_by_head_direction(img, 120, 20).pixels, img.pixels);
    EXPECT_EQ(fe::align_by_head_direction(img, -120, 20).pixels, img.pixels);
    // Looking left: mirrored.
    const auto mirrored = fe::align_by_head_direction(img, -50, 0);
    // After mirroring the light half is on the left, so the outermost columns have changed places.
    EXPECT_EQ(left(mirrored, 0, 15), 250);
    EXPECT_EQ(left(mirrored, 39, 15), 0);
    // Mirrored, then rotated by -5 degrees: the centre row keeps its halves, a corner
    // falls outside and turns grey.
    const auto turned = fe::align_by_head_direction(img, -50, 5);
    EXPECT_EQ(turned.width, 40u);
    EXPECT_EQ(left(turned, 5, 15), 250);
    EXPECT_EQ(left(turned, 35, 15), 0);
    // Five degrees shift a point 19.5 pixels beside the centre by about 1.7 pixels up or down,
    // enough to push this corner's source off the picture. The size stays 40 x 30, so the gap is
    // filled with the same grey as outside the photo.
    EXPECT_EQ(left(turned, 39, 0), 128);
    // Frontal faces are not rotated, whatever their pitch.
    EXPECT_EQ(fe::align_by_head_direction(img, 10, 30).pixels, img.pixels);
}

TEST(FaceEmbeddingV2Test, TheEmbeddingHasUnitLengthOrStaysZero) {
    auto face = a_face();
    // On the 120 x 90 photo the box is 24 by 18 pixels, and its square of about 31 stays inside.
    // The face is therefore not cut, and the head direction alone decides the class.
    face.xmin = 0.3f, face.xmax = 0.5f, face.ymin = 0.3f, face.ymax = 0.5f;
    const auto photo = solid(120, 90, {40, 90, 160});
    data::HeadDirection head;
    head.yaw = -50, head.pitch = 5;
    auto slot = slot_of("const_embedding4");
    auto out = fe::assess_face_embedding_v2(slot.get(), face, photo, 1, head);
    ASSERT_TRUE(out.ok()) << out.error().chain();
    EXPECT_EQ(out->face_id, face.id);
    ASSERT_EQ(out->embedding.size(), 4u);
    // Dividing by the length gives 0.6 and 0.8, as 3 and 4 over 5 would. Their squares already add
    // up to 1, so the other two values must be zero.
    EXPECT_FLOAT_EQ(out->embedding[0], 0.6f);
    EXPECT_FLOAT_EQ(out->embedding[1], 0.8f);
    EXPECT_EQ(out->alignment_class, fe::AlignmentClass::LeftProfile);

    // A vector of length zero cannot be scaled to length 1, and dividing by it would give NaN. The
    // result is four zeros and still a success.
    auto zero_slot = slot_of("const_embedding_zero");
    auto zero =
        fe::assess_face_embedding_v2(zero_slot.get(), face, photo, 1, data::HeadDirection{});
    ASSERT_TRUE(zero.ok()) << zero.error().chain();
    EXPECT_EQ(zero->embedding, std::vector<float>(4, 0.0f));
    EXPECT_EQ(zero->alignment_class, fe::AlignmentClass::Frontal);

    auto missing = fe::assess_face_embedding_v2(nullptr, face, photo, 1, head);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(), fe::kNotLoaded);
}

}  // namespace
}  // namespace tavo::ml
