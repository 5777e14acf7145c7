/*
 * Follows an RGB image on its way to face and body records: choosing the model's input size,
 * turning pixels into mean-subtracted planes, converting raw candidates into records, and finally
 * the whole run through model sessions. The early tests call the separate steps with hand-made
 * values, so their expectations can be worked out on paper. The last two load test models through
 * load_slot and check which orientation's session runs and how errors nest: an outer message names
 * the asset, and the reason sits below it in the cause chain.
 */
#include "engine/scan/asset/face_detection.hpp"

#include <random>
#include <set>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/scan/asset/tests/pass_test_support.hpp"
#include "engine/scan/model_unavailable.hpp"

namespace tavo::engine::scan::asset {
namespace {

using testing::flat_rgb;
using testing::load_slot;
using testing::photo;

// Portrait needs a height strictly greater than the width: 500x500 stays landscape, while
// 1000x1001 turns portrait by a single pixel.
TEST(FaceDetection, InputSizeFollowsTheOrientationAndASquareIsLandscape) {
    struct Case {
        std::uint32_t w, h, want_w, want_h;
    };
    for (const Case c : {Case{4000, 3000, 1248, 832}, Case{500, 500, 1248, 832},
                         Case{1000, 1001, 832, 1248}, Case{3000, 4000, 832, 1248}}) {
        // The parentheses around the braced Dimensions stop the macro from splitting its argument
        // at the comma.
        EXPECT_EQ(face_input_size(c.w, c.h), (jaypeg::Dimensions{c.want_w, c.want_h}))
            << c.w << "x" << c.h;
    }
}

TEST(FaceDetection, InputPlanesAreBlueGreenRedMinusTheirMeansUnscaled) {
    // Two pixels: (R, G, B) = (0, 255, 104) and (123, 117, 255).
    image::Rgb8Image img{2, 1, {0, 255, 104, 123, 117, 255}};
    // The image interleaves its channels but the tensor is planar, so each plane holds both pixels
    // side by side. The first pixel gives blue 104 - 104 = 0, green 255 - 117 = 138 and red 0 -
    // 123 = -123, found at indexes 0, 2 and 4.
    const std::vector<float> planes = face_input_tensor(img);
    const std::vector<float> want = {0.0f,    151.0f,  // blue - 104
                                     138.0f,  0.0f,    // green - 117
                                     -123.0f, 0.0f};   // red - 123
    EXPECT_EQ(planes, want);
}

TEST(FaceDetection, InputPlanesOfEveryPixelAtSizesNoVectorStepDivides) {
    // A fixed seed gives the same bytes on every run, so a failing pixel index can be reproduced.
    std::mt19937 rng(5);
    for (const auto& [w, h] : {std::pair{1u, 7u}, std::pair{8u, 1u}, std::pair{37u, 5u},
                               std::pair{61u, 17u}, std::pair{1248u, 3u}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        for (auto& b : img.pixels) b = static_cast<std::uint8_t>(rng());
        // A reused tensor of another size comes out as if it were new.
        std::vector<float> planes(5, 99.0f);
        face_input_tensor_into(img, planes);
        const std::size_t n = std::size_t{w} * h;
        // This must be an ASSERT: the loop below indexes up to 3n - 1 and would read past a tensor
        // of the wrong size.
        ASSERT_EQ(planes.size(), n * 3);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* p = &img.pixels[i * 3];
            // The byte is promoted to int before the subtraction, so dark pixels go negative
            // instead of wrapping: a blue byte of 0 gives -104.
            ASSERT_EQ(planes[i], static_cast<float>(p[2] - 104)) << i;
            ASSERT_EQ(planes[n + i], static_cast<float>(p[1] - 117)) << i;
            ASSERT_EQ(planes[2 * n + i], static_cast<float>(p[0] - 123)) << i;
        }
    }
}

// Builds a candidate that becomes a face unless the caller sets second_mark afterwards. The class
// score is fixed at 0.8, which the record test expects back as the main-subject score whatever the
// logits are.
ml::FaceCandidate candidate(float x1, float y1, float x2, float y2, float score, bool marked,
                            std::array<float, 3> logits = {2.0f, 1.0f, -1.0f}) {
    ml::FaceCandidate c;
    c.x1 = x1;
    c.y1 = y1;
    c.x2 = x2;
    c.y2 = y2;
    c.score = score;
    c.class_logits = logits;
    c.class_score = 0.8f;
    c.marked = marked;
    return c;
}

TEST(FaceDetection, DetectionsBecomeFaceRecordsWithTheirMainSubjectData) {
    const auto asset = photo(1);
    // Corners given in reverse order are sorted into min and max.
    const std::vector<ml::FaceCandidate> detections = {
        candidate(0.3f, 0.4f, 0.2f, 0.2f, 0.97f, true),
        candidate(0.5f, 0.5f, 0.6f, 0.6f, 0.9f, false, {-1.0f, -2.0f, 3.0f})};
    // The two candidates differ both in their mark and in their largest logit, so the foreground
    // and background results below rest on the pair of differences, not on one of them alone.
    const PeopleFound found =
        people_from_detections(detections, asset.id, jaypeg::Dimensions{4000, 3000});
    ASSERT_EQ(found.faces.size(), 2u);
    EXPECT_TRUE(found.bodies.empty());
    const data::Face& first = found.faces[0].face;
    EXPECT_EQ(first.asset_id, asset.id);
    EXPECT_FLOAT_EQ(first.xmin, 0.2f);
    EXPECT_FLOAT_EQ(first.xmax, 0.3f);
    EXPECT_FLOAT_EQ(first.ymin, 0.2f);
    EXPECT_FLOAT_EQ(first.ymax, 0.4f);
    EXPECT_EQ(first.objness, 0.97f);
    EXPECT_EQ(first.class_, first.objness);
    EXPECT_FALSE(first.background);
    EXPECT_EQ(first.area_px, 240000);  // 0.1 x 0.2 of 4000 x 3000
    // Conversion leaves the links empty. With no body among the detections there is nothing for
    // body_id to point to.
    EXPECT_FALSE(first.tracking_id || first.body_id || first.person_id || first.context);
    EXPECT_TRUE(found.faces[1].face.background);

    const data::MainSubjectAssessment& main = found.faces[1].main_subject;
    EXPECT_EQ(main.face_id, found.faces[1].face.id);
    EXPECT_EQ(main.main, 0.8f);
    EXPECT_EQ(main.secondary, 0.0f);  // max(0, -2)
    EXPECT_EQ(main.not_important, 3.0f);
    // The probabilities come from the raw logits, not from the scores clamped at zero: softmax of
    // (-1, -2, 3) is about 0.018, 0.007 and 0.976, while clamping first would shift them.
    const auto probs = data::softmax3(-1.0f, -2.0f, 3.0f);
    EXPECT_EQ(main.prob_main, probs[0]);
    EXPECT_EQ(main.prob_unimportant, probs[2]);
    EXPECT_NE(found.faces[0].face.id, found.faces[1].face.id);
    EXPECT_EQ(found.faces[0].main_subject.face_id, found.faces[0].face.id);

    // Boxes are fractions of the image, so without source dimensions a pixel area cannot be
    // computed and stays unset rather than zero.
    const PeopleFound unsized = people_from_detections(detections, asset.id, std::nullopt);
    EXPECT_FALSE(unsized.faces[0].face.area_px);
    // A huge source size saturates instead of wrapping.
    const PeopleFound huge =
        people_from_detections(std::vector{candidate(0.0f, 0.0f, 1.0f, 1.0f, 0.99f, true)},
                               asset.id, jaypeg::Dimensions{100000, 100000});
    // The full box covers 100000 x 100000 = 10,000,000,000 pixels, far beyond the 2,147,483,647 an
    // int32 can hold.
    EXPECT_EQ(huge.faces[0].face.area_px, std::numeric_limits<std::int32_t>::max());
}

TEST(FaceDetection, BodyMarkedDetectionsBecomeBodiesAndFacesLinkToTheNearestLeftEdge) {
    auto body_a = candidate(0.1f, 0.1f, 0.3f, 0.9f, 0.95f, false);
    body_a.second_mark = true;
    auto body_b = candidate(0.6f, 0.1f, 0.9f, 0.9f, 0.95f, false);
    body_b.second_mark = true;
    const auto face = candidate(0.65f, 0.1f, 0.7f, 0.2f, 0.99f, true);
    const PeopleFound found =
        people_from_detections(std::vector{body_a, face, body_b}, photo(1).id, std::nullopt);
    ASSERT_EQ(found.bodies.size(), 2u);
    ASSERT_EQ(found.faces.size(), 1u);
    // The face's left edge is 0.65, which is 0.05 from body_b at 0.6 and 0.55 from body_a at 0.1.
    // Bodies keep their input order, so body_b is index 1 even though the face stood between them.
    EXPECT_EQ(found.faces[0].face.body_id, found.bodies[1].id);
    EXPECT_FLOAT_EQ(found.bodies[0].xmax, 0.3f);
}

TEST(FaceDetection, EachOrientationRunsItsOwnModelAtItsOwnInputSize) {
    auto landscape = load_slot("face_landscape");
    auto portrait = load_slot("face_portrait");
    ASSERT_TRUE(landscape && portrait);
    // The landscape session comes first in FaceSessions; both members are plain pointers, so the
    // slots loaded above must outlive these sets.
    const FaceSessions right{landscape.get(), portrait.get()};
    const FaceSessions swapped{portrait.get(), landscape.get()};
    const auto asset = photo(2);
    // The portrait model only accepts 1248 rows: the wrong model for the input fails.
    for (const auto& [w, h] :
         {std::pair{640u, 480u}, std::pair{300u, 300u}, std::pair{1000u, 1001u}}) {
        const auto img = flat_rgb(w, h, 90, 90, 90);
        base::log::ScopedCapture capture;
        auto found =
            find_people_plus_metadata_from_rgb(right, asset, img, jaypeg::Dimensions{w * 4, h * 4});
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a good result.
        ASSERT_TRUE(found.ok()) << w << "x" << h << ": " << found.error().chain();
        // The weak candidate is dropped; the one whose not-important output is largest is
        // a background face.
        ASSERT_EQ(found->faces.size(), 2u);
        EXPECT_FALSE(found->faces[0].face.background);
        EXPECT_TRUE(found->faces[1].face.background);
        EXPECT_TRUE(capture->contains("Found 0 bodies for asset"));
        EXPECT_TRUE(capture->contains("Found 2 faces for asset"));
        EXPECT_FALSE(find_people_plus_metadata_from_rgb(swapped, asset, img, std::nullopt).ok());
    }
}

TEST(FaceDetection, FailuresEndInOrderlyErrorsNamingTheAsset) {
    const auto asset = photo(3);
    const auto img = flat_rgb(64, 48, 10, 20, 30);
    const std::string wrapper = "Failed to find faces for asset " + meta::asset_display(asset);
    struct Case {
        const char* model;
        const char* cause;
    };
    // One slot fills both orientations, so the faulty model runs whichever one the image selects.
    // Each case has the same outer message, and only the chain tells the causes apart.
    for (const Case c : {Case{"face_no_batch", "has no batch item"},
                         Case{"face_three_columns", "3 values per candidate, 4 needed"},
                         Case{"face_two_outputs", "Failed to run face finding model"}}) {
        auto slot = load_slot(c.model);
        ASSERT_TRUE(slot);
        auto found = find_people_plus_metadata_from_rgb(FaceSessions{slot.get(), slot.get()}, asset,
                                                        img, std::nullopt);
        ASSERT_FALSE(found.ok()) << c.model;
        EXPECT_EQ(found.error().message(), wrapper);
        EXPECT_NE(found.error().chain().find(c.cause), std::string::npos) << found.error().chain();
    }

    // A model file missing from the build: no face finding, which is not "no faces".
    for (const auto& [w, h, name] : {std::tuple{64u, 48u, "faces_landscape_tiny"},
                                     std::tuple{48u, 64u, "faces_portrait_tiny"}}) {
        const auto landscape = load_slot("face_landscape");
        const auto portrait = load_slot("face_portrait");
        // Only the orientation's own model is missing.
        const FaceSessions partial = std::string_view(name) == "faces_landscape_tiny"
                                         ? FaceSessions{nullptr, portrait.get()}
                                         : FaceSessions{landscape.get(), nullptr};
        auto missing = find_people_plus_metadata_from_rgb(partial, asset,
                                                          flat_rgb(w, h, 10, 20, 30), std::nullopt);
        ASSERT_FALSE(missing.ok()) << name;
        EXPECT_EQ(missing.error().message(), wrapper);
        // Callers can tell a missing model from a failed run by this check, even though the outer
        // message is the same for both.
        EXPECT_TRUE(is_model_unavailable(missing.error())) << missing.error().chain();
        EXPECT_NE(missing.error().chain().find(std::string("Model ") + name + " is not available"),
                  std::string::npos)
            << missing.error().chain();
    }

    // An empty image cannot be stretched to the model's input.
    auto slot = load_slot("face_landscape");
    const image::Rgb8Image empty{};
    auto unresized = find_people_plus_metadata_from_rgb(FaceSessions{slot.get(), slot.get()}, asset,
                                                        empty, std::nullopt);
    ASSERT_FALSE(unresized.ok());
    EXPECT_EQ(unresized.error().cause()->message(),
              "Failed to generate ML input for face and main subject scan");

    // A session whose earlier holder failed inside is not run again.
    const std::vector<float> input(std::size_t{3} * 832 * 1248, 0.0f);
    const ml::TensorInput tensor{input, {1, 3, 832, 1248}};
    EXPECT_THROW(
        (void)slot->run_with(std::span(&tensor, 1),
                             [](const ml::FloatOutputView&) { throw std::runtime_error("x"); }),
        std::runtime_error);
    // The 64x48 image is valid and the model is the right one for it, so the earlier throw is the
    // only reason to fail. The slot stays unusable, which is why this check comes last.
    auto poisoned = find_people_plus_metadata_from_rgb(FaceSessions{slot.get(), slot.get()}, asset,
                                                       img, std::nullopt);
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error().cause()->message(), ml::kPoisonedLock);
}

}  // namespace
}  // namespace tavo::engine::scan::asset
