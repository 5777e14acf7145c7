// The posed group-shot classifier: subject faces, overlap, neighbours measured in each
// face's own size, frontal head directions, bystanders, and NaN boxes and angles.

#include "ml/scene/group_photo.hpp"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ml/scene/tests/scene_fixtures.hpp"

namespace tavo::ml::scene {
namespace {

using testing::face;
using testing::posed_group;

// NaN makes every ordered comparison false, so the rows that put it in a box edge, an angle or a
// score show which way a check settles when its comparison cannot hold.
const float kGroupNaN = std::nanf("");

// The face comes in by value, so the caller's copy keeps its own direction. Only the angles are
// replaced, pitch first and yaw second.
SceneFace turned(SceneFace f, float pitch, float yaw) {
    f.head_direction = HeadDirection{pitch, yaw};
    return f;
}

// Both fields are overwritten on each call: without a third argument the objness goes back to 0.9,
// the value face() gives. Passing nullopt as scores makes a face with no assessment at all, which
// is not the same as one assessed as unimportant.
SceneFace assessed(SceneFace f, std::optional<MainSubjectScores> scores, float objness = 0.9F) {
    f.main_subject = scores;
    f.objness = objness;
    return f;
}

std::vector<SceneFace> with(std::vector<SceneFace> faces, const SceneFace& extra) {
    faces.push_back(extra);
    return faces;
}

// Turning the whole group the same way moves the frontal share from all to none, so a row built
// with it tests one angle limit and not the share of frontal faces.
std::vector<SceneFace> all_turned(std::vector<SceneFace> faces, float pitch, float yaw) {
    for (auto& f : faces) f = turned(f, pitch, yaw);
    return faces;
}

TEST(GroupPhotoClassifier, Classes) {
    const ScenesPlusPlusParams params;
    // At objness 0.9 such a face is not confident enough to spoil the shot as a bystander; it just
    // drops out of the subject count. That is why five faces with two main subjects give
    // two_faces.
    const auto far_bystander = [](MainSubjectScores s) {
        return assessed(face(0.8F, 0.7F, 0.05F, 0.05F), s);
    };
    // Two boxes of 0.40625 x 0.125 overlapping by 0.1875 x 0.125: an intersection over
    // union of exactly 0.3 (every value is a binary fraction), and a third face nearby.
    const auto overlapping = [](float second_x) {
        // The third box starts at 0.7, past the second one's right edge at 0.625, so only the
        // first pair overlaps. Moving the second box right by 1/64 narrows the overlap to 0.171875
        // and the ratio becomes 0.171875 / 0.640625, about 0.27, which passes; 0.3 itself already
        // fails.
        return std::vector<SceneFace>{face(0.0F, 0.5F, 0.40625F, 0.125F),
                                      face(second_x, 0.5F, 0.40625F, 0.125F),
                                      face(0.7F, 0.5F, 0.40625F, 0.125F)};
    };
    struct Case {
        std::string name;
        std::vector<SceneFace> faces;
        GroupPhotoClass expected;
    };
    // Many rows sit on either side of one limit. Objness 0.99 is tolerated and 0.995 is not; pitch
    // -15 and yaw 20 are outside while -14.99 and -19.9 are inside. The two shares differ at one
    // half: two frontal faces of four fail, but two of four with a neighbour are enough. When no
    // face is a main subject, all of them count as subjects.
    const Case cases[] = {
        {"no faces", {}, GroupPhotoClass::no_faces},
        {"one face", {face(0.4F, 0.4F)}, GroupPhotoClass::one_face},
        {"two faces", {face(0.3F, 0.4F), face(0.45F, 0.4F)}, GroupPhotoClass::two_faces},
        {"three main subjects side by side", posed_group(), GroupPhotoClass::posed_group},
        {"two main subjects among five faces",
         {face(0.3F, 0.4F), face(0.45F, 0.4F), far_bystander(testing::unimportant_subject()),
          far_bystander(testing::unimportant_subject()),
          assessed(face(0.6F, 0.4F), testing::secondary_subject())},
         GroupPhotoClass::two_faces},
        {"four faces, none a main subject: all are subjects",
         {assessed(face(0.1F, 0.3F), testing::unimportant_subject()),
          assessed(face(0.25F, 0.3F), testing::secondary_subject(), 0.5F),
          assessed(face(0.4F, 0.3F), testing::unimportant_subject()),
          assessed(face(0.55F, 0.3F), testing::unimportant_subject())},
         GroupPhotoClass::posed_group},
        {"four faces without assessments",
         {assessed(face(0.1F, 0.3F), std::nullopt), assessed(face(0.25F, 0.3F), std::nullopt),
          assessed(face(0.4F, 0.3F), std::nullopt), assessed(face(0.55F, 0.3F), std::nullopt)},
         GroupPhotoClass::posed_group},
        {"a confident secondary face is a bystander",
         with(posed_group(), assessed(face(0.8F, 0.7F), testing::secondary_subject(), 0.995F)),
         GroupPhotoClass::unposed},
        {"a less confident one is not",
         with(posed_group(), assessed(face(0.8F, 0.7F), testing::secondary_subject(), 0.99F)),
         GroupPhotoClass::posed_group},
        {"an overlap of exactly 0.3", overlapping(0.21875F), GroupPhotoClass::unposed},
        {"an overlap just below 0.3", overlapping(0.21875F + 1.0F / 64),
         GroupPhotoClass::posed_group},
        {"pitch 25 is frontal", all_turned(posed_group(), 25.0F, 0.0F),
         GroupPhotoClass::posed_group},
        {"pitch -15 is not", all_turned(posed_group(), -15.0F, 0.0F), GroupPhotoClass::unposed},
        {"pitch just above -15 is", all_turned(posed_group(), -14.99F, 0.0F),
         GroupPhotoClass::posed_group},
        {"yaw 20 is not", all_turned(posed_group(), 0.0F, 20.0F), GroupPhotoClass::unposed},
        {"yaw -19.9 is", all_turned(posed_group(), 0.0F, -19.9F), GroupPhotoClass::posed_group},
        {"half the faces frontal fails",
         {face(0.1F, 0.3F), face(0.25F, 0.3F), turned(face(0.4F, 0.3F), 0, 45),
          turned(face(0.55F, 0.3F), 0, 45)},
         GroupPhotoClass::unposed},
        {"three of four frontal passes",
         {face(0.1F, 0.3F), face(0.25F, 0.3F), face(0.4F, 0.3F), turned(face(0.55F, 0.3F), 0, 45)},
         GroupPhotoClass::posed_group},
        {"a face without head direction is not frontal",
         {face(0.1F, 0.3F), face(0.25F, 0.3F),
          [] {
              // Two faces without a direction leave two frontal of four, the same half that fails
              // when the faces are turned by 45 degrees.
              auto f = face(0.4F, 0.3F);
              f.head_direction.reset();
              return f;
          }(),
          [] {
              auto f = face(0.55F, 0.3F);
              f.head_direction.reset();
              return f;
          }()},
         GroupPhotoClass::unposed},
        // Two of four have a neighbour (each other); the far two have none.
        {"half the faces with a neighbour passes",
         {face(0.0F, 0.0F), face(0.15F, 0.0F), face(0.0F, 0.8F), face(0.8F, 0.8F)},
         GroupPhotoClass::posed_group},
        {"no face with a neighbour fails",
         {face(0.0F, 0.0F), face(0.0F, 0.8F), face(0.8F, 0.8F), face(0.8F, 0.0F)},
         GroupPhotoClass::unposed},
        // The large face reaches the small one beside it (0.25 within 4 x 0.1), but the
        // small face's own reach (4 x 0.01) does not come back: one of four.
        {"the reach is the face's own size",
         {face(0.40F, 0.4F, 0.1F, 0.1F), face(0.20F, 0.42F, 0.01F, 0.01F),
          face(0.95F, 0.42F, 0.01F, 0.01F), face(0.95F, 0.05F, 0.01F, 0.01F)},
         GroupPhotoClass::unposed},
        // A NaN box edge gives no neighbour but leaves the face frontal: three of four
        // frontal (with one turned face) still pass.
        {"a NaN box edge stays frontal",
         {face(0.1F, 0.3F), face(0.25F, 0.3F), turned(face(0.4F, 0.3F), 0, 45),
          [] {
              // If the broken edge cost this face its frontal status, only two of four would be
              // frontal and the row would be unposed.
              auto f = face(0.55F, 0.3F);
              f.xmin = kGroupNaN;
              return f;
          }()},
         GroupPhotoClass::posed_group},
        {"a NaN yaw is not frontal",
         {face(0.1F, 0.3F), face(0.25F, 0.3F), turned(face(0.4F, 0.3F), 0, 45),
          turned(face(0.55F, 0.3F), 0, kGroupNaN)},
         GroupPhotoClass::unposed},
        {"a NaN pitch is not frontal",
         {face(0.1F, 0.3F), face(0.25F, 0.3F), turned(face(0.4F, 0.3F), 0, 45),
          turned(face(0.55F, 0.3F), kGroupNaN, 0)},
         GroupPhotoClass::unposed},
        // Only one normal face is left with its NaN-boxed neighbours: no neighbours.
        {"NaN boxes have no neighbour",
         {face(0.1F, 0.3F),
          [] {
              // The two damaged faces lose edges on different axes, ymax here and xmax below. They
              // still count as subjects: the result is unposed, not one_face.
              auto f = face(0.25F, 0.3F);
              f.ymax = kGroupNaN;
              return f;
          }(),
          [] {
              auto f = face(0.4F, 0.3F);
              f.xmax = kGroupNaN;
              return f;
          }()},
         GroupPhotoClass::unposed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summarise_faces(c.faces, params), c.expected) << c.name;
    }
}

TEST(GroupPhotoClassifier, MainSubjectClass) {
    struct Case {
        MainSubjectScores scores;
        // The position of the winning score: 0 for main, 1 for secondary, 2 for not_important.
        // Three NaN scores give 0, the same class as a clear main subject.
        std::uint8_t expected;
    };
    const Case cases[] = {
        {{0.9F, 0.05F, 0.05F}, 0},    {{0.2F, 0.7F, 0.1F}, 1},
        {{0.1F, 0.2F, 0.7F}, 2},      {{0.5F, 0.5F, 0.0F}, 0},  // ties go to the lower class
        {{0.2F, 0.4F, 0.4F}, 1},      {{0.4F, 0.4F, 0.4F}, 0},
        {{kGroupNaN, 0.1F, 0.0F}, 1},  // a NaN main score never wins
        {{kGroupNaN, 0.0F, 0.0F}, 1}, {{kGroupNaN, kGroupNaN, 0.5F}, 2},
        {{0.3F, kGroupNaN, 0.5F}, 2}, {{kGroupNaN, kGroupNaN, kGroupNaN}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(main_subject_class(c.scores), c.expected)
            << c.scores.main << " " << c.scores.secondary << " " << c.scores.not_important;
    }
}

TEST(GroupPhotoClassifier, SummariesCarryTheFaceFields) {
    // A summary without an objness is never a bystander; one without a class is a subject.
    FaceSummary a{0.0F, 0.0F, std::nullopt, std::nullopt, 0.1F, 0.2F, 0.3F, 0.45F};
    // The copies keep the angles and the vertical extent of a and move only sideways; b and c are
    // 0.1 wide with a gap of 0.05 between them.
    FaceSummary b = a;
    b.xmin = 0.25F;
    b.xmax = 0.35F;
    FaceSummary c = a;
    c.xmin = 0.40F;
    c.xmax = 0.50F;
    FaceSummary bystander = a;
    bystander.main_subject_class = 1;
    bystander.xmin = 0.8F;
    bystander.xmax = 0.9F;
    const ScenesPlusPlusParams params;
    EXPECT_EQ(classify_group_photo(std::vector{a, b, c}, params), GroupPhotoClass::posed_group);
    EXPECT_EQ(classify_group_photo(std::vector{a, b, c, bystander}, params),
              GroupPhotoClass::posed_group);
    // Only the objness changes between the last two calls, so the switch to unposed comes from it
    // alone; class 1 by itself was not enough.
    bystander.objness = 1.0F;
    EXPECT_EQ(classify_group_photo(std::vector{a, b, c, bystander}, params),
              GroupPhotoClass::unposed);
}

}  // namespace
}  // namespace tavo::ml::scene
