// The face-assessment pass over scripted per-face models: one face's steps, crops, model
// choice and errors; the collection of many faces in face order; and the whole pass with
// its labels and its one transaction, on a migrated database.

#include "engine/scan/asset/face_assessment.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/scan/asset/tests/pass_test_support.hpp"
#include "engine/scan/asset/tests/preview_test_support.hpp"
#include "query/faces.hpp"

namespace tavo::engine::scan::asset {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using feature_flags::FeatureFlag;
using feature_flags::FeatureFlagKind;
using query::faces::FaceAssessmentSet;
using query::testing::TestDb;
using query::testing::uid;
using testing::flat_jpeg;
using testing::photo;

using testing::run_sync;

// What the scripted models do for one face.
struct FaceScript {
    std::chrono::milliseconds delay{0};  // before the eye model answers
    bool fail_eyes = false;
    bool throw_eyes = false;
    bool fail_focus = false;
    bool fail_mouth = false;
    bool fail_head = false;
    bool fail_embedding = false;
    bool fail_dinov3_eyes = false;
    bool fail_dinov3_mouth = false;
    float pitch = 0;
    float yaw = 0;
};

// Scripted models. The ONNX eye model says open, the DINOv3 one glasses; the ONNX mouth
// model says open smile, the DINOv3 one kissing. Every call is recorded with the side of
// the crop it was given.
class FakeFaceModels final : public FaceModels {
  public:
    std::map<base::Uuid, FaceScript> scripts;
    bool embedding_loaded = false;
    bool dinov3_eye_model = false;
    bool dinov3_mouth_model = false;

    struct Call {
        std::string model;
        base::Uuid face;
        std::uint32_t side;
    };
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<std::string> models_called(const base::Uuid& face) const {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (c.face == face) out.push_back(c.model);
        return out;
    }
    std::optional<std::uint32_t> side_of(const std::string& model) const {
        for (const auto& c : calls())
            if (c.model == model) return c.side;
        return std::nullopt;
    }
    mutable std::atomic<int> availability_checks{0};

    base::Result<data::EyeAssessment> eyes(const data::Face& face,
                                           const image::Rgb8Image& crop) const override {
        const auto s = script(face, "eyes", crop);
        std::this_thread::sleep_for(s.delay);
        if (s.throw_eyes) throw std::runtime_error("eye model blew up");
        if (s.fail_eyes) return base::Error("eye model failed");
        data::EyeAssessment e{base::Uuid::new_v4(), face.id};
        e.open_eye = 0.9f;
        e.closed_eye = 0.1f;
        return e;
    }
    base::Result<data::FocusAssessment> focus(const data::Face& face,
                                              const image::Rgb8Image& crop) const override {
        if (script(face, "focus", crop).fail_focus) return base::Error("focus model failed");
        data::FocusAssessment f;
        f.id = base::Uuid::new_v4();
        f.face_id = face.id;
        f.good = 1.0f;
        f.score = 80.0f;
        return f;
    }
    base::Result<data::MouthAssessment> mouth(const data::Face& face,
                                              const image::Rgb8Image& crop) const override {
        if (script(face, "mouth", crop).fail_mouth) return base::Error("mouth model failed");
        data::MouthAssessment m{base::Uuid::new_v4(), face.id};
        m.open_smile = 0.8f;
        return m;
    }
    base::Result<data::HeadDirection> head_direction(const data::Face& face,
                                                     const image::Rgb8Image& crop) const override {
        const auto s = script(face, "head", crop);
        if (s.fail_head) return base::Error("head model failed");
        return data::HeadDirection{base::Uuid::new_v4(), face.id, s.pitch, s.yaw};
    }
    base::Result<ml::face_embedding_v2::FaceEmbeddingV2> embedding(
        const data::Face& face, const image::Rgb8Image& photo, int orientation,
        const data::HeadDirection& head) const override {
        if (script(face, "embedding", photo).fail_embedding)
            return base::Error(ml::face_embedding_v2::kNotLoaded);
        ml::face_embedding_v2::FaceEmbeddingV2 e;
        e.face_id = face.id;
        e.embedding = {static_cast<float>(photo.width), static_cast<float>(photo.height),
                       static_cast<float>(orientation), head.yaw};
        e.alignment_class = ml::face_embedding_v2::AlignmentClass::RightProfile;
        return e;
    }
    bool embedding_present() const override { return embedding_loaded; }
    bool dinov3_eye_available() const override {
        ++availability_checks;
        return dinov3_eye_model;
    }
    base::Result<data::EyeAssessment> dinov3_eyes(const data::Face& face,
                                                  const image::Rgb8Image& crop) const override {
        if (script(face, "dinov3_eyes", crop).fail_dinov3_eyes)
            return base::Error("dinov3 eye produced non-finite logits");
        data::EyeAssessment e{base::Uuid::new_v4(), face.id};
        e.glasses = 0.9f;
        return e;
    }
    bool dinov3_mouth_available() const override {
        ++availability_checks;
        return dinov3_mouth_model;
    }
    base::Result<data::MouthAssessment> dinov3_mouth(const data::Face& face,
                                                     const image::Rgb8Image& crop) const override {
        if (script(face, "dinov3_mouth", crop).fail_dinov3_mouth)
            return base::Error("dinov3 mouth model unavailable");
        data::MouthAssessment m{base::Uuid::new_v4(), face.id};
        m.kissing = 0.8f;
        return m;
    }

  private:
    FaceScript script(const data::Face& face, const std::string& model,
                      const image::Rgb8Image& image) const {
        std::lock_guard lock(mu_);
        calls_.push_back({model, face.id, image.width});
        auto it = scripts.find(face.id);
        return it == scripts.end() ? FaceScript{} : it->second;
    }
    mutable std::mutex mu_;
    mutable std::vector<Call> calls_;
};

constexpr int kAsset = 7;

// A face of the test photo (64 x 48): the box is 16 x 24 pixels, so the crop is 24 wide.
DetectedFace face_of(int n, bool background = false) {
    DetectedFace f;
    f.face.id = uid(n);
    f.face.asset_id = uid(kAsset);
    f.face.xmin = 0.25f;
    f.face.xmax = 0.5f;
    f.face.ymin = 0.25f;
    f.face.ymax = 0.75f;
    f.face.objness = f.face.class_ = 0.99f;
    f.face.background = background;
    f.main_subject = data::MainSubjectAssessment{f.face.id, 0.9f, 0.1f, 0.0f, 0.8f, 0.15f, 0.05f};
    return f;
}

PreviewJpeg preview_jpeg() {
    return std::make_shared<const std::vector<std::uint8_t>>(flat_jpeg(64, 48, 128));
}

std::shared_ptr<const feature_flags::FlagSet> flags_of(std::vector<FeatureFlagKind> kinds) {
    auto set = std::make_shared<feature_flags::FlagSet>();
    for (auto k : kinds) set->insert(FeatureFlag(k));
    return set;
}

FaceAssessmentJob job_of(std::shared_ptr<const FakeFaceModels> models, DetectedFace face,
                         std::vector<FeatureFlagKind> flags = {}, bool embed = false) {
    return FaceAssessmentJob{preview_jpeg(), std::move(face),   1,
                             embed,          std::move(models), flags_of(std::move(flags)),
                             FacePlatform{}};
}

TEST(LookingDown, Boundaries) {
    struct Case {
        float pitch, yaw;
        bool down;
    };
    const Case cases[] = {
        {-9.0f, 37.9f, true},    {-8.99f, 0.0f, false},   {-50.0f, 0.0f, true},
        {-50.01f, 0.0f, false},  {-20.0f, -38.0f, false}, {-20.0f, 38.0f, false},
        {-20.0f, -37.99f, true}, {0.0f, 0.0f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looking_down(c.pitch, c.yaw), c.down) << c.pitch << " " << c.yaw;
}

TEST(AssessFace, RunsTheModelsInOrderOnTheirCrops) {
    auto models = std::make_shared<FakeFaceModels>();
    models->embedding_loaded = true;
    auto face = face_of(1);
    models->scripts[face.face.id].pitch = -20.0f;
    models->scripts[face.face.id].yaw = 10.0f;

    auto done = assess_face(job_of(models, face, {}, true));
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(models->models_called(face.face.id),
              (std::vector<std::string>{"eyes", "focus", "mouth", "head", "embedding"}));
    // Face crop 24 wide; the head crop its centre 0.8, the mouth crop its centre 8/9.
    EXPECT_EQ(models->side_of("eyes"), 24u);
    EXPECT_EQ(models->side_of("focus"), 24u);
    EXPECT_EQ(models->side_of("head"), 19u);
    EXPECT_EQ(models->side_of("mouth"), 21u);
    // Without a shared decode the embedding decodes the whole preview itself.
    EXPECT_EQ(models->side_of("embedding"), 64u);

    const FaceAssessmentSet& set = *done;
    EXPECT_EQ(set.eye.open_eye, 0.9f);
    EXPECT_EQ(set.eye.face_id, face.face.id);
    EXPECT_EQ(set.mouth.open_smile, 0.8f);
    ASSERT_TRUE(set.head_direction);
    EXPECT_EQ(set.head_direction->pitch, -20.0f);
    ASSERT_TRUE(set.looking_down);
    EXPECT_TRUE(set.looking_down->looking_down);
    EXPECT_EQ(set.looking_down->face_id, face.face.id);
    EXPECT_NE(set.looking_down->id, set.head_direction->id);
    EXPECT_EQ(set.main_subject, face.main_subject);
    ASSERT_TRUE(set.embedding);
    EXPECT_EQ(set.embedding->first, face.face.id);
    EXPECT_EQ(set.embedding->second.embedding, (std::vector<float>{64, 48, 1, 10}));
    EXPECT_EQ(set.embedding->second.alignment_class,
              query::face_embeddings::AlignmentClass::RightProfile);

    // Without embed: no embedding, and the model is not asked.
    auto plain = std::make_shared<FakeFaceModels>();
    auto without = assess_face(job_of(plain, face));
    ASSERT_TRUE(without.ok());
    EXPECT_FALSE(without->embedding);
    EXPECT_FALSE(plain->side_of("embedding"));
}

TEST(AssessFace, AFaceAtThePhotosEdgeIsCutInsideIt) {
    auto models = std::make_shared<FakeFaceModels>();
    auto face = face_of(1);
    face.face.xmin = 0.9f;
    face.face.xmax = 1.0f;
    face.face.ymin = 0.0f;
    face.face.ymax = 0.3f;
    auto done = assess_face(job_of(models, face));
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(models->side_of("eyes"), 14u);  // round(0.3 x 48) = 14, the square's side
}

TEST(AssessFace, EachFailingStepEndsTheJobWithItsMessage) {
    struct Case {
        bool FaceScript::* fails;
        const char* message;
        std::vector<std::string> called;
    };
    const std::vector<Case> cases = {
        {&FaceScript::fail_eyes, "Failed to assess eyes: eye model failed", {"eyes"}},
        {&FaceScript::fail_focus, "Failed to assess focus: focus model failed", {"eyes", "focus"}},
        {&FaceScript::fail_mouth,
         "Failed to assess mouth: mouth model failed",
         {"eyes", "focus", "mouth"}},
        {&FaceScript::fail_head,
         "Failed to assess head direction: head model failed",
         {"eyes", "focus", "mouth", "head"}},
        {&FaceScript::fail_embedding,
         "Failed to make face embedding: face embedding v2 model not loaded (PeopleFilter "
         "capability is unavailable)",
         {"eyes", "focus", "mouth", "head", "embedding"}},
    };
    for (const auto& c : cases) {
        auto models = std::make_shared<FakeFaceModels>();
        auto face = face_of(1);
        models->scripts[face.face.id].*c.fails = true;
        auto done = assess_face(job_of(models, face, {}, true));
        ASSERT_FALSE(done.ok()) << c.message;
        EXPECT_EQ(done.error().chain(), c.message);
        EXPECT_EQ(models->models_called(face.face.id), c.called) << c.message;
    }

    // A preview that cannot be decoded fails the crop with the decoder's own error.
    auto models = std::make_shared<FakeFaceModels>();
    auto job = job_of(models, face_of(1));
    job.source = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2});
    auto done = assess_face(job);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().chain().find("Failed to assess"), std::string::npos);
    EXPECT_TRUE(models->calls().empty());
}

TEST(AssessFace, TheDinov3ModelsNeedTheirFlagTheMachineAndTheModel) {
    struct Case {
        bool flag, os, virtual_machine, available;
        bool dinov3;
    };
    const Case cases[] = {
        {true, true, false, true, true},   {false, true, false, true, false},
        {true, false, false, true, false}, {true, true, true, true, false},
        {true, true, false, false, false},
    };
    for (const auto& c : cases) {
        base::log::ScopedCapture capture(Level::Debug);
        auto models = std::make_shared<FakeFaceModels>();
        models->dinov3_eye_model = models->dinov3_mouth_model = c.available;
        std::vector<FeatureFlagKind> flags;
        if (c.flag) flags = {FeatureFlagKind::EyeModelV2, FeatureFlagKind::MouthModelV2};
        auto job = job_of(models, face_of(1), flags);
        job.platform = FacePlatform{c.os, c.virtual_machine};
        auto done = assess_face(job);
        ASSERT_TRUE(done.ok());
        const std::string row = fmt::format("flag {} os {} virtual {} available {}", c.flag, c.os,
                                            c.virtual_machine, c.available);
        EXPECT_EQ(done->eye.glasses == 0.9f, c.dinov3) << row;
        EXPECT_EQ(done->mouth.kissing == 0.8f, c.dinov3) << row;
        EXPECT_FALSE(capture->contains(Level::Warn, "dinov3")) << row;
        // The model is only looked at (and so loaded) once everything else allows it.
        const bool looked = c.flag && c.os && !c.virtual_machine;
        EXPECT_EQ(models->availability_checks.load(), looked ? 2 : 0) << row;
        // The DINOv3 mouth model sees the face crop; the mouth crop is the ONNX model's.
        if (c.dinov3) {
            EXPECT_EQ(models->side_of("dinov3_mouth"), 24u);
            EXPECT_FALSE(models->side_of("mouth"));
        } else {
            EXPECT_EQ(models->side_of("mouth"), 21u);
        }
    }
}

TEST(AssessFace, AFailingDinov3ModelFallsBackToOnnxWithOneWarning) {
    base::log::ScopedCapture capture(Level::Debug);
    auto models = std::make_shared<FakeFaceModels>();
    models->dinov3_eye_model = models->dinov3_mouth_model = true;
    auto face = face_of(1);
    models->scripts[face.face.id].fail_dinov3_eyes = true;
    auto done = assess_face(
        job_of(models, face, {FeatureFlagKind::EyeModelV2, FeatureFlagKind::MouthModelV2}));
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done->eye.open_eye, 0.9f);   // the ONNX eye model's answer
    EXPECT_EQ(done->mouth.kissing, 0.8f);  // the DINOv3 mouth model still served
    EXPECT_EQ(capture->count(Level::Warn), 1u);
    EXPECT_TRUE(capture->contains(
        Level::Warn,
        "dinov3 eye failed, falling back to onnx: dinov3 eye produced non-finite logits"));

    capture->clear();
    models->scripts[face.face.id] = FaceScript{};
    models->scripts[face.face.id].fail_dinov3_mouth = true;
    done = assess_face(
        job_of(models, face, {FeatureFlagKind::EyeModelV2, FeatureFlagKind::MouthModelV2}));
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done->mouth.open_smile, 0.8f);
    EXPECT_TRUE(capture->contains(
        Level::Warn, "dinov3 mouth failed, falling back to onnx: dinov3 mouth model unavailable"));
}

FaceAssessmentEnvironment environment(std::shared_ptr<const FakeFaceModels> models,
                                      std::vector<FeatureFlagKind> flags = {}) {
    return FaceAssessmentEnvironment{std::make_shared<base::BlockingPool>("face-tests", 16),
                                     std::move(models), flags_of(std::move(flags)), FacePlatform{}};
}

TEST(AssessFaces, ResultsComeBackInFaceOrder) {
    auto models = std::make_shared<FakeFaceModels>();
    std::vector<DetectedFace> faces;
    for (int n = 1; n <= 5; ++n) faces.push_back(face_of(n));
    // The later faces answer first.
    for (int n = 1; n <= 5; ++n)
        models->scripts[uid(n)].delay = std::chrono::milliseconds(10 * (5 - n));
    auto done = run_sync(assess_faces(environment(models), photo(kAsset), faces, preview_jpeg()));
    ASSERT_TRUE(done.ok()) << done.error().chain();
    ASSERT_EQ(done->size(), 5u);
    for (int n = 1; n <= 5; ++n) EXPECT_EQ((*done)[n - 1].eye.face_id, uid(n));
}

TEST(AssessFaces, TheFirstFailureInFaceOrderIsTheAnswer) {
    auto models = std::make_shared<FakeFaceModels>();
    std::vector<DetectedFace> faces;
    for (int n = 1; n <= 5; ++n) faces.push_back(face_of(n));
    // The third face fails late, the fourth at once.
    models->scripts[uid(3)].delay = std::chrono::milliseconds(150);
    models->scripts[uid(3)].fail_eyes = true;
    models->scripts[uid(4)].fail_focus = true;
    const auto asset = photo(kAsset);
    auto done = run_sync(assess_faces(environment(models), asset, faces, preview_jpeg()));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), fmt::format("Failed to assess face {} of asset {}",
                                                  uid(3).to_simple(), meta::asset_display(asset)));
    EXPECT_EQ(done.error().chain(),
              done.error().message() + ": Failed to assess eyes: eye model failed");
}

TEST(AssessFaces, AFaceWhoseTaskThrowsIsAPanic) {
    auto models = std::make_shared<FakeFaceModels>();
    models->scripts[uid(2)].throw_eyes = true;
    const auto asset = photo(kAsset);
    auto done = run_sync(
        assess_faces(environment(models), asset, {face_of(1), face_of(2)}, preview_jpeg()));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), fmt::format("Assessment of face {} of asset {} panicked",
                                                  uid(2).to_simple(), meta::asset_display(asset)));
    EXPECT_NE(done.error().chain().find("eye model blew up"), std::string::npos);
}

TEST(AssessFaces, TheEmbeddingNeedsItsFlagAndALoadedModel) {
    struct Case {
        bool flag, loaded, embedded;
    };
    for (const Case c :
         {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        auto models = std::make_shared<FakeFaceModels>();
        models->embedding_loaded = c.loaded;
        std::vector<FeatureFlagKind> flags;
        if (c.flag) flags.push_back(FeatureFlagKind::FaceEmbeddingV2);
        auto done = run_sync(
            assess_faces(environment(models, flags), photo(kAsset), {face_of(1)}, preview_jpeg()));
        ASSERT_TRUE(done.ok());
        EXPECT_EQ((*done)[0].embedding.has_value(), c.embedded) << c.flag << c.loaded;
        EXPECT_EQ(models->side_of("embedding").has_value(), c.embedded);
    }
}

TEST(AssessFaces, ThePreviewIsDecodedOnceForManyFacesOrForEmbeddings) {
    EXPECT_FALSE(decodes_preview_once(0, true));
    EXPECT_FALSE(decodes_preview_once(20, false));
    EXPECT_TRUE(decodes_preview_once(21, false));
    EXPECT_TRUE(decodes_preview_once(1, true));

    // A preview that cannot be decoded ends the shared decode with the decoder's error,
    // before any face is assessed.
    auto models = std::make_shared<FakeFaceModels>();
    std::vector<DetectedFace> faces;
    for (int n = 1; n <= 21; ++n) faces.push_back(face_of(n));
    auto broken = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0});
    auto done = run_sync(assess_faces(environment(models), photo(kAsset), faces, broken));
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(models->calls().empty());

    // Twenty-one faces cut from the shared image come out as twenty from the JPEG would.
    auto twenty_one =
        run_sync(assess_faces(environment(models), photo(kAsset), faces, preview_jpeg()));
    ASSERT_TRUE(twenty_one.ok());
    EXPECT_EQ(twenty_one->size(), 21u);
    EXPECT_EQ(models->side_of("eyes"), 24u);

    // The subject pass's full-size decode is taken instead of decoding the preview again:
    // the bytes are never read.
    auto whole = std::make_shared<const image::Rgb8Image>(testing::flat_rgb(64, 48, 128, 128, 128));
    auto shared = run_sync(assess_faces(environment(models), photo(kAsset), faces, broken, whole));
    ASSERT_TRUE(shared.ok()) << shared.error().chain();
    EXPECT_EQ(shared->size(), 21u);
    EXPECT_EQ(models->side_of("eyes"), 24u);
}

TEST(AssessFaces, FacesSideBySideShareOneDecodeOfTheirRows) {
    const auto jpeg = flat_jpeg(640, 480, 90);
    DetectedFace left = face_of(1);
    DetectedFace right = face_of(2);
    left.face.xmin = 0.1f;
    left.face.xmax = 0.2f;
    right.face.xmin = 0.7f;
    right.face.xmax = 0.8f;
    for (DetectedFace* f : {&left, &right}) {
        f->face.ymin = 0.5f;
        f->face.ymax = 0.6f;
    }
    const std::vector<DetectedFace> pair = {left, right};
    const auto region = decode_shared_face_rect(jpeg, 1, pair);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->pixels.height, 64u);  // the rows of the two squares, not the photo's
    EXPECT_EQ(region->full, (jaypeg::Dimensions{640, 480}));

    // One face, or bytes that do not decode: each face decodes its own crop, and a failure
    // is that face's, as it always was.
    EXPECT_EQ(decode_shared_face_rect(jpeg, 1, std::vector<DetectedFace>{left}), nullptr);
    const std::vector<std::uint8_t> broken = {0xff, 0xd8, 0x00};
    EXPECT_EQ(decode_shared_face_rect(broken, 1, pair), nullptr);
    auto models = std::make_shared<FakeFaceModels>();
    const auto asset = photo(kAsset);
    auto done = run_sync(assess_faces(environment(models), asset, pair,
                                      std::make_shared<const std::vector<std::uint8_t>>(broken)));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), fmt::format("Failed to assess face {} of asset {}",
                                                  uid(1).to_simple(), meta::asset_display(asset)));

    // Both faces are assessed on their full squares.
    auto assessed = run_sync(assess_faces(environment(models), asset, pair,
                                          std::make_shared<const std::vector<std::uint8_t>>(jpeg)));
    ASSERT_TRUE(assessed.ok()) << assessed.error().chain();
    EXPECT_EQ(assessed->size(), 2u);
    EXPECT_EQ(models->side_of("eyes"), 64u);
}

// A camera's faces are cut from a decode at the scale the face models need: the crop the
// models take in is the smallest DCT reduction still at least kScaledCropSide, for a face
// alone and for faces side by side sharing one rectangle; a face too small for that is cut
// at full size as before.
TEST(AssessFaces, ACamerasFacesAreDecodedAtTheScaleTheModelsNeed) {
    const auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(flat_jpeg(2400, 1600, 90));
    const auto face_at = [](int n, float x, float side) {
        DetectedFace f = face_of(n);
        f.face.xmin = x;
        f.face.xmax = x + side;
        f.face.ymin = 0.2f;
        f.face.ymax = 0.2f + side;
        return f;
    };
    struct Case {
        const char* name;
        std::vector<DetectedFace> faces;
        std::uint32_t side;  // of the crops the models see
    };
    const std::vector<Case> cases = {
        // 0.3 of 2400: 720 pixels, 360 at half the sides, 180 at a quarter.
        {"one face, at half size", {face_at(1, 0.1f, 0.3f)}, 360},
        {"two side by side, one rectangle at half size",
         {face_at(1, 0.1f, 0.3f), face_at(2, 0.6f, 0.3f)},
         360},
        // 0.6 of 2400: 1440 pixels, 360 at a quarter.
        {"a close face, at a quarter", {face_at(1, 0.2f, 0.6f)}, 360},
        // 0.1 of 2400: 240 pixels, below the side at any reduction.
        {"a small face, at full size", {face_at(1, 0.1f, 0.1f)}, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto models = std::make_shared<FakeFaceModels>();
        auto done = run_sync(assess_faces(environment(models), photo(kAsset), c.faces, jpeg));
        ASSERT_TRUE(done.ok()) << done.error().chain();
        EXPECT_EQ(done->size(), c.faces.size());
        EXPECT_EQ(models->side_of("eyes"), c.side);
        EXPECT_EQ(models->side_of("focus"), c.side);
    }
    std::vector<DetectedFace> pair = cases[1].faces;
    const auto region = decode_shared_face_rect(*jpeg, 1, pair);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->full, (jaypeg::Dimensions{1200, 800}));
    EXPECT_EQ(region->pixels.height, 360u);
}

TEST(BuildFaceContextInput, FocusFromTheClassesAndExpressionCodes) {
    FaceAssessmentSet set;
    set.focus.perfect = 1.0f;
    set.eye = data::EyeAssessment{};  // all equal
    const auto input = build_face_context_input(face_of(1).face, set);
    EXPECT_FLOAT_EQ(input.focus, 1.0f);
    EXPECT_EQ(input.eye_expression, 4);
    EXPECT_EQ(input.mouth_expression, 0);
    EXPECT_EQ(input.id, uid(1).to_simple());
    EXPECT_EQ(input.main_subject, 0.0f);
    EXPECT_EQ(input.pitch, 0.0f);
}

// ---- the whole pass on a database

class FacesTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.asset(kAsset, 1, "/shoot/IMG_7");
    }

    FaceStageEnvironment env() {
        return FaceStageEnvironment{environment(models),
                                    LearnToRankEnvironment{db.pool(), {}, true, {}}};
    }

    base::Result<void> run(std::vector<DetectedFace> faces) {
        return run_sync(faces_task(env(), photo(kAsset), std::move(faces), preview_jpeg()));
    }

    // The photo's face ids in the order they were stored.
    std::vector<std::string> stored_faces() {
        const std::string ids = db.text(
            "SELECT coalesce(group_concat(id, ','), '') FROM (SELECT lower(hex(id)) AS id FROM "
            "faces WHERE asset_id = " +
            query::testing::lit(kAsset) + " ORDER BY rowid)");
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < ids.size()) {
            const auto end = std::min(ids.find(',', start), ids.size());
            out.push_back(ids.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    std::int64_t count(const std::string& table) {
        return db.integer("SELECT COUNT(*) FROM " + table);
    }

    TestDb db;
    std::shared_ptr<FakeFaceModels> models = std::make_shared<FakeFaceModels>();
};

TEST_F(FacesTaskTest, StoresAssessedFacesWithLabelsThenBackgroundFaces) {
    auto done = run({face_of(1), face_of(2, true), face_of(3)});
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(stored_faces(), (std::vector<std::string>{uid(1).to_simple(), uid(3).to_simple(),
                                                        uid(2).to_simple()}));
    auto rows = query::faces::faces(*db.conn(), uid(kAsset));
    ASSERT_TRUE(rows.ok());
    for (const auto& f : *rows) {
        const bool assessed = f.id != uid(2);
        EXPECT_EQ(f.assessment_rating.has_value(), assessed);
        EXPECT_EQ(f.context.has_value(), assessed);
        if (!assessed) {
            EXPECT_FALSE(f.eye_icon);
            EXPECT_FALSE(f.eye_icon_color);
            EXPECT_FALSE(f.description);
        }
    }
    for (const char* table :
         {"eye_assessments", "focus_assessments", "mouth_assessments", "head_directions",
          "looking_down_assessments", "main_subject_assessments"}) {
        EXPECT_EQ(count(table), 2) << table;
    }
    EXPECT_EQ(models->calls().size(), 8u);  // two faces, four models each
}

TEST_F(FacesTaskTest, OnlyBackgroundFacesAreRewrittenWithoutAssessments) {
    ASSERT_TRUE(run({face_of(1), face_of(2)}).ok());
    models = std::make_shared<FakeFaceModels>();
    auto done = run({face_of(4, true), face_of(5, true)});
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(stored_faces(), (std::vector<std::string>{uid(4).to_simple(), uid(5).to_simple()}));
    EXPECT_TRUE(models->calls().empty());
    EXPECT_EQ(count("eye_assessments"), 0);
    EXPECT_EQ(count("main_subject_assessments"), 0);

    ASSERT_TRUE(run({}).ok());
    EXPECT_TRUE(stored_faces().empty());
}

TEST_F(FacesTaskTest, AFailedFaceStoresNothing) {
    ASSERT_TRUE(run({face_of(1)}).ok());
    models->scripts[uid(3)].fail_mouth = true;
    auto done = run({face_of(2), face_of(3)});
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().chain().find("Failed to assess mouth"), std::string::npos);
    EXPECT_EQ(stored_faces(), (std::vector<std::string>{uid(1).to_simple()}));
    EXPECT_EQ(count("eye_assessments"), 1);
}

TEST_F(FacesTaskTest, AStorageFailureRollsEverythingBack) {
    ASSERT_TRUE(run({face_of(1)}).ok());
    // Another photo's face with the same id makes the insert of the new rows fail.
    db.asset(8, 1, "/shoot/IMG_8");
    auto other = face_of(3);
    other.face.asset_id = uid(8);
    ASSERT_TRUE(query::faces::insert_face(*db.conn(), other.face).ok());
    auto done = run({face_of(2), face_of(3)});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(stored_faces(), (std::vector<std::string>{uid(1).to_simple()}));
    EXPECT_EQ(count("eye_assessments"), 1);
}

// A large photo's reduced decode (1500 x 1000 for a 6000 x 4000 photo at 1/4), and the faces
// cut from it: a face whose crop there is at least kScaledCropSide takes its pixels from it
// and the preview is never decoded; a smaller one, or a run that embeds faces, goes back to
// the preview.
TEST(AssessFaces, LargeFacesAreCutFromTheReducedDecode) {
    const auto reduced = std::make_shared<const image::Rgb8Image>(
        image::Rgb8Image{1500, 1000, std::vector<std::uint8_t>(1500 * 1000 * 3, 90)});
    // Not a JPEG: a face that reads the preview fails.
    const auto junk = std::make_shared<const std::vector<std::uint8_t>>(100, 7);
    {
        auto models = std::make_shared<FakeFaceModels>();
        auto done = run_sync(assess_faces(environment(models), photo(kAsset),
                                          {face_of(1), face_of(2)}, junk, nullptr, reduced));
        ASSERT_TRUE(done.ok()) << done.error().chain();
        ASSERT_EQ(done->size(), 2u);
        // The crop's side is the box's taller side on the reduced pixels: 0.5 of 1000.
        EXPECT_EQ(models->side_of("eyes"), 500u);
    }
    {
        // Faces of 0.1 x 0.15: 150 pixels on the reduced decode, below the side.
        DetectedFace small = face_of(1);
        small.face.xmax = small.face.xmin + 0.1f;
        small.face.ymax = small.face.ymin + 0.15f;
        EXPECT_FALSE(crops_from_scaled_decode(*reduced, 1, std::vector<DetectedFace>{small}));
        auto models = std::make_shared<FakeFaceModels>();
        auto done = run_sync(assess_faces(environment(models), photo(kAsset), {face_of(2), small},
                                          junk, nullptr, reduced));
        EXPECT_FALSE(done.ok());
        auto from_preview = run_sync(assess_faces(environment(models), photo(kAsset), {small},
                                                  preview_jpeg(), nullptr, reduced));
        ASSERT_TRUE(from_preview.ok()) << from_preview.error().chain();
    }
    {
        // The face embedding reads the whole photo: the reduced decode is not it.
        auto models = std::make_shared<FakeFaceModels>();
        models->embedding_loaded = true;
        auto done = run_sync(assess_faces(environment(models, {FeatureFlagKind::FaceEmbeddingV2}),
                                          photo(kAsset), {face_of(1)}, junk, nullptr, reduced));
        EXPECT_FALSE(done.ok());
    }
    // A turned photo: the box is in display terms, the pixels stored; 0.5 of the displayed
    // height is 0.5 of the stored width here.
    EXPECT_TRUE(crops_from_scaled_decode(*reduced, 6, std::vector<DetectedFace>{face_of(1)}));
    EXPECT_FALSE(crops_from_scaled_decode(*reduced, 1, std::vector<DetectedFace>{}));
}

// A reduced decode of 1500 x 1000 whose every pixel differs from its neighbours, so that a
// crop from the wrong place or turned the wrong way shows.
image::Rgb8Image textured_reduced() {
    image::Rgb8Image img{1500, 1000, std::vector<std::uint8_t>(1500 * 1000 * 3)};
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        img.pixels[i] = static_cast<std::uint8_t>((i * 7 + i / 4500 * 13) % 251);
    }
    return img;
}

// The subject pass cuts the faces' crops from its reduced decode as soon as it has found
// them: each is the very image the assessments would cut there, in every orientation; a
// background face gets none; one face to assess too small there, and none is cut.
TEST(CutScaledFaceCrops, EachCropIsWhatTheAssessmentsWouldCut) {
    const image::Rgb8Image reduced = textured_reduced();
    DetectedFace small = face_of(3);
    small.face.xmax = small.face.xmin + 0.1f;
    small.face.ymax = small.face.ymin + 0.15f;
    DetectedFace small_background = small;
    small_background.face.background = true;
    struct Case {
        const char* name;
        std::vector<DetectedFace> faces;
        bool cut;
    };
    const Case cases[] = {
        {"two faces to assess", {face_of(1), face_of(2)}, true},
        {"a small background face beside them", {face_of(1), small_background}, true},
        {"a small face to assess", {face_of(1), small}, false},
        {"only background faces", {face_of(1, true)}, false},
        {"no face", {}, false},
    };
    for (const Case& c : cases) {
        for (const int orientation : {1, 2, 3, 4, 5, 6, 7, 8}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", orientation " << orientation);
            std::vector<DetectedFace> faces = c.faces;
            ASSERT_EQ(cut_scaled_face_crops(reduced, orientation, faces), c.cut);
            for (const DetectedFace& f : faces) {
                if (!c.cut || f.face.background) {
                    EXPECT_EQ(f.crop, nullptr);
                    continue;
                }
                ASSERT_NE(f.crop, nullptr);
                const image::Rgb8Image expected = image::crop_face(
                    reduced, orientation,
                    image::FaceBox{f.face.xmin, f.face.xmax, f.face.ymin, f.face.ymax});
                EXPECT_EQ(f.crop->width, expected.width);
                EXPECT_EQ(f.crop->height, expected.height);
                EXPECT_TRUE(f.crop->pixels == expected.pixels);
            }
        }
    }
}

// Faces that carry their crops are assessed on them, and nothing is decoded: the preview
// may be gone. A face without its crop then has nothing to be cut from, and fails the call
// rather than read freed bytes; an embedding run reads the whole photo, not the crops.
TEST(AssessFaces, CropsCutByTheSubjectPassAreTakenWithoutThePreview) {
    const auto crop =
        std::make_shared<const image::Rgb8Image>(testing::flat_rgb(333, 333, 5, 6, 7));
    std::vector<DetectedFace> cut = {face_of(1), face_of(2)};
    for (DetectedFace& f : cut) f.crop = crop;
    {
        auto models = std::make_shared<FakeFaceModels>();
        auto done = run_sync(assess_faces(environment(models), photo(kAsset), cut, nullptr));
        ASSERT_TRUE(done.ok()) << done.error().chain();
        ASSERT_EQ(done->size(), 2u);
        EXPECT_EQ(models->side_of("eyes"), 333u);
        // The head direction reads the centre of the crop the face brought.
        EXPECT_EQ(models->side_of("head"), image::center_crop(*crop, kHeadCropFactor).width);
    }
    {
        std::vector<DetectedFace> partly = cut;
        partly[1].crop.reset();
        auto models = std::make_shared<FakeFaceModels>();
        auto done = run_sync(assess_faces(environment(models), photo(kAsset), partly, nullptr));
        EXPECT_FALSE(done.ok());
        EXPECT_TRUE(models->calls().empty());
        // With the preview, every face is cut from it, the one with a crop too.
        auto from_preview =
            run_sync(assess_faces(environment(models), photo(kAsset), partly, preview_jpeg()));
        ASSERT_TRUE(from_preview.ok()) << from_preview.error().chain();
        EXPECT_EQ(models->side_of("eyes"), 24u);
    }
    {
        auto models = std::make_shared<FakeFaceModels>();
        models->embedding_loaded = true;
        auto done = run_sync(assess_faces(environment(models, {FeatureFlagKind::FaceEmbeddingV2}),
                                          photo(kAsset), cut, preview_jpeg()));
        ASSERT_TRUE(done.ok()) << done.error().chain();
        EXPECT_EQ(models->side_of("eyes"), 24u);
        EXPECT_TRUE((*done)[0].embedding.has_value());
    }
}

}  // namespace
}  // namespace tavo::engine::scan::asset
