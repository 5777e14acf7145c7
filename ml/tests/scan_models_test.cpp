// The engine's program models: their input preparation, the semantic tags and embedding,
// the ConvNeXt fusion letterbox and score, the DINOv3 assessments, and priming.

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "capabilities/capabilities.hpp"
#include "image/rotation.hpp"
#include "image/util.hpp"
#include "ml/scan_models.hpp"
#include "ml/tests/program_fixtures.hpp"

namespace tavo::ml {
namespace {

using capabilities::ScanModelKind;
using testing::program_bytes;
using testing::program_files;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

image::Rgb8Image uniform(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, v)};
}

// JPEG is lossy, so tests that compare decoded values with the source grey allow a tolerance,
// while tests that compare two inputs made from the same bytes can ask for equality.
std::vector<std::uint8_t> scan_jpeg_of(const image::Rgb8Image& img) {
    return *image::encode_jpeg(img, 90);
}

// A fixed platform description, so the tests do not depend on the machine they run on. Whether the
// system floor is met is not decided here but by the flag EngineWith hands to the factory's
// options.
std::shared_ptr<capabilities::Capabilities> scan_capabilities() {
    return std::make_shared<capabilities::Capabilities>(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
}

// An engine whose roots hold the given programs under the models' names.
struct EngineWith {
    testing::ModelRoots roots;
    testing::RecordingFactory opened;
    // Declared last so that it is released first: the model folders and the recording factory
    // still exist while the engine shuts down.
    std::shared_ptr<InferenceEngine> engine;

    // Each pair is the name the engine looks a model up by and the stem of the test program stored
    // under that name. A model left out is no error here; it shows up as unavailable when a test
    // first asks for it.
    EngineWith(std::initializer_list<std::pair<const char*, const char*>> programs,
               bool os_floor_met = true) {
        for (const auto& [name, stem] : programs) roots.add_bytes(name, program_bytes(stem));
        auto caps = scan_capabilities();
        auto built = InferenceEngine::create(*caps, roots.dirs(), opened.options(os_floor_met));
        // A constructor cannot use ASSERT, which returns from the function, so a failed build is
        // thrown and gtest reports it.
        if (!built.ok()) throw std::runtime_error(built.error().chain());
        engine = *built;
    }
};

// Only the id is set, new on each call, because the assessments are checked for carrying it into
// face_id.
data::Face scan_face() {
    data::Face f;
    f.id = base::Uuid::new_v4();
    return f;
}

// ---- input preparation ---------------------------------------------------------------

TEST(ProgramInputsTest, DinoCropsAreStretchedNormalisedAndLaidOutAsPlanes) {
    auto black = dinov3::prepare_input(uniform(10, 40, 0), 256);
    ASSERT_TRUE(black.ok()) << black.error().chain();
    ASSERT_EQ(black->size(), 3u * 256 * 256);
    const std::size_t plane = 256 * 256;
    // A black pixel is (0 - mean) / std in each channel, for example -0.485 / 0.229 = -2.118 in
    // red. The three values differ, so swapped planes would show.
    const float expected[3] = {-0.485f / 0.229f, -0.456f / 0.224f, -0.406f / 0.225f};
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t i : {std::size_t{0}, plane / 2, plane - 1}) {
            EXPECT_FLOAT_EQ((*black)[c * plane + i], expected[c]);
        }
    }
    // One red pixel column in a green crop stays in the red plane, in its place.
    image::Rgb8Image crop = uniform(256, 256, 0);
    // Column 3 gets a red byte of 255 and everything else stays 0. The crop already has the
    // model's side, so the column must come out unblended at index 3, with its neighbour at index
    // 4 still black and the green plane untouched.
    for (std::size_t y = 0; y < 256; ++y) crop.pixels[(y * 256 + 3) * 3] = 255;
    auto planes = dinov3::prepare_input(crop, 256);
    ASSERT_TRUE(planes.ok());
    EXPECT_FLOAT_EQ((*planes)[3], (1.0f - 0.485f) / 0.229f);
    EXPECT_FLOAT_EQ((*planes)[plane + 3], expected[1]);
    EXPECT_FLOAT_EQ((*planes)[4], expected[0]);

    auto empty = dinov3::prepare_input(uniform(0, 0, 0), 256);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "preprocess dinov3 crop");
    EXPECT_EQ(empty.error().cause()->message(), "Resize failed for dinov3 input");
}

TEST(ProgramInputsTest, LetterboxKeepsTheAspectRatioOnABlackCanvas) {
    struct Case {
        // Photo size, then its size on the 512 x 512 canvas, then its top left corner there.
        std::uint32_t w, h, rw, rh, x, y;
    };
    // The longer side becomes 512, also for photos that must grow, and the other is rounded: 4000
    // * 512 / 6000 = 341.3 gives 341, and 2 * 512 / 513 = 1.996 gives 2. A side never falls to 0:
    // 1 x 2000 would be 0.256 wide and is kept at 1. The offset is half the space left, cut down:
    // (512 - 341) / 2 = 85.5 gives 85.
    const Case cases[] = {
        {6000, 4000, 512, 341, 0, 85}, {4000, 6000, 341, 512, 85, 0}, {1, 2000, 1, 512, 255, 0},
        {300, 300, 512, 512, 0, 0},    {513, 2, 512, 2, 0, 255},
    };
    for (const auto& c : cases) {
        const auto p = convnext_fusion::letterbox_placement(c.w, c.h);
        EXPECT_EQ(p.width, c.rw) << c.w << "x" << c.h;
        EXPECT_EQ(p.height, c.rh) << c.w << "x" << c.h;
        EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h;
    }

    auto input = convnext_fusion::build_letterbox_input(uniform(600, 400, 255));
    ASSERT_TRUE(input.ok()) << input.error().chain();
    ASSERT_EQ(input->size(), 3u * 512 * 512);
    const float white_red = (1.0f - 0.485f) / 0.229f;
    // Padding is normalised like any black pixel, so it reads -2.118 in the red plane and not 0.
    const float black_red = -0.485f / 0.229f;
    // 600 x 400 becomes 512 x 341 at y = 85: rows 0-84 and 426-511 are padding.
    EXPECT_FLOAT_EQ((*input)[84 * 512 + 100], black_red);
    // The index is row * 512 + column in the first plane, so these are pixels of column 100 just
    // inside and just outside the photo's edges.
    EXPECT_FLOAT_EQ((*input)[85 * 512 + 100], white_red);
    EXPECT_FLOAT_EQ((*input)[425 * 512 + 100], white_red);
    EXPECT_FLOAT_EQ((*input)[426 * 512 + 100], black_red);

    // A square photo fills the canvas, so even the very first value belongs to the photo.
    auto square = convnext_fusion::build_letterbox_input(uniform(300, 300, 255));
    ASSERT_TRUE(square.ok());
    EXPECT_FLOAT_EQ((*square)[0], white_red);

    auto empty = convnext_fusion::build_letterbox_input(uniform(0, 100, 0));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().chain(), "convnext letterbox: empty input image");
}

// The scan shrinks the photo to its place on the canvas in one pass and builds the canvas
// in the next: the input is the one the whole step builds from the photo, bit for bit.
TEST(ConvnextFusion, TheCanvasFromThePlacedPhotoIsTheCanvasFromThePhoto) {
    struct Size {
        std::uint32_t w, h;
    };
    // The fixed seed gives the same pixels on every run, and it is carried from size to size so
    // that the photos differ.
    std::uint32_t seed = 7;
    // Landscape, portrait and square photos, with 37 x 91 and the other small ones enlarged, and a
    // strip that ends up two rows high.
    for (const Size s : {Size{1500, 1000}, Size{600, 400}, Size{300, 300}, Size{37, 91},
                         Size{1000, 1500}, Size{513, 2}}) {
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
        image::Rgb8Image photo = uniform(s.w, s.h, 0);
        // Noise is used because a flat photo would look the same after different ways of
        // resampling and could hide a mismatch. The unsigned arithmetic wraps at 32 bits, and the
        // top byte is taken because the low bits of such a generator repeat after short periods.
        for (auto& v : photo.pixels) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<std::uint8_t>(seed >> 24);
        }
        const auto whole = convnext_fusion::build_letterbox_input(photo);
        ASSERT_TRUE(whole.ok()) << whole.error().chain();
        const auto placed = convnext_fusion::letterbox_photo(photo);
        ASSERT_TRUE(placed.ok()) << placed.error().chain();
        const auto place = convnext_fusion::letterbox_placement(s.w, s.h);
        EXPECT_EQ(placed->width, place.width);
        EXPECT_EQ(placed->height, place.height);
        const auto from_placed = convnext_fusion::build_letterbox_input_placed(*placed);
        ASSERT_TRUE(from_placed.ok()) << from_placed.error().chain();
        // This has to stop the test on a mismatch: memcmp below reads whole->size() floats from
        // both buffers. Comparing bytes is stricter than comparing floats, where 0 and -0 are
        // equal.
        ASSERT_EQ(from_placed->size(), whole->size());
        EXPECT_EQ(std::memcmp(from_placed->data(), whole->data(), whole->size() * sizeof(float)),
                  0);
    }
    // A photo not at its place is refused rather than put on the canvas unshrunk.
    const auto unplaced = convnext_fusion::build_letterbox_input_placed(uniform(600, 400, 9));
    // The place of a 600 x 400 photo is 512 x 341, since 400 * 512 / 600 = 341.3, so the builder
    // can tell from the sizes alone that the shrinking pass was left out.
    ASSERT_FALSE(unplaced.ok());
    EXPECT_EQ(unplaced.error().chain(),
              "convnext letterbox: a 600x400 photo is not at its place (512x341)");
    EXPECT_FALSE(convnext_fusion::build_letterbox_input_placed(uniform(0, 3, 0)).ok());
}

// Tagging takes a 512 square with mean and deviation applied; embedding takes a 448 square with
// plain values from 0 to 1.
TEST(ProgramInputsTest, SemanticInputsDifferOnlyBySizeAndNormalisation) {
    const auto jpeg = scan_jpeg_of(uniform(64, 32, 128));  // not square: stretched, not cropped
    auto tagging = semantic::prepare_input(semantic::Member::Tagging, jpeg, 0);
    auto embedding = semantic::prepare_input(semantic::Member::Embedding, jpeg, 0);
    ASSERT_TRUE(tagging.ok()) << tagging.error().chain();
    ASSERT_TRUE(embedding.ok()) << embedding.error().chain();
    ASSERT_EQ(tagging->size(), 3u * 512 * 512);
    ASSERT_EQ(embedding->size(), 3u * 448 * 448);
    // JPEG grey 128 comes back within a step or two of 128.
    EXPECT_NEAR((*embedding)[0], 128.0f / 255.0f, 0.01f);
    // The expected red is (0.502 - 0.485) / 0.229 = 0.074. One grey step is 1 / 255 / 0.229 =
    // 0.017 after normalisation, so 0.05 allows just under three steps; the 0.01 for the embedding
    // allows about two and a half.
    EXPECT_NEAR((*tagging)[0], (128.0f / 255.0f - 0.485f) / 0.229f, 0.05f);
    EXPECT_NEAR((*tagging)[2 * 512 * 512], (128.0f / 255.0f - 0.406f) / 0.225f, 0.05f);

    // Orientation 0 is upright, as 1 is; 6 turns the photo.
    image::Rgb8Image half = uniform(64, 64, 0);
    // Only the upper half is white. A turn moves the white to one side, so a missed orientation
    // changes the input, which a flat photo would not show.
    for (std::size_t y = 0; y < 32; ++y) {
        for (std::size_t i = 0; i < 64 * 3; ++i) half.pixels[y * 64 * 3 + i] = 255;
    }
    const auto top_white = scan_jpeg_of(half);
    auto zero = semantic::prepare_input(semantic::Member::Embedding, top_white, 0);
    auto one = semantic::prepare_input(semantic::Member::Embedding, top_white, 1);
    auto six = semantic::prepare_input(semantic::Member::Embedding, top_white, 6);
    ASSERT_TRUE(zero.ok() && one.ok() && six.ok());
    EXPECT_EQ(*zero, *one);
    EXPECT_NE(*zero, *six);

    // From the decode a scan already made (for the same side, turned upright): the same
    // input as from the JPEG.
    for (const auto member : {semantic::Member::Tagging, semantic::Member::Embedding}) {
        // The decode has to be made for the member's own side: a JPEG decoded at another scale
        // would hold other pixels, and the equality below is exact.
        const std::uint32_t side =
            member == semantic::Member::Tagging ? semantic::kTaggingSide : semantic::kEmbeddingSide;
        auto decoded = image::decode_jpeg_scaled(top_white, side);
        ASSERT_TRUE(decoded.ok());
        // This overload takes no orientation, so the pixels must be turned upright before they are
        // handed over. The JPEG overload gets the same 6 and does the turn itself.
        auto from_pixels =
            semantic::prepare_input(member, image::correct_rotation(std::move(*decoded), 6));
        auto from_jpeg = semantic::prepare_input(member, top_white, 6);
        ASSERT_TRUE(from_pixels.ok() && from_jpeg.ok());
        EXPECT_EQ(*from_pixels, *from_jpeg);
    }

    const std::vector<std::uint8_t> garbage = {0xFF, 0xD8, 0x00, 0x01};
    // The outer message names the model that was being fed and the cause names the step that
    // failed, so both levels are checked.
    auto bad = semantic::prepare_input(semantic::Member::Tagging, garbage, 1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to preprocess image for semantic tagging");
    EXPECT_EQ(bad.error().cause()->message(), "JPEG decode failed for tagging input");
    auto bad_embedding = semantic::prepare_input(semantic::Member::Embedding, garbage, 1);
    ASSERT_FALSE(bad_embedding.ok());
    EXPECT_EQ(bad_embedding.error().message(),
              "Failed to preprocess image for semantic embedding vision tower");
}

// ---- semantic tags and embedding -----------------------------------------------------

TEST(SemanticTagsTest, DecodesCategoriesAndSubEventsByRunningMaximum) {
    // Builds a row of 34 logits: five categories first, then 29 sub-events. The chosen sub-event
    // gets 1 and the others stay 0, so it is the clear winner; index 16 lands at position 21.
    auto logits_with = [](std::vector<float> categories, std::size_t sub_event_top) {
        std::vector<float> v(34, 0.0f);
        std::copy(categories.begin(), categories.end(), v.begin());
        v[5 + sub_event_top] = 1.0f;
        return v;
    };
    struct Case {
        std::vector<float> logits;
        const char* category;
        const char* sub_event;
    };
    std::vector<float> all_nan(34, kNan);
    // A later logit must be strictly greater to win, so of the two 3s index 1 is kept. A
    // comparison with NaN is false, so the leading NaN loses even to -5. With nothing but NaN the
    // decoder still answers, with fixed tags instead of an error. "candid" is both a category and
    // a sub-event, so the column matters.
    const std::vector<Case> cases = {
        {logits_with({0, 3, 1, 3, -1}, 16), "pair", "first_dance"},    // tie: lower index
        {logits_with({kNan, -5, -6, -7, -8}, 28), "pair", "unknown"},  // NaN never wins
        {logits_with({-1, -1, -1, -1, 2}, 23), "detail", "candid"},
        {all_nan, "candid", "grooming"},
    };
    for (const auto& c : cases) {
        auto tags = semantic::decode_tagging_logits(c.logits);
        ASSERT_TRUE(tags.ok());
        EXPECT_EQ(tags->category, c.category);
        EXPECT_EQ(tags->sub_event, c.sub_event);
    }
    auto tied = semantic::decode_tagging_logits(logits_with({0, 3, 1, 3, -1}, 0));
    // Softmax with the largest logit, 3, taken off first: 0 becomes exp(-3), 1 becomes exp(-2), -1
    // becomes exp(-4) and both 3s become 1. The sum is about 2.203, so each tied category gets
    // 0.454. The terms are added in index order because rounding depends on the order.
    const double e3 = 1.0, e0 = std::exp(-3.0), e1 = std::exp(-2.0), e4 = std::exp(-4.0);
    const double sum = e0 + e3 + e1 + e3 + e4;
    EXPECT_DOUBLE_EQ(tied->category_probs[0], e0 / sum);
    EXPECT_DOUBLE_EQ(tied->category_probs[1], e3 / sum);
    EXPECT_DOUBLE_EQ(tied->category_probs[3], e3 / sum);
    auto nan = semantic::decode_tagging_logits(all_nan);
    // The tags hide a row of NaN, but the probabilities do not: they stay NaN and are passed on.
    EXPECT_TRUE(std::isnan(nan->category_probs[0]));

    // One value short and one too many: the length must match exactly, and a longer row is not cut
    // to fit.
    for (std::size_t n : {33u, 35u}) {
        auto wrong = semantic::decode_tagging_logits(std::vector<float>(n, 0.0f));
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.error().chain(),
                  fmt::format("tagging model returned {} logits, expected 34", n));
    }
}

TEST(SemanticTagsTest, TagsAndEmbedsThroughTheEngine) {
    EngineWith e({{"scene_semantic_tagging", "prog_tagging34"},
                  {"semantic_embedding", "prog_embedding_means"}});
    const auto jpeg = scan_jpeg_of(uniform(100, 80, 128));
    // Nothing was primed before this call, so it also shows that a first use loads the model by
    // itself.
    auto tags = tag_jpeg_if_loaded(*e.engine, jpeg, 1);
    ASSERT_TRUE(tags.ok()) << tags.error().chain();
    EXPECT_EQ(tags->category, "pair");
    EXPECT_EQ(tags->sub_event, "first_dance");
    EXPECT_NEAR(std::accumulate(tags->category_probs.begin(), tags->category_probs.end(), 0.0), 1.0,
                1e-12);

    auto* model = e.engine->semantic_embedding();
    ASSERT_NE(model, nullptr);
    // The dimension is not known from loading. It is learned from the first embedding that
    // succeeds, here three values, and stays unset after a failed one.
    EXPECT_FALSE(model->observed_dimension());
    auto embedding = semantic::embed(*model, jpeg, 0);
    ASSERT_TRUE(embedding.ok()) << embedding.error().chain();
    // The values lie near 128 / 255 = 0.502. With the tagging normalisation the red one would be
    // near 0.074, far outside the tolerance.
    ASSERT_EQ(embedding->size(), 3u);
    for (float v : *embedding) EXPECT_NEAR(v, 128.0f / 255.0f, 0.01f);  // not normalised
    EXPECT_EQ(model->observed_dimension(), 3u);
}

TEST(SemanticTagsTest, ModelFailuresAreErrorsOfTheCall) {
    // Both programs load, and only what they return is unusable. The failure therefore belongs to
    // the call, and semantic_embedding() still hands out the model afterwards.
    EngineWith wrong({{"scene_semantic_tagging", "prog_tagging35"},
                      {"semantic_embedding", "prog_embedding_empty"}});
    const auto jpeg = scan_jpeg_of(uniform(16, 16, 60));
    auto tags = tag_jpeg_if_loaded(*wrong.engine, jpeg, 1);
    ASSERT_FALSE(tags.ok());
    EXPECT_EQ(tags.error().chain(), "tagging model returned 35 logits, expected 34");
    auto* model = wrong.engine->semantic_embedding();
    ASSERT_NE(model, nullptr);
    auto embedding = semantic::embed(*model, jpeg, 1);
    ASSERT_FALSE(embedding.ok());
    EXPECT_EQ(embedding.error().chain(),
              "semantic embedding vision tower returned an empty embedding");
    EXPECT_FALSE(model->observed_dimension());

    EngineWith none({});
    auto missing = tag_jpeg_if_loaded(*none.engine, jpeg, 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(), "semantic-tagging model unavailable");
}

TEST(SemanticTagsTest, OnlyTaggingNeedsTheSystemFloor) {
    // The capture has to be in place before the model is first asked for, because the warning is
    // written when the load is refused.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    EngineWith old({{"scene_semantic_tagging", "prog_tagging34"},
                    {"semantic_embedding", "prog_embedding_means"}},
                   /*os_floor_met=*/false);
    // The refusal follows the flag given to EngineWith and not the host, so the message about
    // macOS is expected on other systems as well.
    EXPECT_EQ(old.engine->semantic_tagging(), nullptr);
    EXPECT_NE(old.engine->semantic_embedding(), nullptr);
    EXPECT_TRUE(capture->contains(
        "semantic-tagging load failed: semantic-tagging model requires macOS 14+; current OS "
        "is below that floor"));
}

// ---- DINOv3 assessments and the ConvNeXt fusion score ---------------------------------

TEST(EngineModelOperationsTest, DinoEyeOutputsLandInTheirFields) {
    EngineWith e({{"dinov3_eye", "prog_eye9"}, {"dinov3_mouth", "prog_mouth17"}});
    const auto face = scan_face();
    const auto crop = uniform(40, 50, 100);
    // Two assessments of one face share its face_id but get ids of their own, which are random
    // version 4 UUIDs.
    auto first = assess_eyes_dinov3(*e.engine, face, crop);
    auto second = assess_eyes_dinov3(*e.engine, face, crop);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(first->face_id, face.id);
    EXPECT_EQ(second->face_id, face.id);
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(first->id.version(), 4);

    // Logits 4, 1, 0, -1, 0.5, -2, 0.25, -0.5, 2 in the model's order.
    const std::vector<double> logits = {4, 1, 0, -1, 0.5, -2, 0.25, -0.5, 2};
    // Softmax with the largest logit, 4, taken off. The sum is about 1.277, so open_eye is 1 /
    // 1.277 = 0.783.
    double sum = 0;
    for (double l : logits) sum += std::exp(l - 4);
    auto p = [&](std::size_t i) { return static_cast<float>(std::exp(logits[i] - 4) / sum); };
    // The nine logits are all different, so two swapped fields would fail here.
    EXPECT_FLOAT_EQ(first->open_eye, p(0));
    EXPECT_FLOAT_EQ(first->partially_open_eye, p(1));
    EXPECT_FLOAT_EQ(first->barely_open, p(2));
    EXPECT_FLOAT_EQ(first->mid_blink, p(3));
    EXPECT_FLOAT_EQ(first->closed_eye, p(4));
    EXPECT_FLOAT_EQ(first->glasses, p(5));
    EXPECT_FLOAT_EQ(first->not_in_view, p(6));
    EXPECT_FLOAT_EQ(first->appears_open_side_face, p(7));
    EXPECT_FLOAT_EQ(first->appears_closed_side_face, p(8));

    auto mouth = assess_mouth_dinov3(*e.engine, face, crop);
    ASSERT_TRUE(mouth.ok()) << mouth.error().chain();
    // Only the order is checked. These logits are 0.1 apart, so outputs written to each other's
    // fields would turn the comparison round.
    EXPECT_GT(mouth->intention_to_kiss, mouth->obscured_kissing);  // logit 1.6 vs 1.5
    EXPECT_LT(mouth->kissing, mouth->obscured_by_something);       // logit 0 vs 0.1
}

TEST(EngineModelOperationsTest, RefusesNonFiniteOutputsAndMissingModels) {
    EngineWith nan({{"dinov3_eye", "prog_eye_nan"}, {"scene_ranking", "prog_convnext_inf"}});
    // A single NaN logit would make the softmax sum NaN and with it all probabilities, so the eye
    // assessment is refused. The semantic tags differ: they let NaN through.
    auto eyes = assess_eyes_dinov3(*nan.engine, scan_face(), uniform(8, 8, 1));
    ASSERT_FALSE(eyes.ok());
    EXPECT_EQ(eyes.error().chain(), "dinov3 eye produced non-finite logits");
    auto score = score_convnext_fusion(*nan.engine, uniform(30, 20, 9), {});
    ASSERT_FALSE(score.ok());
    EXPECT_EQ(score.error().chain(), "convnext fusion produced a non-finite score");

    EngineWith none({});
    auto no_eye = assess_eyes_dinov3(*none.engine, scan_face(), uniform(8, 8, 1));
    auto no_mouth = assess_mouth_dinov3(*none.engine, scan_face(), uniform(8, 8, 1));
    auto no_score = score_convnext_fusion(*none.engine, uniform(8, 8, 1), {});
    // The condition is false only if all three calls failed, which makes it valid to read the
    // three errors below.
    ASSERT_FALSE(no_eye.ok() || no_mouth.ok() || no_score.ok());
    EXPECT_EQ(no_eye.error().chain(), "dinov3 eye model unavailable");
    EXPECT_EQ(no_mouth.error().chain(), "dinov3 mouth model unavailable");
    EXPECT_EQ(no_score.error().chain(), "convnext fusion model unavailable");

    EngineWith two({{"scene_ranking", "prog_convnext_two"}});
    auto wide = score_convnext_fusion(*two.engine, uniform(8, 8, 1), {});
    // Two values are refused instead of taking the first as the score.
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().chain(), "convnext fusion returned 2 values, expected 1");
}

TEST(EngineModelOperationsTest, FusionScoreFeedsImageFeaturesAndMaskInOrder) {
    EngineWith e({{"scene_ranking", "prog_convnext_sums"}});
    // The graph answers 100 * sum(mask) + sum(features).
    auto no_faces = score_convnext_fusion(*e.engine, uniform(60, 40, 30), {});
    ASSERT_TRUE(no_faces.ok()) << no_faces.error().chain();
    // 100 fits a mask that adds up to 1 and features that add up to 0: one slot counts even when
    // the photo has no faces.
    EXPECT_FLOAT_EQ(*no_faces, 100.0f);

    // Two faces put 2 into the mask sum, hence the 200 below. The values are not zero, so that the
    // features have a visible share in the score.
    std::vector<scene_ranking::FaceFeatureRecord> faces(2);
    for (auto& f : faces) {
        f.values[6] = 0.4f;
        f.values[7] = 0.6f;
        f.values[8] = 0.4f;
        f.values[9] = 0.6f;
        f.values[36] = 50.0f;
    }
    const auto features = scene_ranking::build_feature_matrix(faces);
    // The sum comes from the same builder the score uses, so this test covers how the matrix and
    // the mask reach the model, not what the matrix holds. If the two changed places, the factor
    // 100 would fall on the features.
    const float feature_sum = std::accumulate(features.matrix.begin(), features.matrix.end(), 0.0f);
    auto two = score_convnext_fusion(*e.engine, uniform(60, 40, 30), faces);
    ASSERT_TRUE(two.ok()) << two.error().chain();
    EXPECT_NEAR(*two, 200.0f + feature_sum, 1e-3f);

    const auto* model = e.engine->convnext_fusion();
    ASSERT_NE(model, nullptr);
    auto input = convnext_fusion::build_letterbox_input(uniform(8, 8, 1));
    // The model is called directly here because score_convnext_fusion is given faces, not a
    // feature vector, and so offers no way to pass a wrong length.
    auto short_features = model->score(*input, std::vector<float>(899, 0.0f), features.mask);
    ASSERT_FALSE(short_features.ok());
    EXPECT_EQ(short_features.error().chain(), "convnext fusion features len 899 != 900");
}

TEST(EngineModelOperationsTest, ConcurrentFirstUsesLoadTheModelOnce) {
    EngineWith e({{"dinov3_eye", "prog_eye9"}});
    std::vector<std::thread> users;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&] {
            // The threads only count successes, as a fatal assertion here would leave the lambda
            // and not the test. The counter is atomic because the four threads share it, and it is
            // checked once they are joined.
            if (assess_eyes_dinov3(*e.engine, scan_face(), uniform(12, 12, 3)).ok()) ++ok;
        });
    }
    for (auto& t : users) t.join();
    EXPECT_EQ(ok.load(), 4);
    // Four users arriving together share one load: the factory is called once, and the others use
    // the same model.
    EXPECT_EQ(e.opened.calls->load(), 1);
}

// ---- priming ---------------------------------------------------------------------------

TEST(ScanModelPrimingTest, PrimesEachModelOnceAndAnnouncesEveryChange) {
    // Files are counted against this baseline, so program files that exist already do not disturb
    // the checks.
    const std::size_t files_before = program_files();
    {
        // The inner block ends the engine's life before the last check of the test.
        EngineWith e({{"scene_semantic_tagging", "prog_tagging34"},
                      {"semantic_embedding", "prog_embedding_means"},
                      {"dinov3_eye", "prog_eye9"},
                      {"dinov3_mouth", "prog_mouth17"},
                      {"scene_ranking", "prog_convnext_sums"}});
        std::mutex mu;
        std::vector<std::pair<ScanModelKind, ScanModelState>> seen;
        e.engine->set_scan_model_listener([&](ScanModelKind kind, ScanModelState state) {
            // The lock keeps the list whole if changes are announced from more than one thread.
            std::lock_guard lock(mu);
            seen.emplace_back(kind, state);
        });
        for (auto kind : capabilities::kScanModelKinds) {
            // The mark can be taken only by a model that is neither queued nor attempted. The
            // second call is refused by the queue mark, and the one after priming by the stored
            // outcome.
            EXPECT_TRUE(e.engine->try_queue_scan_model(kind));
            EXPECT_FALSE(e.engine->try_queue_scan_model(kind));  // queued already
            EXPECT_TRUE(prime_scan_model(*e.engine, kind)) << capabilities::scan_model_name(kind);
            EXPECT_EQ(e.engine->scan_model_state(kind), ScanModelState::Loaded);
            EXPECT_FALSE(e.engine->try_queue_scan_model(kind));  // attempted
        }
        // Five models with two changes each, Loading and then Loaded. Taking the queue mark is not
        // announced, or there would be more. The check must stop the test on a mismatch, since the
        // loop below indexes up to 9.
        ASSERT_EQ(seen.size(), 10u);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(seen[2 * i].first, capabilities::kScanModelKinds[i]);
            EXPECT_EQ(seen[2 * i].second, ScanModelState::Loading);
            EXPECT_EQ(seen[2 * i + 1].second, ScanModelState::Loaded);
        }
        // Stored answers: nothing is opened or announced again.
        const int opened = e.opened.calls->load();
        EXPECT_EQ(opened, 5);
        for (auto kind : capabilities::kScanModelKinds)
            EXPECT_TRUE(prime_scan_model(*e.engine, kind));
        EXPECT_EQ(e.opened.calls->load(), opened);
        EXPECT_EQ(seen.size(), 10u);
        // While the engine lives, each of the five opened models keeps one program file.
        EXPECT_EQ(program_files(), files_before + 5);
        // The listener refers to mu and seen, which are declared after the engine and so destroyed
        // before it. It is removed first so that no change announced during shutdown reaches them.
        e.engine->set_scan_model_listener(nullptr);
    }
    // Dropping the engine ends the workers and deletes every program file.
    EXPECT_EQ(program_files(), files_before);
}

TEST(ScanModelPrimingTest, UnavailableModelsAnswerNoOnceAndForAll) {
    EngineWith old({{"dinov3_eye", "prog_eye9"}}, /*os_floor_met=*/false);
    base::log::ScopedCapture capture(base::log::Level::Warn);
    EXPECT_FALSE(prime_scan_model(*old.engine, ScanModelKind::Dinov3Eye));
    EXPECT_FALSE(prime_scan_model(*old.engine, ScanModelKind::Dinov3Eye));
    EXPECT_EQ(old.engine->scan_model_state(ScanModelKind::Dinov3Eye), ScanModelState::Failed);
    // The floor is checked before anything is opened, so the factory is not called even though the
    // program exists.
    EXPECT_EQ(old.opened.calls->load(), 0);
    // Two calls leave one warning: the second gets the stored answer without another attempt.
    EXPECT_EQ(capture->count(base::log::Level::Warn), 1u);
    EXPECT_TRUE(capture->contains("dinov3 eye load failed: DINOv3 model requires macOS 14+"));

    // A queued mark taken back leaves the model not loaded.
    EXPECT_TRUE(old.engine->try_queue_scan_model(ScanModelKind::ConvnextFusion));
    // Without this the model would stay marked as queued. Giving the mark back is not an attempt,
    // so priming can still be tried afterwards.
    old.engine->clear_scan_model_queued(ScanModelKind::ConvnextFusion);
    EXPECT_EQ(old.engine->scan_model_state(ScanModelKind::ConvnextFusion),
              ScanModelState::NotLoaded);
    EXPECT_FALSE(prime_scan_model(*old.engine, ScanModelKind::ConvnextFusion));  // no file
    EXPECT_EQ(old.engine->scan_model_outcome(ScanModelKind::ConvnextFusion), false);
}

TEST(ScanModelPrimingTest, AFailedPrimingRunStillCountsTheModelUsable) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    // Both programs open but return one value fewer than expected, 33 for 34 and 8 for 9, so
    // loading succeeds and the trial inference fails.
    EngineWith e({{"scene_semantic_tagging", "prog_tagging33"}, {"dinov3_eye", "prog_eye8"}});
    // The answer tells whether the model was loaded, not whether the trial run worked. A failed
    // run only leaves a warning, whose text joins the contexts from the outermost to the cause.
    EXPECT_TRUE(prime_scan_model(*e.engine, ScanModelKind::SemanticTags));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "scan model semantic_tags priming inference failed: semantic-tagging tag_jpeg priming "
        "inference failed: tagging model returned 33 logits, expected 34"));
    EXPECT_TRUE(prime_scan_model(*e.engine, ScanModelKind::Dinov3Eye));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "scan model dinov3_eye priming inference failed: dinov3 eye assess priming inference "
        "failed: dinov3 model returned 8 values, expected 9"));
    // The failed trial does not move the model to Failed, the state that an unmet system floor
    // leads to.
    EXPECT_EQ(e.engine->scan_model_state(ScanModelKind::Dinov3Eye), ScanModelState::Loaded);
}

}  // namespace
}  // namespace tavo::ml
