/*
 * Checks how convert_cloud_image turns the metadata of one cloud image into local records. The
 * helpers start from complete wire JSON, change single members and pass it through the real cloud
 * readers, so each test sees metadata as a response would produce it. Two tests feed codes that
 * have no local meaning and compare both the fallback value and the captured log; the last follows
 * faces, bodies and animals field by field, including which ids are kept and which are made anew.
 */
#include "engine/scan/project/cloud/conversion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloud/tests/result_page.hpp"

namespace tavo::engine::scan::project::cloud {
namespace {

using Json = nlohmann::json;
using base::log::Level;

// Differs from the ids written out for faces, bodies and animals below, so a mixed-up asset id
// would show.
const base::Uuid kAsset = base::Uuid::parse("00000001-0000-4000-8000-000000000007").value();

// A cloud face as the service sends it, with members replaced or (null) removed.
::tavo::cloud::CloudFace face_with(const Json& changes) {
    // Editing the JSON and not the struct allows a member to be truly absent, which is how the
    // service expresses a missing value.
    Json face = Json::parse(::tavo::cloud::testing::cloud_face_json(7));
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null())
            face.erase(key);
        else
            face[key] = value;
    }
    auto read = ::tavo::cloud::read_cloud_face(face);
    // ASSERT cannot be used in a function that returns a value, so a reader failure is recorded
    // with its whole error chain by EXPECT.
    EXPECT_TRUE(read.ok()) << read.error().chain();
    return *read;
}

::tavo::cloud::CloudScene scene_with(const Json& changes) {
    // The baseline scene. The second test checks these numbers one by one, so changing one here
    // means changing its expectation there.
    Json scene = Json::parse(
        R"({"scene-id":3,"distill-result":2,"distill-rank":4,"focus-score-calculation":1,)"
        R"("focus-score":0.1,"context-type":2,"image-assessment-score-red":0.4,)"
        R"("image-assessment-score-grey":0.6})");
    // Unlike face_with, a null is stored as a null here and does not remove the member.
    for (const auto& [key, value] : changes.items()) scene[key] = value;
    return ::tavo::cloud::read_cloud_scene(scene).value();
}

// Counts Warn records whose message contains the text; other levels are passed over even when the
// text matches.
std::size_t warnings_with(const base::log::CaptureSink& sink, const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : sink.records())
        if (r.level == Level::Warn && r.message.find(text) != std::string::npos) ++n;
    return n;
}

TEST(ConvertCloudImage, UnknownFaceCodesFallBackToNoValueWithOneWarningNamingTheFace) {
    // The wire name has hyphens and the log field has underscores, so both are listed. The
    // captureless lambda converts to a plain function pointer and picks the optional that must be
    // empty.
    struct Case {
        const char* field;
        const char* log_field;
        int code;
        const char* warning;
        bool (*absent)(const data::Face&);
    };
    // Colour is tried with three codes, one of them negative, so the fallback has to cope with
    // values below the range as well as above it.
    const Case cases[] = {
        {"eye-icon-color", "eye_icon_color", 5,
         "Unknown Color variant from cloud, defaulting to None",
         [](const data::Face& f) { return !f.eye_icon_color; }},
        {"eye-icon-color", "eye_icon_color", 7,
         "Unknown Color variant from cloud, defaulting to None",
         [](const data::Face& f) { return !f.eye_icon_color; }},
        {"eye-icon-color", "eye_icon_color", -1,
         "Unknown Color variant from cloud, defaulting to None",
         [](const data::Face& f) { return !f.eye_icon_color; }},
        {"context", "context", 15, "Unknown FaceContext variant from cloud, defaulting to None",
         [](const data::Face& f) { return !f.context; }},
        {"description", "description", 62,
         "Unknown Description variant from cloud, defaulting to None",
         [](const data::Face& f) { return !f.description; }},
        {"eye-icon", "eye_icon", 19, "Unknown Icon variant from cloud, defaulting to None",
         [](const data::Face& f) { return !f.eye_icon; }},
        {"assessment-rating", "assessment_rating", 5,
         "Unknown FaceAssessmentRating variant from cloud, defaulting to None",
         [](const data::Face& f) { return !f.assessment_rating; }},
    };
    for (const auto& c : cases) {
        base::log::ScopedCapture capture(Level::Warn);
        ::tavo::cloud::CloudImageMetadata meta;
        // The nested braces become a JSON object with one entry, because the pair starts with a
        // string.
        meta.faces = std::vector{face_with({{c.field, c.code}})};
        const auto out = convert_cloud_image(meta, kAsset);
        ASSERT_EQ(out.faces.size(), 1u);
        EXPECT_TRUE(c.absent(out.faces[0])) << c.field << " " << c.code;
        const auto records = capture->records();
        // Exactly one record at Warn or above: neither silence nor a second warning for the same
        // code passes.
        ASSERT_EQ(records.size(), 1u) << c.field << " " << c.code;
        EXPECT_EQ(records[0].message, c.warning);
        EXPECT_EQ(records[0].target, kConversionTarget);
        // The fields are compared as an ordered list: first the id of the face, then the rejected
        // code as decimal text, for example eye_icon_color with "-1".
        const base::log::Fields expected{{"face_id", out.faces[0].id.to_hyphenated()},
                                         {c.log_field, std::to_string(c.code)}};
        EXPECT_EQ(records[0].fields, expected);
    }
}

TEST(ConvertCloudImage, UnknownSceneCodesFallBackToCodeZeroAndTheRejectionIsNotLogged) {
    struct Case {
        const char* field;
        const char* warning;
    };
    const Case cases[] = {
        {"distill-result", "Unknown DistillFilter variant from cloud, defaulting to Undesirable"},
        {"focus-score-calculation",
         "Unknown FocusScoreCalculation variant from cloud, defaulting to None"},
        {"context-type", "Unknown ContextType variant from cloud, defaulting to Unknown"},
    };
    for (const auto& c : cases) {
        // Capturing from Trace up makes even the quietest message visible, which the absence check
        // and the total count below depend on.
        base::log::ScopedCapture capture(Level::Trace);
        ::tavo::cloud::CloudImageMetadata meta;
        meta.scene = scene_with({{c.field, 9}});
        const auto out = convert_cloud_image(meta, kAsset);
        ASSERT_TRUE(out.scene);
        EXPECT_EQ(warnings_with(capture.sink(), c.warning), 1u) << c.field;
        EXPECT_FALSE(capture->contains("Unknown numeric")) << c.field;
        // Together with the count of one warning this proves that the warning is the only record
        // at any level.
        EXPECT_EQ(capture->records().size(), 1u) << c.field;
    }
    ::tavo::cloud::CloudImageMetadata meta;
    // Here the resulting values are checked. The baseline sends 2 for both members, and 2 reads as
    // Potential below, so Undesirable can only come from the fallback for 3.
    meta.scene = scene_with({{"distill-result", 3}, {"context-type", 4}});
    const auto odd = convert_cloud_image(meta, kAsset).scene.value();
    EXPECT_EQ(odd.distill_result, data::DistillFilter::Undesirable);
    EXPECT_EQ(odd.context_type, data::ContextType::Unknown);

    // No changes: the baseline itself, with every code known.
    meta.scene = scene_with({});
    const auto s = convert_cloud_image(meta, kAsset).scene.value();
    EXPECT_EQ(s.asset_id, kAsset);
    EXPECT_EQ(s.scene_id, 3);
    EXPECT_EQ(s.distill_result, data::DistillFilter::Potential);
    EXPECT_EQ(s.distill_rank, 4);
    // Braces build the enum value from its number, so the test ties the wire code to the local
    // code without naming the enumerator.
    EXPECT_EQ(s.focus_score_calculation, data::FocusScoreCalculation{1});
    // The wire holds a double; comparing with 0.1f demands exactly the nearest float.
    EXPECT_EQ(s.focus_score, 0.1f);  // narrowed, not rescaled
    EXPECT_EQ(s.context_type, data::ContextType{2});
    EXPECT_EQ(s.image_assessment_score_red, 0.4f);
    EXPECT_EQ(s.image_assessment_score_grey, 0.6f);
    // The baseline JSON has no such members, so the local optionals must stay empty and not turn
    // into zero.
    EXPECT_FALSE(s.relative_sharpness_score);
    EXPECT_FALSE(s.scene_ranking_score);
}

TEST(ConvertCloudImage, FacesBodiesAndAnimalsBecomeLocalRecordsOfThePhoto) {
    ::tavo::cloud::CloudImageMetadata meta;
    // The second face gets its own id and loses its body-id, so one call covers a face with a body
    // and one without.
    meta.faces = std::vector{
        face_with({}),
        face_with({{"body-id", nullptr}, {"id", "00000002-0000-4000-8000-0000000000aa"}})};
    // Box values are in the order xmin, xmax, ymin, ymax: 0.6 is expected as xmax and 0.2 as ymin
    // further down.
    meta.bodies = std::vector<::tavo::cloud::CloudBody>{
        {base::Uuid::parse("00000004-0000-4000-8000-000000000001").value(), {0.1, 0.6, 0.2, 0.9}}};
    // The first animal has neither id nor label, and the conversion must supply both; the second
    // has both, and its label must survive.
    meta.animals = std::vector<::tavo::cloud::CloudAnimal>{
        {std::nullopt, {0, 1, 0, 0.5}, 0.7, std::nullopt},
        {base::Uuid::parse("00000005-0000-4000-8000-000000000001").value(),
         {0, 1, 0, 1},
         0.9,
         std::string("dog")}};
    // Expected values are read from the parsed cloud face where possible, so they follow the
    // sample JSON if it changes.
    const auto& cloud_face = meta.faces->at(0);
    const auto out = convert_cloud_image(meta, kAsset);

    ASSERT_EQ(out.faces.size(), 2u);
    ASSERT_EQ(out.assessments.size(), 2u);
    const auto& f = out.faces[0];
    EXPECT_EQ(f.id, cloud_face.id);
    EXPECT_EQ(f.asset_id, kAsset);
    EXPECT_EQ(f.xmin, 0.1f);
    EXPECT_EQ(f.ymax, 0.5f);
    EXPECT_EQ(f.objness, static_cast<float>(cloud_face.objness));
    EXPECT_EQ(f.class_, static_cast<float>(cloud_face.class_score));
    EXPECT_EQ(f.body_id, cloud_face.body_id);
    EXPECT_FALSE(out.faces[1].body_id);  // no body-id: no body

    const auto& a = out.assessments[0];
    EXPECT_EQ(a.eye.face_id, f.id);
    EXPECT_EQ(a.eye.open_eye, static_cast<float>(cloud_face.eye_assessment.open_eye));
    EXPECT_EQ(a.focus.face_id, f.id);
    EXPECT_EQ(a.focus.score, static_cast<float>(cloud_face.focus_assessment.score));
    EXPECT_EQ(a.focus.user_facing_score, cloud_face.focus_assessment.user_facing_score);
    EXPECT_EQ(a.focus.perfect, 0.4f);
    EXPECT_EQ(a.mouth.id, cloud_face.mouth_assessment.id);  // the mouth keeps its own ids
    EXPECT_EQ(a.mouth.face_id, cloud_face.mouth_assessment.face_id);
    EXPECT_EQ(a.mouth.intention_to_kiss,
              static_cast<float>(cloud_face.mouth_assessment.intention_to_kiss));
    // Guards the dereferences below; a failed ASSERT ends the test before an empty optional is
    // read.
    ASSERT_TRUE(a.head_direction && a.looking_down && a.main_subject);
    EXPECT_EQ(a.head_direction->face_id, f.id);
    EXPECT_EQ(a.head_direction->yaw, -12.0f);
    EXPECT_EQ(a.looking_down->looking_down, cloud_face.looking_down);
    EXPECT_EQ(a.main_subject->main, 0.8f);
    EXPECT_FALSE(a.embedding);  // the cloud sends none
    // Four fresh ids per face, none shared with the other face or with the cloud's.
    std::set<base::Uuid> fresh;
    for (const auto& s : out.assessments) {
        for (const auto& id : {s.eye.id, s.focus.id, s.head_direction->id, s.looking_down->id}) {
            // The upper four bits of byte 6 of a UUID hold its version; 4 means randomly
            // generated.
            EXPECT_EQ((id.bytes()[6] >> 4), 4) << "version 4";
            fresh.insert(id);
        }
    }
    // Two faces with four ids each give eight entries; any id used twice would shrink the set.
    EXPECT_EQ(fresh.size(), 8u);

    ASSERT_EQ(out.bodies.size(), 1u);
    EXPECT_EQ(out.bodies[0].asset_id, kAsset);
    EXPECT_EQ(out.bodies[0].xmax, 0.6f);
    EXPECT_EQ(out.bodies[0].ymin, 0.2f);
    ASSERT_EQ(out.animals.size(), 2u);
    EXPECT_EQ(out.animals[0].label, "animal face");
    EXPECT_FALSE(out.animals[0].id.is_nil());
    EXPECT_EQ(out.animals[0].ymax, 0.5f);
    EXPECT_EQ(out.animals[1].label, "dog");
    EXPECT_EQ(out.animals[1].confidence, 0.9f);
    EXPECT_FALSE(out.scene);

    // No lists at all: nothing, and nothing fails.
    const auto empty = convert_cloud_image({}, kAsset);
    EXPECT_TRUE(empty.faces.empty() && empty.assessments.empty() && empty.bodies.empty() &&
                empty.animals.empty() && !empty.scene);
}

}  // namespace
}  // namespace tavo::engine::scan::project::cloud
