#include "people/people_pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "query/face_embeddings.hpp"
#include "query/scenes.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::people {
namespace {

using query::face_embeddings::AlignmentClass;
using query::face_embeddings::FaceEmbeddingData;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A unit vector of `dim` values pointing mostly along `axis`, turned a little towards
// `axis + 1` by `tilt`.
std::vector<float> embedding(std::size_t axis, float tilt = 0.0f, std::size_t dim = 512) {
    std::vector<float> v(dim, 0.0f);
    v[axis % dim] = 1.0f;
    v[(axis + 1) % dim] = tilt;
    return v;
}

std::vector<Uuid> ids(const query::people::MatchedIdentity& identity) { return identity.face_ids; }

TEST(GroupFacesTest, FacesJoinTheMostSimilarIdentityThatHasNoFaceOnTheirPhoto) {
    const auto a1 = embedding(0), a2 = embedding(0, 0.2f), a3 = embedding(0, -0.3f);
    const auto b1 = embedding(5), b2 = embedding(5, 0.1f);
    const auto between = embedding(0, 0.9f);  // cos 0.74 to axis 0, 0.67 to axis 1
    const auto far = embedding(0, 1.2f);      // cos 0.64 to a1: still a
    const auto stranger = embedding(9);
    const auto c1 = embedding(1);
    struct Case {
        const char* name;
        std::vector<FaceToGroup> faces;
        std::vector<std::vector<Uuid>> identities;
    };
    const Case cases[] = {
        {"two people on three photos",
         {{uid(1), uid(100), a1},
          {uid(2), uid(100), b1},
          {uid(3), uid(101), b2},
          {uid(4), uid(102), a2}},
         {{uid(1), uid(4)}, {uid(2), uid(3)}}},
        {"a look-alike on the same photo is someone else",
         {{uid(1), uid(100), a1}, {uid(2), uid(100), a2}, {uid(3), uid(101), a3}},
         {{uid(1), uid(3)}, {uid(2)}}},
        {"similar enough joins, a stranger starts an identity",
         {{uid(1), uid(100), a1}, {uid(2), uid(101), far}, {uid(3), uid(102), stranger}},
         {{uid(1), uid(2)}, {uid(3)}}},
        {"the more similar identity wins",
         {{uid(1), uid(100), a1}, {uid(2), uid(100), c1}, {uid(3), uid(101), between}},
         {{uid(1), uid(3)}, {uid(2)}}},
        {"nothing to group", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto grouped = group_faces(c.faces);
        ASSERT_EQ(grouped.size(), c.identities.size());
        for (std::size_t i = 0; i < grouped.size(); ++i) {
            EXPECT_EQ(grouped[i].index, i);
            EXPECT_EQ(ids(grouped[i]), c.identities[i]);
        }
    }
}

TEST(GroupFacesTest, BelowTheThresholdFacesStayApart) {
    // cos = 1 / sqrt(1 + t^2): 0.5 at t = sqrt(3).
    const auto base = embedding(0);
    const auto just_in = embedding(0, 1.7f);   // 0.507
    const auto just_out = embedding(0, 1.8f);  // 0.486
    EXPECT_EQ(
        group_faces(std::vector<FaceToGroup>{{uid(1), uid(100), base}, {uid(2), uid(101), just_in}})
            .size(),
        1u);
    EXPECT_EQ(group_faces(
                  std::vector<FaceToGroup>{{uid(1), uid(100), base}, {uid(2), uid(101), just_out}})
                  .size(),
              2u);
}

// Project 1 with photos 10, 11, 12 in scenes 3 and -1, and photo 13 in no scene; project 2
// with photo 20 in scene 3.
class PeoplePipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.project(2);
        for (int n : {10, 11, 12, 13}) db.asset(n, 1, "p" + std::to_string(n) + ".jpg");
        db.asset(20, 2, "p20.jpg");
        put_scene(10, 3);
        put_scene(11, -1);
        put_scene(12, 3);
        put_scene(20, 3);
    }
    void put_scene(int asset, std::int32_t scene_id) {
        data::Scene s;
        s.asset_id = uid(asset);
        s.scene_id = scene_id;
        auto r = query::scenes::replace_scene(*db.conn(), s);
        ASSERT_TRUE(r.ok()) << r.error().chain();
    }
    void face(int n, int asset, const std::vector<float>& values, int area = 20000,
              bool background = false, AlignmentClass alignment = AlignmentClass::Frontal) {
        db.exec(
            fmt::format("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, "
                        "background, area_px) VALUES ({}, {}, 0, 1, 0, 1, 1, 1, {}, {})",
                        lit(n), lit(asset), background ? 1 : 0, area));
        auto stored = query::face_embeddings::upsert(*db.conn(), uid(n),
                                                     FaceEmbeddingData{values, alignment});
        ASSERT_TRUE(stored.ok()) << stored.error().chain();
    }
    std::string person_of(int face) {
        return db.text("SELECT IFNULL(hex(person_id), '') FROM faces WHERE id = " + lit(face));
    }
    std::int64_t people() { return db.integer("SELECT COUNT(*) FROM people"); }

    TestDb db;
    std::atomic<bool> interrupted{false};
};

TEST_F(PeoplePipelineTest, TheFacesOfScenePhotosBecomeOnePersonPerIdentity) {
    face(40, 10, embedding(0), 30000);
    face(41, 10, embedding(7), 12000);
    face(42, 11, embedding(0, 0.1f), 15000);
    face(43, 12, embedding(7, 0.1f), 25000);
    face(44, 13, embedding(0));                                   // photo in no scene
    face(45, 12, embedding(0), 20000, true);                      // background face
    face(46, 12, embedding(0, 0.0f, 128));                        // another dimension
    face(47, 20, embedding(0));                                   // another project
    db.exec("INSERT INTO people (id) VALUES (" + lit(90) + ")");  // an earlier automatic person
    db.exec("UPDATE faces SET person_id = " + lit(90) + " WHERE id = " + lit(44));

    base::log::ScopedCapture capture(base::log::Level::Info);
    auto outcome = run_people_pipeline(db.pool(), uid(1), interrupted);
    ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
    // Scene -1 comes first: photo 11's face starts the first identity.
    EXPECT_EQ(outcome->identity_count, 2u);
    EXPECT_THAT(outcome->display_faces, ElementsAre(uid(40), uid(43)));

    EXPECT_EQ(person_of(40), person_of(42));
    EXPECT_EQ(person_of(41), person_of(43));
    EXPECT_NE(person_of(40), person_of(41));
    EXPECT_FALSE(person_of(40).empty());
    for (int untouched : {44, 45, 46, 47}) EXPECT_EQ(person_of(untouched), "") << untouched;
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM people WHERE id = " + lit(90)), 0);
    EXPECT_EQ(people(), 2);
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "people identification complete"));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "embedding dim 128"));
}

TEST_F(PeoplePipelineTest, NothingIsStoredWithoutUsableEmbeddingsOrAfterAPreemption) {
    db.exec("INSERT INTO people (id) VALUES (" + lit(90) + ")");
    face(44, 10, embedding(0, 0.0f, 128));
    db.exec("UPDATE faces SET person_id = " + lit(90) + " WHERE id = " + lit(44));
    {
        base::log::ScopedCapture capture(base::log::Level::Info);
        auto outcome = run_people_pipeline(db.pool(), uid(1), interrupted);
        ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
        EXPECT_EQ(*outcome, IdentificationOutcome{});
        EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                      "no embeddings found — skipping people identification"));
    }
    EXPECT_EQ(person_of(44), db.text("SELECT hex(" + lit(90) + ")"));

    face(40, 10, embedding(0));
    face(42, 11, embedding(0));
    interrupted = true;
    base::log::ScopedCapture capture(base::log::Level::Info);
    auto outcome = run_people_pipeline(db.pool(), uid(1), interrupted);
    ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
    EXPECT_EQ(*outcome, IdentificationOutcome{});
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "scan pre-empted; discarding this people identification"));
    EXPECT_FALSE(capture->contains("people identification complete"));
    EXPECT_EQ(people(), 1);
    EXPECT_EQ(person_of(40), "");
}

// Usable embeddings on photos that no scene holds give no identity: the people formed
// before stay rather than being deleted for nothing.
TEST_F(PeoplePipelineTest, WithoutFacesInAnySceneThePeopleStay) {
    db.exec("INSERT INTO people (id) VALUES (" + lit(90) + ")");
    face(44, 13, embedding(0));  // photo 13 is in no scene
    db.exec("UPDATE faces SET person_id = " + lit(90) + " WHERE id = " + lit(44));
    db.exec("DELETE FROM scenes");
    face(40, 10, embedding(0));
    base::log::ScopedCapture capture(base::log::Level::Info);
    auto outcome = run_people_pipeline(db.pool(), uid(1), interrupted);
    ASSERT_TRUE(outcome.ok()) << outcome.error().chain();
    EXPECT_EQ(*outcome, IdentificationOutcome{});
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "no faces in any scene — keeping the people as they are"));
    EXPECT_EQ(people(), 1);
    EXPECT_EQ(person_of(44), db.text("SELECT hex(" + lit(90) + ")"));
}

TEST_F(PeoplePipelineTest, AFailedLoadIsReportedWithItsContext) {
    face(40, 10, embedding(0));
    db.exec("DROP TABLE embeddings.embedded_faces");
    auto outcome = run_people_pipeline(db.pool(), uid(1), interrupted);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "Failed to load face embeddings for project");
}

}  // namespace
}  // namespace tavo::people
