#include "engine/scan/asset/subject_scene_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/duplicates/shared_decodes.hpp"
#include "engine/scan/asset/face_assessment.hpp"
#include "engine/scan/asset/learn_to_rank.hpp"
#include "engine/scan/asset/stage_drivers.hpp"
#include "engine/scan/asset/tests/pass_test_support.hpp"
#include "engine/scan/model_unavailable.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "ml/model_io.hpp"

namespace tavo::engine::scan::asset {
namespace {

using testing::flat_jpeg;
using testing::load_slot;
using testing::photo;

DetectedFace face_at(float xmin, float xmax, float ymin, float ymax, float score,
                     bool background = false) {
    DetectedFace f;
    f.face.id = base::Uuid::new_v4();
    f.face.xmin = xmin;
    f.face.xmax = xmax;
    f.face.ymin = ymin;
    f.face.ymax = ymax;
    f.face.background = background;
    f.main_subject.face_id = f.face.id;
    f.main_subject.main = score;
    return f;
}

// A 10 x 10 mask whose foreground is the cells (x, y) for x0 <= x < x1, y0 <= y < y1.
ml::foreground::ForegroundResult mask_of(std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                                         std::uint32_t y1) {
    ml::foreground::ForegroundResult m;
    m.width = 10;
    m.height = 10;
    for (std::uint32_t y = y0; y < y1; ++y) m.mask.addRange(y * 10 + x0, y * 10 + x1);
    return m;
}

TEST(SubjectScenePass, ForegroundCheckOfTheFaces) {
    struct Case {
        const char* name;
        DetectedFace face;
        ml::foreground::ForegroundResult mask;
        bool background;
    };
    // The box 0.1..0.4 x 0.1..0.2 maps to columns 1..4 and rows 1..2: 8 mask pixels.
    const std::vector<Case> cases = {
        {"score at the threshold skips the check", face_at(0.1f, 0.4f, 0.1f, 0.2f, 0.95f),
         mask_of(0, 0, 0, 0), false},
        {"score below the threshold is checked", face_at(0.1f, 0.4f, 0.1f, 0.2f, 0.94f),
         mask_of(0, 0, 0, 0), true},
        {"exactly half in the mask is kept", face_at(0.1f, 0.4f, 0.1f, 0.2f, 0.5f),
         mask_of(1, 3, 0, 10), false},
        {"less than half is background", face_at(0.1f, 0.4f, 0.1f, 0.2f, 0.5f), mask_of(1, 3, 0, 2),
         true},
        {"a single mask column is background", face_at(0.1f, 0.14f, 0.1f, 0.5f, 0.5f),
         mask_of(0, 10, 0, 10), true},
        {"a box beyond the mask is clamped", face_at(0.5f, 1.0f, 0.5f, 1.0f, 0.5f),
         mask_of(5, 10, 5, 10), false},
    };
    for (const Case& c : cases) {
        std::vector<DetectedFace> faces = {c.face};
        mark_background_faces(faces, c.mask, 0.95f);
        EXPECT_EQ(faces[0].face.background, c.background) << c.name;
    }

    // A face already background is neither checked nor logged.
    base::log::ScopedCapture capture;
    std::vector<DetectedFace> faces = {face_at(0.1f, 0.4f, 0.1f, 0.2f, 0.1f, true)};
    mark_background_faces(faces, mask_of(0, 10, 0, 10), 0.95f);
    EXPECT_TRUE(faces[0].face.background);
    EXPECT_FALSE(capture->contains("against foreground mask"));
}

TEST(SubjectScenePass, AnInstanceBoxHoldingAFaceCentreOnItsEdgeIsNoObject) {
    const std::vector<DetectedFace> faces = {face_at(0.25f, 0.75f, 0.25f, 0.75f, 0.9f, true)};
    EXPECT_TRUE(contains_no_face_centre({}, ObjectBound{0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_FALSE(contains_no_face_centre(faces, ObjectBound{0.25f, 0.25f, 0.25f, 0.25f}));
    EXPECT_FALSE(contains_no_face_centre(faces, ObjectBound{0.5f, 0.5f, 0.25f, 0.25f}));
    EXPECT_TRUE(contains_no_face_centre(faces, ObjectBound{0.5f, 0.51f, 0.25f, 0.25f}));
}

// Vision layers that record what they were given and answer as the test says.
struct FakeLayers {
    std::mutex mu;
    int saliency_calls = 0;
    int foreground_calls = 0;
    std::uint32_t orig_width = 0, orig_height = 0;
    std::uint32_t pixel_format = kOneComponent32Float;

    VisionLayers layers() {
        VisionLayers l;
        l.saliency = [this](const ml::foreground::VisionInput& input)
            -> base::Result<std::optional<SaliencyBuffer>> {
            std::lock_guard lock(mu);
            ++saliency_calls;
            orig_width = input.orig_width;
            orig_height = input.orig_height;
            // 4 x 2 floats in rows padded to 24 bytes; the peak at (3, 1).
            SaliencyBuffer b;
            b.width = 4;
            b.height = 2;
            b.bytes_per_row = 24;
            b.pixel_format = pixel_format;
            b.bytes.assign(48, 0xEE);
            const float row0[4] = {0.1f, 0.2f, 0.3f, 0.4f};
            const float row1[4] = {0.0f, 0.5f, 0.6f, 0.9f};
            std::memcpy(b.bytes.data(), row0, 16);
            std::memcpy(b.bytes.data() + 24, row1, 16);
            return std::optional<SaliencyBuffer>(std::move(b));
        };
        l.foreground = [this](const ml::foreground::VisionInput& input)
            -> base::Result<std::optional<ml::foreground::InstanceMask>> {
            std::lock_guard lock(mu);
            ++foreground_calls;
            // Instance 1: the left half (holds the main face's centre); instance 2: the
            // bottom-right quarter.
            ml::foreground::InstanceMask m{input.width, input.height, {}};
            m.labels.resize(std::size_t{m.width} * m.height, 0);
            for (std::uint32_t y = 0; y < m.height; ++y)
                for (std::uint32_t x = 0; x < m.width; ++x) {
                    if (x < m.width / 2)
                        m.labels[y * m.width + x] = 1;
                    else if (x >= m.width * 3 / 4 && y >= m.height * 3 / 4)
                        m.labels[y * m.width + x] = 2;
                }
            return std::optional<ml::foreground::InstanceMask>(std::move(m));
        };
        return l;
    }
};

struct Models {
    std::unique_ptr<ml::OnnxModelSlot> landscape = load_slot("face_landscape");
    std::unique_ptr<ml::OnnxModelSlot> portrait = load_slot("face_portrait");
    std::unique_ptr<ml::OnnxModelSlot> scene = load_slot("scene_mean");
    int embed_calls = 0;
    base::Result<std::vector<float>> embedding = std::vector<float>{0.5f, -1.0f};

    SubjectSceneModels get() {
        SubjectSceneModels m;
        m.faces = FaceSessions{landscape.get(), portrait.get()};
        m.scene_identity = scene.get();
        m.semantic_embedding = [this](std::span<const std::uint8_t>, std::uint32_t) {
            ++embed_calls;
            return embedding;
        };
        return m;
    }
};

SubjectSceneOptions with_foreground(std::optional<float> threshold = std::nullopt) {
    SubjectSceneOptions o;
    o.foreground = feature_flags::AppleVisionForegroundConfig{threshold};
    return o;
}

TEST(SubjectScenePass, WithoutTheForegroundSettingNoVisionLayerRuns) {
    Models models;
    FakeLayers fake;
    const auto jpeg = flat_jpeg(64, 48, 128);
    auto found = find_subjects_and_scene(models.get(), fake.layers(), photo(1), jpeg, {});
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_EQ(fake.saliency_calls + fake.foreground_calls, 0);
    EXPECT_FALSE(found->foreground_mask || found->saliency_heatmap);
    EXPECT_TRUE(found->object_bounds.empty());
    ASSERT_EQ(found->faces.size(), 2u);
    EXPECT_FALSE(found->faces[0].face.background);
    EXPECT_EQ(models.embed_calls, 0);
    EXPECT_FALSE(found->semantic_embedding);
    // The pass hands its decode on: a 64 x 48 preview is decoded whole for the face model.
    ASSERT_TRUE(found->decode);
    EXPECT_EQ(found->decode->scale(), 1u);
    EXPECT_EQ(found->decode->stored(), (jaypeg::Dimensions{64, 48}));
    ASSERT_TRUE(found->decode->at_target(kDetectionDecodeTarget));
    EXPECT_EQ(found->decode->at_target(kDetectionDecodeTarget)->width, 64u);
    // The scene model answers each input plane's mean: grey 128 normalised per channel.
    ASSERT_EQ(found->scene_identity.size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) {
        const float want = (128.0f / 255.0f - ml::kImagenetMean[c]) / ml::kImagenetStd[c];
        EXPECT_NEAR(found->scene_identity[c], want, 0.02f) << c;
    }
}

TEST(SubjectScenePass, WithTheForegroundSettingTheMaskAndHeatmapShapeTheResult) {
    Models models;
    FakeLayers fake;
    const auto jpeg = flat_jpeg(64, 48, 128);
    // Orientation 6 swaps the full size handed on.
    const auto asset = photo(2, data::Rotation::CW90);
    auto found =
        find_subjects_and_scene(models.get(), fake.layers(), asset, jpeg, with_foreground());
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_EQ(fake.orig_width, 48u);
    EXPECT_EQ(fake.orig_height, 64u);
    ASSERT_TRUE(found->saliency_heatmap);
    EXPECT_EQ(found->saliency_heatmap->values,
              (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.0f, 0.5f, 0.6f, 0.9f}));
    ASSERT_TRUE(found->foreground_mask);
    EXPECT_EQ(found->foreground_mask->width, 48u);
    // The main face (score 0.93, centre in the left half) is checked and kept; the
    // left-half instance holds its centre, so only the bottom-right one is an object.
    ASSERT_EQ(found->faces.size(), 2u);
    EXPECT_FALSE(found->faces[0].face.background);
    ASSERT_EQ(found->object_bounds.size(), 1u);
    EXPECT_NEAR(found->object_bounds[0].x, 0.75f, 0.03f);
    EXPECT_NEAR(found->object_bounds[0].y, 0.75f, 0.03f);

    // Without foreground support only the saliency runs.
    SubjectSceneOptions unsupported = with_foreground();
    unsupported.foreground_supported = false;
    auto saliency_only =
        find_subjects_and_scene(models.get(), fake.layers(), asset, jpeg, unsupported);
    ASSERT_TRUE(saliency_only.ok());
    EXPECT_EQ(fake.foreground_calls, 1);
    EXPECT_EQ(fake.saliency_calls, 2);
    EXPECT_FALSE(saliency_only->foreground_mask);
    EXPECT_TRUE(saliency_only->saliency_heatmap);
}

TEST(SubjectScenePass, AHeatmapThatIsNotFloatIsAWarningAndNoHeatmap) {
    Models models;
    FakeLayers fake;
    fake.pixel_format = 0x4C303038;
    base::log::ScopedCapture capture;
    auto found = find_subjects_and_scene(models.get(), fake.layers(), photo(3),
                                         flat_jpeg(64, 48, 128), with_foreground());
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found->saliency_heatmap);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Unexpected saliency pixel format"));
}

TEST(SubjectScenePass, TheSemanticEmbeddingTakesThePassesDecodeAtItsOwnScale) {
    struct Case {
        std::uint32_t width, height;
        std::uint32_t embedded_width;  // the width of a decode for the embedding
    };
    // 64 x 48 is decoded whole for faces and for the embedding; 3600 x 2400 at 1/2 for
    // faces and at 1/4 for the embedding, which is derived from the faces' decode.
    for (const Case c : {Case{64, 48, 64}, Case{3600, 2400, 900}}) {
        SCOPED_TRACE(c.width);
        Models models;
        int upright_calls = 0;
        std::uint32_t upright_width = 0;
        SubjectSceneModels m = models.get();
        m.semantic_embedding_upright = [&](const image::Rgb8Image& upright) {
            ++upright_calls;
            upright_width = upright.width;
            return base::Result<std::vector<float>>(std::vector<float>{3.0f});
        };
        FakeLayers fake;
        SubjectSceneOptions options;
        options.sample_member = true;
        auto found = find_subjects_and_scene(m, fake.layers(), photo(4),
                                             flat_jpeg(c.width, c.height, 60), options);
        ASSERT_TRUE(found.ok()) << found.error().chain();
        ASSERT_TRUE(found->semantic_embedding);
        EXPECT_EQ(upright_calls, 1);
        EXPECT_EQ(models.embed_calls, 0);
        EXPECT_EQ(upright_width, c.embedded_width);
    }
}

TEST(SubjectScenePass, WithTheHeatmapStepThePhotoIsDecodedOnceAtTheLumasScale) {
    // 3000 x 2100: the face model's decode is at 1/2, the sharpness luma's at full size,
    // so the one decode is at full size and the faces' pixels are derived from it; without
    // the heatmap step it is the faces' own 1/2.
    Models models;
    FakeLayers fake;
    const auto jpeg = flat_jpeg(3000, 2100, 90);
    const auto asset = photo(5, data::Rotation::CW90);
    auto found =
        find_subjects_and_scene(models.get(), fake.layers(), asset, jpeg, with_foreground());
    ASSERT_TRUE(found.ok()) << found.error().chain();
    ASSERT_TRUE(found->decode);
    EXPECT_EQ(found->decode->scale(), 1u);
    const auto full = found->decode->stored_at(1);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, 3000u);  // stored, not turned
    const image::Rgb8Image* faces = found->decode->at_target(kForegroundDecodeTarget);
    ASSERT_TRUE(faces);
    EXPECT_EQ(faces->width, 1050u);  // turned upright
    EXPECT_EQ(faces->height, 1500u);
    EXPECT_EQ(fake.saliency_calls, 1);

    auto plain = find_subjects_and_scene(models.get(), fake.layers(), asset, jpeg, {});
    ASSERT_TRUE(plain.ok()) << plain.error().chain();
    EXPECT_EQ(plain->decode->scale(), 2u);
    EXPECT_FALSE(plain->decode->stored_at(1));
}

TEST(SubjectScenePass, ThePassLetsItsLargestBuffersGoOnceTheirLastReaderIsDone) {
    // 6000 x 4000 with the heatmap step: one decode at 1/2 (the luma's scale and the vision
    // input's), faces from its 1/4, and every step after the vision input reads 1/4 or
    // coarser.
    // With the crops cut, the 1/2 pixels go as soon as the vision input is made; without,
    // the face assessments still need them. The caller takes what it reads of the decode
    // before the vision steps; when it reads nothing more, the rest goes too (but never the
    // pixels the face assessments still need). Either way every result is the same.
    const auto jpeg = flat_jpeg(6000, 4000, 90);
    enum class Taker { None, DoneWithPixels, StillReads };
    struct Case {
        bool crop_faces;
        Taker taker;
        bool finest_kept;
        bool quarter_kept;
    };
    std::vector<std::vector<float>> identities;
    std::vector<SharpnessScores> sharpness;
    for (const Case c :
         {Case{true, Taker::None, false, true}, Case{true, Taker::DoneWithPixels, false, false},
          Case{true, Taker::StillReads, false, true},
          Case{false, Taker::DoneWithPixels, true, true}}) {
        SCOPED_TRACE(::testing::Message()
                     << "crop_faces " << c.crop_faces << " taker " << static_cast<int>(c.taker));
        Models models;
        FakeLayers fake;
        SubjectSceneOptions options = with_foreground();
        options.crop_faces = c.crop_faces;
        int taken = 0;
        if (c.taker != Taker::None) {
            options.take_from_decode = [&](const PassDecode& decode) {
                ++taken;
                // Before the vision steps, with the 1/4 the caller's steps read.
                EXPECT_EQ(fake.saliency_calls, 0);
                const image::Rgb8Image* quarter = decode.at_target(kLearnToRankDecodeTarget);
                EXPECT_TRUE(quarter != nullptr && quarter->width == 1500u);
                return c.taker == Taker::DoneWithPixels;
            };
        }
        auto found = find_subjects_and_scene(models.get(), fake.layers(), photo(6), jpeg, options);
        ASSERT_TRUE(found.ok()) << found.error().chain();
        ASSERT_TRUE(found->decode);
        EXPECT_EQ(taken, c.taker == Taker::None ? 0 : 1);
        EXPECT_EQ(found->decode->scale(), 2u);
        EXPECT_EQ(fake.saliency_calls, 1);
        EXPECT_EQ(fake.orig_width, 6000u);
        const auto assessed =
            std::count_if(found->faces.begin(), found->faces.end(),
                          [](const DetectedFace& f) { return !f.face.background; });
        ASSERT_GT(assessed, 0);
        for (const DetectedFace& f : found->faces) {
            if (!f.face.background) EXPECT_EQ(f.crop != nullptr, c.crop_faces);
        }
        EXPECT_EQ(found->decode->stored_at(2) != nullptr, c.finest_kept);
        const image::Rgb8Image* quarter = found->decode->at_target(kDetectionDecodeTarget);
        EXPECT_EQ(quarter != nullptr, c.quarter_kept);
        if (quarter != nullptr) EXPECT_EQ(quarter->width, 1500u);
        // The sharpness is measured once the heatmap is made, and its luma let go: the
        // scores are those of the luma the photo's own decode gives, weighed by the heatmap.
        EXPECT_FALSE(found->sharpness_luma);
        ASSERT_TRUE(found->sharpness);
        ASSERT_TRUE(found->saliency_heatmap);
        const auto luma = load_sharpness_luma(jpeg);
        ASSERT_TRUE(luma.ok()) << luma.error().chain();
        const SharpnessScores expected =
            measure_luma(luma->pixels, luma->width, luma->height, *found->saliency_heatmap);
        EXPECT_EQ(found->sharpness->sobel_score, expected.sobel_score);
        EXPECT_EQ(found->sharpness->laplacian_global, expected.laplacian_global);
        EXPECT_EQ(found->sharpness->gradient_coherence, expected.gradient_coherence);
        identities.push_back(found->scene_identity);
        sharpness.push_back(*found->sharpness);
    }
    EXPECT_FALSE(identities[0].empty());
    for (std::size_t i = 1; i < identities.size(); ++i) {
        EXPECT_EQ(identities[0], identities[i]);
        EXPECT_EQ(sharpness[0].sobel_score, sharpness[i].sobel_score);
    }
}

// Faces too small on the face model's quarter decode of a camera's photo are cut by the
// pass, which then decodes the photo at half size for them (the main face's 800 pixels are
// 400 there) and halves that for the face model, so that the file can go with the pass
// without a second decode of it: the very crops the face assessments would cut, and the
// face model's pixels those of the heatmap step's decode. Without crops to cut the pass
// decodes at the face model's scale.
TEST(SubjectScenePass, FacesTooSmallOnTheQuarterAreCutFromAHalfSizeDecode) {
    const auto jpeg = flat_jpeg(6000, 4000, 90);
    for (const bool crop_faces : {true, false}) {
        SCOPED_TRACE(crop_faces);
        Models models;
        FakeLayers fake;
        SubjectSceneOptions options;
        options.crop_faces = crop_faces;
        auto found = find_subjects_and_scene(models.get(), fake.layers(), photo(6), jpeg, options);
        ASSERT_TRUE(found.ok()) << found.error().chain();
        ASSERT_TRUE(found->decode);
        EXPECT_EQ(found->decode->scale(), crop_faces ? 2u : 4u);
        std::size_t assessed = 0;
        for (const DetectedFace& f : found->faces) {
            if (f.face.background) {
                EXPECT_EQ(f.crop, nullptr);
                continue;
            }
            ++assessed;
            ASSERT_EQ(f.crop != nullptr, crop_faces);
            if (!crop_faces) continue;
            const auto want = image::crop_face_from_jpeg(
                jpeg, 1, image::FaceBox{f.face.xmin, f.face.xmax, f.face.ymin, f.face.ymax},
                kScaledCropSide);
            ASSERT_TRUE(want.ok()) << want.error().chain();
            EXPECT_EQ(f.crop->width, 400u);
            EXPECT_EQ(*f.crop, *want);
        }
        EXPECT_GT(assessed, 0u);
    }
    // Bytes whose rows cannot be decoded cut nothing: the face pass's own decode answers.
    std::vector<DetectedFace> faces = {face_at(0.1f, 0.2f, 0.1f, 0.3f, 0.99f, false)};
    EXPECT_FALSE(cut_face_crops_from_jpeg(std::vector<std::uint8_t>{0xff, 0xd8}, 1, faces));
    EXPECT_EQ(faces[0].crop, nullptr);
}

// A photo of a burst is decoded once for the scan and the duplicate stage after it: when
// the pass's decode is at the photo's whole-photo scale (a camera's half size, which the
// pass decodes to cut its faces' crops, and the heatmap step's luma reads), the stage is
// left that decode itself, shared, and takes exactly the pixels its own decode of the file
// gives, so its masks, sharpness, poses and the groups they make stay the same to the bit. A pass
// at another scale (a panorama's, decoded at full size for its short side), or one the stage does
// not follow, leaves nothing; nor is a decode taken for other bytes than it was made from.
TEST(SubjectScenePass, TheDuplicateStageTakesTheVeryDecodeItWouldMake) {
    // Textured, so that a pixel anywhere off would show.
    const auto textured = [](std::uint32_t w, std::uint32_t h) {
        auto pixels = jaypeg::testing::gradient_rgb(w, h);
        const auto grain = jaypeg::testing::noise(pixels.size(), w);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(pixels[i] / 2 + grain[i] / 4);
        return jaypeg::testing::libjpeg_encode(pixels, w, h, 3);
    };
    const auto camera = textured(4800, 3200);
    const auto panorama = textured(6000, 1200);
    struct Case {
        const char* what;
        const std::vector<std::uint8_t>& jpeg;
        bool follow;
        bool foreground;
        bool left;
    };
    int n = 40;
    for (const Case& c : {Case{"the stage follows", camera, true, false, true},
                          Case{"the stage follows the heatmap step", camera, true, true, true},
                          Case{"a panorama", panorama, true, false, false},
                          Case{"no stage", camera, false, false, false}}) {
        SCOPED_TRACE(c.what);
        Models models;
        FakeLayers fake;
        SubjectSceneOptions options = c.foreground ? with_foreground() : SubjectSceneOptions{};
        options.crop_faces = true;
        options.leave_whole_decode = c.follow;
        const data::Asset asset = photo(++n);
        auto found = find_subjects_and_scene(models.get(), fake.layers(), asset, c.jpeg, options);
        ASSERT_TRUE(found.ok()) << found.error().chain();
        const auto left = duplicates::scan_decodes().take(asset.id, c.jpeg);
        ASSERT_EQ(left != nullptr, c.left);
        EXPECT_EQ(duplicates::scan_decodes().kept_bytes(), 0u);
        if (!left) continue;
        const auto own = duplicates::decode_whole_photo(c.jpeg);
        ASSERT_TRUE(own.ok()) << own.error().chain();
        EXPECT_EQ(left->width, 2400u);
        EXPECT_EQ(left->width, (*own)->width);
        EXPECT_EQ(left->height, (*own)->height);
        EXPECT_TRUE(left->pixels == (*own)->pixels);
    }
    // Left for these bytes, a decode is not the one of other bytes of the same photo.
    Models models;
    FakeLayers fake;
    SubjectSceneOptions options;
    options.crop_faces = true;
    options.leave_whole_decode = true;
    const data::Asset asset = photo(++n);
    ASSERT_TRUE(find_subjects_and_scene(models.get(), fake.layers(), asset, camera, options).ok());
    auto edited = camera;
    edited[edited.size() / 2] ^= 1;
    EXPECT_FALSE(duplicates::scan_decodes().take(asset.id, edited));
    EXPECT_EQ(duplicates::scan_decodes().kept_bytes(), 0u);
}

// Layers that tell their heatmap's grid have the luma reduced to the measure's cells before
// the vision steps: the same scores; a heatmap of another grid gets none, and says so.
TEST(SubjectScenePass, TheLumaGoesBeforeTheVisionStepsWhenTheHeatmapsGridIsKnown) {
    const auto jpeg = flat_jpeg(6000, 4000, 90);
    const auto luma = load_sharpness_luma(jpeg);
    ASSERT_TRUE(luma.ok()) << luma.error().chain();
    struct Case {
        std::uint32_t grid_width, grid_height;
        bool measured;
    };
    for (const Case c : {Case{4, 2, true}, Case{5, 5, false}}) {
        SCOPED_TRACE(c.grid_width);
        Models models;
        FakeLayers fake;
        VisionLayers layers = fake.layers();
        layers.heatmap_width = c.grid_width;
        layers.heatmap_height = c.grid_height;
        SubjectSceneOptions options = with_foreground();
        options.crop_faces = true;
        base::log::ScopedCapture capture;
        auto found = find_subjects_and_scene(models.get(), layers, photo(6), jpeg, options);
        ASSERT_TRUE(found.ok()) << found.error().chain();
        ASSERT_TRUE(found->saliency_heatmap);
        EXPECT_FALSE(found->sharpness_luma);
        EXPECT_EQ(found->sharpness.has_value(), c.measured);
        EXPECT_EQ(capture->contains(base::log::Level::Warn, "no sharpness is measured"),
                  !c.measured);
        if (!found->sharpness) continue;
        const SharpnessScores expected =
            measure_luma(luma->pixels, luma->width, luma->height, *found->saliency_heatmap);
        EXPECT_EQ(*found->sharpness, expected);
    }
}

TEST(SubjectScenePass, TheSemanticEmbeddingIsOnlyForSampleMembersAndOnlyWhenSound) {
    const auto jpeg = flat_jpeg(32, 32, 60);
    struct Case {
        const char* name;
        base::Result<std::vector<float>> answer;
        bool present;
    };
    std::vector<Case> cases;
    cases.push_back({"a vector", std::vector<float>{1.0f, 2.0f}, true});
    cases.push_back({"an error", base::Error("semantic-embedding model unavailable"), false});
    cases.push_back({"a NaN", std::vector<float>{1.0f, std::nanf("")}, false});
    for (Case& c : cases) {
        Models models;
        models.embedding = c.answer;
        FakeLayers fake;
        SubjectSceneOptions options;
        options.sample_member = true;
        base::log::ScopedCapture capture;
        auto found = find_subjects_and_scene(models.get(), fake.layers(), photo(4), jpeg, options);
        ASSERT_TRUE(found.ok()) << c.name;
        EXPECT_EQ(models.embed_calls, 1) << c.name;
        EXPECT_EQ(found->semantic_embedding.has_value(), c.present) << c.name;
        EXPECT_EQ(capture->contains(base::log::Level::Warn,
                                    "Failed to compute semantic embedding for asset"),
                  !c.present)
            << c.name;
    }
}

TEST(SubjectScenePass, ErrorsThatEndThePass) {
    Models models;
    FakeLayers fake;
    const auto asset = photo(5);
    const std::vector<std::uint8_t> not_jpeg = {'n', 'o', 'p', 'e'};
    auto unreadable = find_subjects_and_scene(models.get(), fake.layers(), asset, not_jpeg, {});
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "Failed to read JPEG size");
    EXPECT_EQ(classify_failure(unreadable.error()), FailureClass::Permanent);

    // Cut inside its header, a JPEG is an image fault for good.
    auto truncated = flat_jpeg(256, 192, 90);
    truncated.resize(120);
    auto cut = find_subjects_and_scene(models.get(), fake.layers(), asset, truncated, {});
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "Failed to read JPEG size");
    EXPECT_EQ(classify_failure(cut.error()), FailureClass::Permanent);

    const std::string scene_failed =
        "Failed to calculate scene identity for asset " + meta::asset_display(asset);
    auto small = load_slot("scene_small");
    SubjectSceneModels wrong = models.get();
    wrong.scene_identity = small.get();
    auto mismatched =
        find_subjects_and_scene(wrong, fake.layers(), asset, flat_jpeg(64, 48, 1), {});
    ASSERT_FALSE(mismatched.ok());
    EXPECT_EQ(mismatched.error().message(), scene_failed);
}

// A build without the scene-identity model file leaves the photo without a scene
// identity; without a face model the pass stops, since "no faces" would be a finding
// nobody made.
TEST(SubjectScenePass, AMissingModelLeavesItsFeatureOutOrStopsThePass) {
    Models models;
    FakeLayers fake;
    const auto asset = photo(5);
    SubjectSceneModels no_scene = models.get();
    no_scene.scene_identity = nullptr;
    auto sceneless =
        find_subjects_and_scene(no_scene, fake.layers(), asset, flat_jpeg(64, 48, 1), {});
    ASSERT_TRUE(sceneless.ok()) << sceneless.error().chain();
    EXPECT_TRUE(sceneless->scene_identity.empty());
    EXPECT_EQ(sceneless->faces.size(), 2u);

    SubjectSceneModels none = models.get();
    none.faces = {};
    none.scene_identity = nullptr;
    for (const int width : {64, 48}) {  // the landscape and the portrait model
        auto bare = find_subjects_and_scene(none, fake.layers(), asset,
                                            flat_jpeg(width, 112 - width, 1), {});
        ASSERT_FALSE(bare.ok());
        EXPECT_TRUE(is_model_unavailable(bare.error())) << bare.error().chain();
    }
}

TEST(SubjectScenePass, TheSceneIdentityInputIsNormalisedPlanes) {
    // A 2 x 1 image, red on the left, blue on the right, turned by orientation 6.
    const std::vector<std::uint8_t> pixels = {255, 0, 0, 0, 0, 255};
    const auto jpeg = jaypeg::testing::libjpeg_encode(pixels, 2, 1, 3, {95, true});
    auto input = scene_identity_input(jpeg, 1);
    ASSERT_TRUE(input.ok()) << input.error().chain();
    ASSERT_EQ(input->size(), 3u * 224 * 224);
    const std::size_t plane = 224 * 224;
    // Red plane, left column: near (1 - 0.485) / 0.229; blue plane there near its minimum.
    EXPECT_NEAR((*input)[0], (1.0f - 0.485f) / 0.229f, 0.3f);
    EXPECT_NEAR((*input)[2 * plane], (0.0f - 0.406f) / 0.225f, 0.3f);
    EXPECT_NEAR((*input)[2 * plane + 223], (1.0f - 0.406f) / 0.225f, 0.3f);
    const std::vector<std::uint8_t> junk = {1, 2, 3};
    auto bad = scene_identity_input(junk, 1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to generate ML input for scene identity");
}

}  // namespace
}  // namespace tavo::engine::scan::asset
