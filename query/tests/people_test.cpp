/*
 * Runs the person queries against a small database and checks the results, the rows left behind
 * and, in places, the statements sent. A person belongs to a project through its faces, which hang
 * on photos of that project, so the tests place faces on the fixture's photos to move persons in
 * and out of view. Persons with a name count as curated and those without as automatic; applying
 * an identification result replaces the automatic ones and returns the display faces it chose. The
 * fixture's database is new for each test, while cases looped over inside one test share it.
 */
#include "query/people.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::people {
namespace {

using face_embeddings::AlignmentClass;
using query::testing::lit;
using query::testing::parameter_count;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::UnorderedElementsAre;

// The tag keeps these ids apart from uid(n). The bulk insert below runs n from 0 to 448, which
// would otherwise collide with persons 50 to 52 and lower its count.
Uuid person_pid(int n) { return query::testing::tagged_uid(0xbe, n); }

// Two projects, each with two photos; persons 50 (named) and 51, 52 (automatic).
class PeopleTest : public ::testing::Test {
  protected:
    // Person 52 names face 70 as its display face although no such face exists yet: the column
    // takes an id without a row behind it, and the display face test relies on that.
    void SetUp() override {
        db.project(1);
        db.project(2);
        db.asset(10, 1);
        db.asset(11, 1);
        db.asset(20, 2);
        db.exec("INSERT INTO people (id, name) VALUES (" + lit(50) + ", 'Ana')");
        db.exec("INSERT INTO people (id) VALUES (" + lit(51) + ")");
        db.exec("INSERT INTO people (id, display_face_id) VALUES (" + lit(52) + ", " + lit(70) +
                ")");
    }
    // Without a person the face is unassigned, and without an area area_px is NULL, which suits
    // the tests that do not choose a display face.
    void add_face(int n, int asset, std::optional<int> person, std::optional<int> area = {}) {
        db.exec(fmt::format(
            "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, person_id, "
            "area_px) VALUES ({}, {}, 0, 1, 0, 1, 1, 1, {}, {})",
            lit(n), lit(asset), person ? lit(*person) : "NULL",
            area ? std::to_string(*area) : "NULL"));
    }
    // Gives the person as upper-case hex, to be compared with another person_of() or with SELECT
    // hex(...). IFNULL turns an unassigned face into an empty text, which comes back as nullopt.
    std::optional<std::string> person_of(int face) {
        const std::string hex =
            db.text("SELECT IFNULL(hex(person_id), '') FROM faces WHERE id = " + lit(face));
        if (hex.empty()) return std::nullopt;
        return hex;
    }
    TestDb db;
};

TEST_F(PeopleTest, APersonIsInAProjectThroughItsFaces) {
    // Person 50 has two faces on photo 10 and one on photo 11, so the project counts 3 and the
    // photo alone counts 2.
    add_face(70, 10, 50);
    add_face(71, 10, 50);
    add_face(72, 11, 50);
    add_face(73, 20, 51);  // person 51 only in project 2
    add_face(74, 10, std::nullopt);

    auto ana = get(*db.conn(), uid(1), uid(50));
    ASSERT_TRUE(ana.ok()) << ana.error().chain();
    EXPECT_EQ(*ana, (Person{uid(50), "Ana", std::nullopt}));
    // Three ways of not being in project 1 give the same error: 51 has faces in project 2 alone,
    // 52 has no face at all, and 99 does not exist.
    for (auto [project, person] : {std::pair{1, 51}, {1, 52}, {1, 99}}) {
        auto missing = get(*db.conn(), uid(project), uid(person));
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().message(), kRecordNotFound);
    }

    auto counted = get_with_count(*db.conn(), uid(1), uid(50));
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ((*counted)->count, 3);
    // Unlike get(), this query reports a person outside the project as an empty optional and not
    // as an error.
    EXPECT_FALSE(get_with_count(*db.conn(), uid(1), uid(51))->has_value());

    auto all = all_with_counts(*db.conn(), uid(1));
    ASSERT_TRUE(all.ok());
    EXPECT_THAT(*all, UnorderedElementsAre(PersonWithCount{{uid(50), "Ana", std::nullopt}, 3}));

    auto on_photo = people_for_asset(*db.conn(), uid(10));
    ASSERT_TRUE(on_photo.ok());
    EXPECT_THAT(*on_photo,
                UnorderedElementsAre(PersonWithCount{{uid(50), "Ana", std::nullopt}, 2}));

    auto faces = faces_for_person(*db.conn(), uid(1), uid(50));
    ASSERT_TRUE(faces.ok());
    EXPECT_EQ(faces->size(), 3u);
}

TEST_F(PeopleTest, DisplayFacesAreCountedAcrossAllPersons) {
    EXPECT_TRUE(*is_display_face(*db.conn(), uid(70)));
    db.exec("UPDATE people SET display_face_id = " + lit(70) + " WHERE id = " + lit(50));
    // Two persons now share the face, so the answer must hold for any count above zero and not
    // just for one.
    EXPECT_TRUE(*is_display_face(*db.conn(), uid(70)));  // count 2
    EXPECT_FALSE(*is_display_face(*db.conn(), uid(71)));
    db.exec("DELETE FROM people WHERE display_face_id = " + lit(70));
    EXPECT_FALSE(*is_display_face(*db.conn(), uid(70)));
}

TEST_F(PeopleTest, TheScanSummaryCountsFacesAndPersonsOfTheProject) {
    EXPECT_EQ(*face_count(*db.conn(), uid(1)), 0);
    EXPECT_TRUE(faces_per_person(*db.conn(), uid(1))->empty());
    EXPECT_EQ(*person_count(*db.conn(), uid(1)), 0);

    add_face(70, 10, 50);
    add_face(71, 10, 52);
    add_face(72, 11, 50);
    add_face(73, 11, std::nullopt);
    add_face(74, 20, 51);
    // Faces 70 to 73 lie in project 1. The unassigned face 73 counts towards the faces and its
    // photo but towards no person: two photos with 2 faces, person 50 with 2 and person 52 with 1.
    // Face 74 belongs to project 2 and stays out.
    EXPECT_EQ(*face_count(*db.conn(), uid(1)), 4);
    EXPECT_THAT(*faces_per_asset(*db.conn(), uid(1)), UnorderedElementsAre(2, 2));
    EXPECT_THAT(*faces_per_person(*db.conn(), uid(1)), UnorderedElementsAre(2, 1));
    EXPECT_EQ(*person_count(*db.conn(), uid(1)), 2);

    auto automatic = auto_assigned_people(*db.conn(), uid(1));
    ASSERT_TRUE(automatic.ok());
    // Person 51 has no name either, but its one face is in project 2.
    EXPECT_THAT(*automatic, UnorderedElementsAre(uid(52)));
    // An empty name is a name: the person was curated.
    db.exec("UPDATE people SET name = '' WHERE id = " + lit(52));
    EXPECT_THAT(*curated_people(*db.conn(), uid(1)), UnorderedElementsAre(uid(50), uid(52)));
}

TEST_F(PeopleTest, InsertMultiSkipsExistingPersonsInTransactionsOf200) {
    StatementLog log(*db.conn());
    auto none = insert_multi(*db.conn(), {});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
    EXPECT_TRUE(log.statements().empty());

    std::vector<Person> persons;
    for (int n = 0; n < 449; ++n) persons.push_back({person_pid(n), std::nullopt, std::nullopt});
    // Id 50 is taken, so the row is ignored as a whole: neither the name nor the display face of
    // the existing person changes.
    persons.push_back({uid(50), "Someone else", uid(71)});
    auto inserted = insert_multi(*db.conn(), persons);
    ASSERT_TRUE(inserted.ok()) << inserted.error().chain();
    // The result counts rows written, not persons passed in. 450 persons split into 200 + 200 +
    // 50, hence three transactions, and the ignored person still costs a statement.
    EXPECT_EQ(*inserted, 449);
    EXPECT_EQ(log.starting_with("BEGIN").size(), 3u);
    EXPECT_EQ(log.starting_with("INSERT OR IGNORE").size(), 450u);
    EXPECT_EQ(db.text("SELECT name FROM people WHERE id = " + lit(50)), "Ana");
}

TEST_F(PeopleTest, DeletingPersonsUnassignsTheirFaces) {
    add_face(70, 10, 51);
    StatementLog log(*db.conn());
    auto none = delete_people(*db.conn(), {});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
    const std::vector<Uuid> ids{uid(51), uid(52)};
    // The count is of persons removed, whether they had a face (51) or none (52). The face itself
    // must survive with its person cleared.
    EXPECT_EQ(*delete_people(*db.conn(), ids), 2);
    EXPECT_EQ(person_of(70), std::nullopt);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM faces"), 1);
}

TEST_F(PeopleTest, RenamingKeepsTheDisplayFace) {
    auto renamed = update(*db.conn(), uid(52), std::string("Bao"));
    ASSERT_TRUE(renamed.ok());
    EXPECT_EQ(*renamed, (Person{uid(52), "Bao", uid(70)}));
    // No name: the row comes back as it stands and the name is not cleared.
    auto unchanged = update(*db.conn(), uid(52), std::nullopt);
    ASSERT_TRUE(unchanged.ok());
    EXPECT_EQ(*unchanged, (Person{uid(52), "Bao", uid(70)}));
    // Even with nothing to write the row is looked up, so an unknown person fails here just as it
    // does with a name.
    EXPECT_EQ(update(*db.conn(), uid(99), std::nullopt).error().message(), kRecordNotFound);
    auto missing = update(*db.conn(), uid(99), std::string("Nobody"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), kRecordNotFound);
    ASSERT_TRUE(set_display_face(*db.conn(), uid(52), uid(71)).ok());
    // A display face does not bring a person into a project: 52 still has no face assigned to it
    // there.
    EXPECT_EQ(get_with_count(*db.conn(), uid(1), uid(52))->has_value(), false);
    EXPECT_EQ(db.text("SELECT hex(display_face_id) FROM people WHERE id = " + lit(52)),
              db.text("SELECT hex(" + lit(71) + ")"));
}

TEST_F(PeopleTest, AnIdentificationResultReplacesOnlyTheAutomaticPersons) {
    // The areas set here and the alignments passed in together decide the display face; the
    // persons decide which faces may move.
    add_face(70, 10, 50, 20000);  // curated
    add_face(71, 10, 51, 12000);  // automatic, replaced
    add_face(72, 11, 52, 15000);
    add_face(73, 11, std::nullopt, 11000);
    add_face(74, 11, std::nullopt, 9000);
    add_face(75, 11, std::nullopt, 3000);
    const std::unordered_map<Uuid, AlignmentClass> alignments{
        {uid(70), AlignmentClass::Frontal}, {uid(71), AlignmentClass::LeftProfile},
        {uid(72), AlignmentClass::Frontal}, {uid(73), AlignmentClass::Frontal},
        {uid(74), AlignmentClass::Frontal}, {uid(75), AlignmentClass::Extreme},
    };
    // Identity 0 leaves out face 70 and gives 71, 72 and 73 one new person; 72 is shown, being
    // frontal with 15000 against 11000 for 73, while 71 is a profile. Identity 1 falls back to
    // area, 9000 against 3000, and shows 74. Identity 4 still creates a person, but its update
    // reaches no face, which causes the warning checked below.
    const std::vector<MatchedIdentity> identities{
        {0, {uid(70), uid(71), uid(72), uid(73)}},  // 70 stays with Ana
        {1, {uid(74), uid(75)}},                    // nothing preferred: the larger area
        {2, {uid(70)}},                             // all curated: no person
        {3, {}},
        {4, {uid(99)}},  // a face that no longer exists: free, no candidate
    };
    base::log::ScopedCapture capture(base::log::Level::Warn);
    StatementLog log(*db.conn());
    auto display = apply_identification_result(*db.conn(), uid(1), identities, alignments);
    ASSERT_TRUE(display.ok()) << display.error().chain();
    // Display faces come back in the order of the identities, with no placeholder for identities
    // 2, 3 and 4, so positions do not line up with the input.
    EXPECT_EQ(*display, (std::vector<Uuid>{uid(72), uid(74)}));
    // One transaction spans the deletes and the inserts, so a failure in between can restore the
    // old persons.
    EXPECT_EQ(log.starting_with("BEGIN IMMEDIATE").size(), 1u);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "fewer faces updated than expected"));

    EXPECT_EQ(
        db.integer("SELECT COUNT(*) FROM people WHERE id IN (" + lit(51) + ", " + lit(52) + ")"),
        0);
    EXPECT_EQ(person_of(70), db.text("SELECT hex(" + lit(50) + ")"));
    // Faces 71, 72 and 73 began with person 51, person 52 and nobody, and now share one new
    // person.
    EXPECT_EQ(person_of(71), person_of(73));
    EXPECT_EQ(person_of(72), person_of(71));
    EXPECT_EQ(person_of(74), person_of(75));
    EXPECT_NE(person_of(74), person_of(71));
    // Three new persons without names (identity 4 gets one with no display face).
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM people WHERE name IS NULL"), 3);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM people WHERE name IS NULL AND display_face_id IS "
                         "NULL"),
              1);
}

TEST_F(PeopleTest, AFailedIdentificationLeavesEveryPersonAsItWas) {
    add_face(71, 10, 51, 12000);
    // A trigger makes the insert of a new person fail after the old ones were deleted.
    db.exec(
        "CREATE TRIGGER no_new_people BEFORE INSERT ON people BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
    const std::vector<MatchedIdentity> identities{{0, {uid(71)}}};
    auto failed = apply_identification_result(*db.conn(), uid(1), identities, {});
    ASSERT_FALSE(failed.ok());
    // The messages run from the outermost to the cause. The last one is compared with itself: its
    // text is left to the database, but there must be exactly three.
    EXPECT_EQ(failed.error().messages(),
              (std::vector<std::string>{"Failed to apply identification result",
                                        "Failed to insert new auto-assigned person row",
                                        failed.error().messages().back()}));
    // The face points at its old person again and all three fixture persons are back, so the
    // deletes were rolled back along with the failed insert.
    EXPECT_EQ(person_of(71), db.text("SELECT hex(" + lit(51) + ")"));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM people"), 3);

    // An empty result deletes the automatic persons and creates none.
    db.exec("DROP TRIGGER no_new_people");
    auto empty = apply_identification_result(*db.conn(), uid(1), {}, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(person_of(71), std::nullopt);
}

TEST_F(PeopleTest, PreferredDisplayFacesAreFrontalAndLarge) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, AlignmentClass>> faces;  // area, class
        int chosen;                                         // index into faces
    };
    const Case cases[] = {
        {"largest frontal of the preferred",
         {{12000, AlignmentClass::LeftProfile},
          {15000, AlignmentClass::Frontal},
          {11000, AlignmentClass::Frontal}},
         1},
        {"none preferred: largest",
         {{9000, AlignmentClass::Frontal}, {3000, AlignmentClass::Extreme}},
         0},
        {"equal preferred areas: the later",
         {{10000, AlignmentClass::Frontal}, {10000, AlignmentClass::Frontal}},
         1},
    };
    // The cases share one database, so face ids run on across them: 100 to 102, then 103 and 104,
    // then 105 and 106. Starting over would insert the same ids twice.
    int next_face = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MatchedIdentity identity{0, {}};
        std::unordered_map<Uuid, AlignmentClass> alignments;
        for (const auto& [area, alignment] : c.faces) {
            // The area reaches the choice through the faces table, while the alignment is handed
            // over in the map, so both have to be set for the same id.
            add_face(next_face, 10, std::nullopt, area);
            identity.face_ids.push_back(uid(next_face));
            alignments[uid(next_face)] = alignment;
            ++next_face;
        }
        auto display =
            apply_identification_result(*db.conn(), uid(1), std::vector{identity}, alignments);
        ASSERT_TRUE(display.ok());
        // The chosen index follows the order of face_ids; in the tie of 10000 against 10000 index
        // 1 stands for face 106.
        EXPECT_EQ(*display, std::vector{identity.face_ids[static_cast<std::size_t>(c.chosen)]});
    }
}

}  // namespace
}  // namespace tavo::query::people
