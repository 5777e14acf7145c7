// Loading the cascade's face table from a migrated database: background faces, missing and
// failing assessments, face order and the table's own entries.

#include "engine/duplicates/face_loading.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "query/asset_outputs.hpp"
#include "query/faces.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::duplicates::face_loading_test {
namespace {

using base::log::Level;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::ElementsAre;

// The number goes into the last byte, where store() and face_numbers() read it back, so it has to
// fit in 0 to 255. All bytes in between are zero.
base::Uuid fid(int n) {
    base::Uuid::Bytes b{};
    b[0] = 0xfa;
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// The table number changes the first byte, so one face gets three different row ids: 0xb1 for its
// eyes, 0xb2 for its mouth and 0xb3 for its head direction.
base::Uuid row_id(int n, int table) {
    base::Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(0xb0 + table);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// A face of photo `asset` centred at x (so faces order left to right), in the foreground
// unless told otherwise.
data::Face stored_face(int n, int asset, float x, bool background = false) {
    // The box is 0.1 wide around x and has the same height for every face, so faces of one photo
    // differ in position only from left to right. For x = 0.2 it runs from 0.15 to 0.25.
    data::Face f;
    f.id = fid(n);
    f.asset_id = uid(asset);
    f.xmin = x - 0.05F;
    f.xmax = x + 0.05F;
    f.ymin = 0.4F;
    f.ymax = 0.6F;
    f.objness = 0.9F;
    f.class_ = 0.9F;
    f.background = background;
    f.eye_icon = data::Icon::EyesFullyOpen;
    return f;
}

// The tests write rows through the query layer, then sometimes rename a table or delete a row to
// make one query fail, and look at the table that load_faces fills. gtest builds a new fixture
// object for each test, so each has its own TestDb.
class FaceLoadingTest : public ::testing::Test {
  protected:
    // Photos 10 to 13 belong to project 1 and exist before a test stores faces for them.
    void SetUp() override {
        db.project(1);
        for (int n = 10; n < 14; ++n) db.asset(n, 1);
    }
    db::Connection& conn() { return *db.conn(); }

    // Stores the faces with eye, mouth and head-direction assessments for all of them.
    void store(const std::vector<data::Face>& faces) {
        // ASSERT_TRUE returns from the enclosing function on failure, which is why the storing
        // helpers return void.
        ASSERT_TRUE(query::faces::insert_faces(conn(), faces).ok());
        std::vector<data::EyeAssessment> eyes;
        std::vector<data::MouthAssessment> mouths;
        std::vector<data::HeadDirection> heads;
        for (const auto& f : faces) {
            // The face's number names its assessment rows and sets its pitch, which lets a test
            // tell from a loaded value which face it was stored for.
            const int n = f.id.bytes()[15];
            data::EyeAssessment eye;
            eye.id = row_id(n, 1);
            eye.face_id = f.id;
            eye.open_eye = 0.9F;
            eyes.push_back(eye);
            data::MouthAssessment mouth;
            mouth.id = row_id(n, 2);
            mouth.face_id = f.id;
            mouth.neutral_closed = 0.8F;
            mouths.push_back(mouth);
            // The pitch is 5 times the face number, so faces 1, 2 and 3 get 5, 10 and 15. Eyes and
            // mouths have the same values for every face.
            heads.push_back(data::HeadDirection{row_id(n, 3), f.id, 5.0F * n, -1.0F});
        }
        ASSERT_TRUE(query::faces::insert_eye_assessments(conn(), eyes).ok());
        ASSERT_TRUE(query::faces::insert_mouth_assessments(conn(), mouths).ok());
        ASSERT_TRUE(query::faces::insert_head_directions(conn(), heads).ok());
    }
    // Kept apart from store(), so a test can leave a face without this assessment.
    void main_subject(int face, float main) {
        query::asset_outputs::MainSubjectAssessment a{fid(face), main, 0, 0, 0.5F, 0, 0};
        ASSERT_TRUE(query::asset_outputs::insert_main_subject_assessments(conn(), {&a, 1}).ok());
    }
    // Returns the numbers in the order of the loaded list, so comparing the result checks both
    // which faces were loaded and how they are sorted.
    static std::vector<int> face_numbers(const std::vector<DuplicateFace>& faces) {
        std::vector<int> out;
        for (const auto& f : faces) out.push_back(f.face_id.bytes()[15]);
        return out;
    }
    std::vector<data::Asset> assets(std::initializer_list<int> ids) {
        std::vector<data::Asset> out;
        for (const int n : ids) {
            // Only the id is set; the loader gets nothing else about the photo from these tests.
            data::Asset a;
            a.id = uid(n);
            out.push_back(a);
        }
        return out;
    }
    TestDb db;
};

// Face 4 lies furthest left and would come first if background faces were kept. The other three
// were stored as 3, 1, 2 and have to come back by position as 1, 2, 3.
TEST_F(FaceLoadingTest, ForegroundFacesInFaceOrderWithTheirAssessments) {
    // Stored out of order; face 4 is a background face.
    store({stored_face(3, 10, 0.8F), stored_face(1, 10, 0.2F), stored_face(2, 10, 0.5F),
           stored_face(4, 10, 0.1F, true)});
    main_subject(1, 0.9F);
    main_subject(3, 0.7F);

    FaceTable table;
    load_faces(conn(), assets({10}), table);
    ASSERT_EQ(table.size(), 1u);
    const auto& faces = table.at(uid(10));
    EXPECT_THAT(face_numbers(faces), ElementsAre(1, 2, 3));
    // The second face has no main-subject assessment: it scores 0.
    EXPECT_EQ(faces[0].main_subject_score, 0.9F);
    EXPECT_EQ(faces[1].main_subject_score, 0.0F);
    EXPECT_EQ(faces[2].main_subject_score, 0.7F);
    for (const auto& f : faces) {
        const int n = f.face_id.bytes()[15];
        ASSERT_TRUE(f.head_direction);
        // The expected pitch is worked out from the face's own number, so a direction attached to
        // the wrong face fails here.
        EXPECT_EQ(f.head_direction->pitch, 5.0F * n);
        ASSERT_TRUE(f.eyes);
        EXPECT_EQ(f.eyes->open_eye, 0.9F);
        ASSERT_TRUE(f.mouth);
        EXPECT_EQ(f.mouth->neutral_closed, 0.8F);
        EXPECT_EQ(f.eye_icon, data::Icon::EyesFullyOpen);
        // No gaze or pose angles were stored for these faces, so both stay unset.
        EXPECT_FALSE(f.gaze);
        EXPECT_FALSE(f.pose_angles);
    }
    // Written as the same float expression as in stored_face, so exact equality can be expected.
    EXPECT_EQ(faces[0].xmin, 0.2F - 0.05F);
    EXPECT_EQ(faces[0].ymax, 0.6F);
}

TEST_F(FaceLoadingTest, PhotosWithoutForegroundFacesGetNoEntry) {
    store(
        {stored_face(1, 10, 0.5F, true), stored_face(2, 10, 0.6F, true), stored_face(3, 11, 0.5F)});
    FaceTable table;
    load_faces(conn(), assets({10, 11, 12}), table);  // 12 has no faces at all
    // contains() leaves the table as it is, whereas operator[] would add the entry whose absence
    // is being checked.
    EXPECT_FALSE(table.contains(uid(10)));
    EXPECT_TRUE(table.contains(uid(11)));
    EXPECT_FALSE(table.contains(uid(12)));
}

TEST_F(FaceLoadingTest, AFailingAssessmentQueryLeavesOnlyThatAssessmentOut) {
    store({stored_face(1, 10, 0.2F), stored_face(2, 10, 0.5F)});
    main_subject(1, 0.9F);
    // With the table gone under its name, the head-direction query fails while the rows stored for
    // the other assessments stay readable.
    db.exec("ALTER TABLE head_directions RENAME TO head_directions_gone");

    // Has to start before the load, as it is the load that writes the warnings.
    base::log::ScopedCapture capture;
    FaceTable table;
    load_faces(conn(), assets({10}), table);
    ASSERT_TRUE(table.contains(uid(10)));
    for (const auto& f : table.at(uid(10))) {
        EXPECT_FALSE(f.head_direction);
        EXPECT_TRUE(f.eyes);
        EXPECT_TRUE(f.mouth);
    }
    EXPECT_EQ(table.at(uid(10))[0].main_subject_score, 0.9F);
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Failed to load head directions for asset " + uid(10).to_hyphenated() + ": "));
    // Two faces are affected, yet one warning is expected: it is reported per photo and
    // assessment, not per face.
    EXPECT_EQ(capture->count(Level::Warn), 1u);
}

// Eye assessments are all or nothing within a photo: face 1 still has its row, but loses its eyes
// because face 2 has none. Mouths and head directions are loaded separately and stay.
TEST_F(FaceLoadingTest, AFaceWithoutItsEyeRowLeavesEveryEyeAbsent) {
    store({stored_face(1, 10, 0.2F), stored_face(2, 10, 0.5F)});
    // Ids are stored as blobs, so the id is written as an SQL blob literal from its hex digits
    // without hyphens.
    db.exec("DELETE FROM eye_assessments WHERE face_id = x'" + fid(2).to_simple() + "'");
    db.exec("ALTER TABLE main_subject_assessments RENAME TO main_subject_gone");

    base::log::ScopedCapture capture;
    FaceTable table;
    load_faces(conn(), assets({10}), table);
    ASSERT_TRUE(table.contains(uid(10)));
    for (const auto& f : table.at(uid(10))) {
        EXPECT_FALSE(f.eyes);
        EXPECT_TRUE(f.mouth);
        EXPECT_TRUE(f.head_direction);
        // A failed main-subject query gives the same score as a missing row, 0, and only the
        // warning tells the two apart.
        EXPECT_EQ(f.main_subject_score, 0.0F);
    }
    const std::string id = uid(10).to_hyphenated();
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to load eye assessments for asset " + id));
    EXPECT_TRUE(
        capture->contains(Level::Warn, "Failed to load main_subject assessments for asset " + id));
}

TEST_F(FaceLoadingTest, UnreadableFacesLeaveThePhotoOutAndTheTableAsItWas) {
    store({stored_face(1, 10, 0.2F)});
    FaceTable table;
    table[uid(13)] = {};  // an entry of an earlier run stays
    table[uid(10)] = {};  // and is replaced when its photo is loaded again
    // Photo 10's empty entry is replaced by its one face, and 13, which is not in the list, is not
    // touched, so the size stays 2.
    load_faces(conn(), assets({10}), table);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_THAT(face_numbers(table.at(uid(10))), ElementsAre(1));

    db.exec("ALTER TABLE faces RENAME TO faces_gone");
    base::log::ScopedCapture capture;
    FaceTable fresh;
    // Photo 11 is tried even though 10 has already failed: each gets its own warning, and neither
    // leaves an empty entry behind.
    load_faces(conn(), assets({10, 11}), fresh);
    EXPECT_TRUE(fresh.empty());
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to load faces for asset " + uid(10).to_hyphenated()));
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to load faces for asset " + uid(11).to_hyphenated()));
}

}  // namespace
}  // namespace tavo::engine::duplicates::face_loading_test
