/*
 * Tests how the stored faces, assessments and bodies of one photo are gathered into a single
 * record, and how replacing a photo's faces hands a named person on to a new face. SceneMetaTest
 * inserts rows through the real insert functions, and each test chooses which assessments to leave
 * out to see which are required. NamedPersonCarryTest builds on it with people rows and calls
 * replace_for_asset with boxes at chosen offsets, so the overlap decides who inherits the person.
 * Both parts also check what is reported or kept when a step fails.
 */
#include "query/scene_meta.hpp"

#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/faces.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::faces {
namespace {

using query::testing::lit;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// The tag byte keeps face ids apart from the plain uid(n) values used for photos, bodies and
// people.
Uuid meta_fid(int n) { return query::testing::tagged_uid(0xfa, n); }

// Builds an assessment id from its kind (1 to 5) and its face number, so the rows of one face
// differ between tables. Both numbers are cut to one byte: n must stay below 256 or ids would
// repeat.
Uuid rid(int kind, int n) {
    Uuid::Bytes b{};
    b[0] = 0xa0;
    b[1] = static_cast<std::uint8_t>(kind);
    b[15] = static_cast<std::uint8_t>(n);
    return Uuid(b);
}

// The box is a square whose smallest corner is (x, y); the defaults give x from 0.1 to 0.4 and y
// from 0.2 to 0.5. Equal sides make the overlap of two shifted faces easy to work out by hand.
data::Face meta_face(int n, int asset, float x = 0.1f, float y = 0.2f, float side = 0.3f) {
    data::Face f;
    f.id = meta_fid(n);
    f.asset_id = uid(asset);
    f.xmin = x;
    f.xmax = x + side;
    f.ymin = y;
    f.ymax = y + side;
    f.objness = 0.9f;
    f.class_ = 0.8f;
    return f;
}

// Two photos are stored so that a test can put rows on photo 11 and check that loading photo 10
// does not pick them up.
class SceneMetaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.asset(10, 1);
        db.asset(11, 1);
    }
    void add_face(const data::Face& f) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test goes
        // on without the face.
        auto r = insert_face(*db.conn(), f);
        ASSERT_TRUE(r.ok()) << r.error().chain();
    }
    // The three required assessments of face n, and optionally the three others.
    void assess(int n, bool required = true, bool head = true, bool optional_rest = true) {
        auto& c = *db.conn();
        // Each assessment links to its face through face_id, so the face must be known by
        // meta_fid(n) for the loader to find it. The insert functions take a span; std::span(&e,
        // 1) passes the single local value as a list of one.
        if (required) {
            data::EyeAssessment e;
            e.id = rid(1, n);
            e.face_id = meta_fid(n);
            e.open_eye = 0.5f + static_cast<float>(n) / 100.0f;
            ASSERT_TRUE(insert_eye_assessments(c, std::span(&e, 1)).ok());
            data::FocusAssessment fo;
            fo.id = rid(2, n);
            fo.face_id = meta_fid(n);
            fo.good = 0.25f;
            fo.score = 42.0f;
            ASSERT_TRUE(insert_focus_assessments(c, std::span(&fo, 1)).ok());
            data::MouthAssessment m;
            m.id = rid(3, n);
            m.face_id = meta_fid(n);
            m.open_smile = 0.75f;
            ASSERT_TRUE(insert_mouth_assessments(c, std::span(&m, 1)).ok());
        }
        if (head) {
            data::HeadDirection h;
            h.id = rid(4, n);
            h.face_id = meta_fid(n);
            // The yaw equals the face number, which makes the head directions of different faces
            // distinguishable.
            h.yaw = static_cast<float>(n);
            ASSERT_TRUE(insert_head_directions(c, std::span(&h, 1)).ok());
        }
        if (optional_rest) {
            data::LookingDownAssessment l;
            l.id = rid(5, n);
            l.face_id = meta_fid(n);
            l.looking_down = true;
            ASSERT_TRUE(insert_looking_down_assessments(c, std::span(&l, 1)).ok());
        }
    }
    void add_body(int n, int asset) {
        db.exec("INSERT INTO bodies (id, asset_id, xmin, xmax, ymin, ymax) VALUES (" + lit(n) +
                ", " + lit(asset) + ", 0.1, 0.9, 0.2, 0.8)");
    }
    TestDb db;
};

// No faces and no bodies is a valid result, not an error, and the record still names the photo it
// was loaded for.
TEST_F(SceneMetaTest, APhotoWithoutFacesOrBodiesGivesAnEmptyRecord) {
    auto meta = load_scene_meta(*db.conn(), uid(10));
    ASSERT_TRUE(meta.ok()) << meta.error().chain();
    EXPECT_TRUE(meta->faces.empty());
    EXPECT_TRUE(meta->bodies.empty());
    EXPECT_EQ(meta->asset_id, uid(10));
}

TEST_F(SceneMetaTest, BackgroundFacesAreLeftOutAndTheirAssessmentsNeverRead) {
    for (int n : {1, 2}) {
        data::Face f = meta_face(n, 10);
        f.background = true;
        add_face(f);  // never assessed: reading their assessments would fail
    }
    // Opened after the faces are inserted, so that only the statements of the load are examined.
    StatementLog log(*db.conn());
    auto meta = load_scene_meta(*db.conn(), uid(10));
    ASSERT_TRUE(meta.ok()) << meta.error().chain();
    EXPECT_TRUE(meta->faces.empty());
    // The assessment tables share the word "assessments" in their names, so one search covers
    // them. head_directions does not contain it and needs its own check.
    for (const auto& sql : log.statements()) {
        EXPECT_THAT(sql, ::testing::Not(HasSubstr("assessments"))) << sql;
        EXPECT_THAT(sql, ::testing::Not(HasSubstr("head_directions"))) << sql;
    }
}

TEST_F(SceneMetaTest, ForegroundFacesComeWithTheirAssessmentsInFaceOrder) {
    add_face(meta_face(1, 10));
    data::Face back = meta_face(2, 10);
    back.background = true;
    add_face(back);
    add_face(meta_face(3, 10));
    add_face(meta_face(4, 10));
    add_face(meta_face(5, 11));  // another photo
    assess(1);
    // Face 3 has the three required assessments but neither optional one, so it must still appear
    // in the record, with those two fields empty.
    assess(3, true, /*head=*/false, /*optional_rest=*/false);
    assess(4);
    assess(5);
    add_body(60, 10);  // no face points at it
    add_body(61, 10);
    add_body(62, 11);

    auto meta = load_scene_meta(*db.conn(), uid(10));
    ASSERT_TRUE(meta.ok()) << meta.error().chain();
    ASSERT_EQ(meta->faces.size(), 3u);
    // The expected order comes from faces() with the background face filtered out. The test
    // therefore requires the two functions to agree and does not fix an order by itself.
    auto order = faces(*db.conn(), uid(10));
    ASSERT_TRUE(order.ok());
    std::vector<Uuid> expected;
    for (const auto& f : *order) {
        if (!f.background) expected.push_back(f.id);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // Comparing each part's face_id with the face's own id catches assessments attached to the
        // wrong face, which a check of the count alone would miss.
        const auto& r = meta->faces[i];
        EXPECT_EQ(r.face.id, expected[i]);
        EXPECT_EQ(r.eye.face_id, r.face.id);
        EXPECT_EQ(r.focus.face_id, r.face.id);
        EXPECT_EQ(r.mouth.face_id, r.face.id);
        EXPECT_FALSE(r.main_subject.has_value());
        EXPECT_FALSE(r.embedding.has_value());
        const bool middle = r.face.id == meta_fid(3);
        EXPECT_EQ(r.head_direction.has_value(), !middle);
        EXPECT_EQ(r.looking_down.has_value(), !middle);
        if (!middle) {
            EXPECT_EQ(r.head_direction->face_id, r.face.id);
        }
    }
    // Both bodies of photo 10 are loaded though no face refers to them, and body 62 of photo 11
    // stays out. One coordinate is compared to show that the box was read too.
    ASSERT_EQ(meta->bodies.size(), 2u);
    EXPECT_TRUE(meta->bodies.contains(uid(60)));
    EXPECT_TRUE(meta->bodies.contains(uid(61)));
    EXPECT_EQ(meta->bodies.at(uid(60)).xmax, 0.9f);
}

// Face 1 is fully assessed and then loses the rows of one table per case, so the error can only
// come from that step. Face 2 has no assessments at all, but as a background face it must not
// trigger the error first.
TEST_F(SceneMetaTest, AMissingRequiredAssessmentNamesItsStepAndThePhoto) {
    struct Case {
        const char* missing_table;
        const char* message;
    };
    const Case cases[] = {
        {"eye_assessments", "Couldn't fetch eye assessments for asset "},
        {"focus_assessments", "Couldn't fetch focus assessments for asset "},
        {"mouth_assessments", "Couldn't fetch mouth assessments for asset "},
    };
    add_face(meta_face(1, 10));
    data::Face back = meta_face(2, 10);
    back.background = true;
    add_face(back);  // unassessed, and harmless
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing_table);
        // Each case starts from empty tables, because the case before left one of them without its
        // row and the others filled.
        db.exec("DELETE FROM eye_assessments");
        db.exec("DELETE FROM focus_assessments");
        db.exec("DELETE FROM mouth_assessments");
        db.exec("DELETE FROM head_directions");
        db.exec("DELETE FROM looking_down_assessments");
        assess(1);
        db.exec(std::string("DELETE FROM ") + c.missing_table);
        auto meta = load_scene_meta(*db.conn(), uid(10));
        ASSERT_FALSE(meta.ok());
        // The outermost message names the step and the photo, while the cause, a record not found,
        // remains further down the chain. Callers can therefore read both.
        EXPECT_EQ(meta.error().message(), std::string(c.message) + uid(10).to_hyphenated());
        EXPECT_THAT(meta.error().chain(), HasSubstr(std::string(kRecordNotFound)));
    }
}

TEST_F(SceneMetaTest, ADatabaseFailureOfTheBodiesStepIsWrapped) {
    add_face(meta_face(1, 10));
    // With the assessments in place the earlier steps succeed, and the dropped table is the first
    // thing that can fail.
    assess(1);
    db.exec("DROP TABLE bodies");
    auto meta = load_scene_meta(*db.conn(), uid(10));
    ASSERT_FALSE(meta.ok());
    EXPECT_EQ(meta.error().message(), "Couldn't fetch bodies for asset " + uid(10).to_hyphenated());
}

// A named person keeps the face on a photo whose faces are detected again.
class NamedPersonCarryTest : public SceneMetaTest {
  protected:
    // The base SetUp runs first to create the project and the photos. Person 70 has a name and a
    // display face; person 71 has no name and stands for an automatically formed person. The
    // display face id is written before that face is inserted.
    void SetUp() override {
        SceneMetaTest::SetUp();
        db.exec("INSERT INTO people (id, name, display_face_id) VALUES (" + lit(70) +
                ", 'Lan', x'" + meta_fid(1).to_simple() + "')");
        db.exec("INSERT INTO people (id, name) VALUES (" + lit(71) + ", NULL)");
    }
    // Uses EXPECT because ASSERT can only be used in functions that return void. A missing face is
    // therefore recorded as a failure and also yields nullopt, the same value as a face without a
    // person.
    std::optional<Uuid> person_of(const Uuid& face_id) {
        auto f = face_by_id(*db.conn(), face_id);
        EXPECT_TRUE(f.ok() && f->has_value());
        return f.ok() && f->has_value() ? (*f)->person_id : std::nullopt;
    }
};

TEST_F(NamedPersonCarryTest, TheBestOverlappingNewFaceTakesTheNamedPerson) {
    data::Face named = meta_face(1, 10, 0.1f, 0.1f, 0.3f);
    named.person_id = uid(70);
    // This face lies far from the named one, so the two boxes never compete for the same new face.
    data::Face automatic = meta_face(2, 10, 0.6f, 0.6f, 0.3f);
    automatic.person_id = uid(71);
    add_face(named);
    add_face(automatic);

    struct Case {
        const char* name;
        std::vector<data::Face> fresh;
        std::optional<int> carried_to;  // index of the new face that gets the person
    };
    auto at = [](int n, float x, float y, float side) { return meta_face(n, 10, x, y, side); };
    std::vector<Case> cases;
    // Shifted slightly: IoU about 0.72.
    cases.push_back({"slight shift", {at(11, 0.6f, 0.6f, 0.3f), at(12, 0.12f, 0.12f, 0.3f)}, 1});
    // Two candidates: the closer one wins.
    cases.push_back({"best of two", {at(13, 0.17f, 0.1f, 0.3f), at(14, 0.11f, 0.1f, 0.3f)}, 1});
    // Half the box off: IoU 1/3, below the bar.
    cases.push_back({"too far", {at(15, 0.25f, 0.1f, 0.3f)}, std::nullopt});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Start each case from the named face again. The automatic person went with its last
        // face in the case before: it is formed again here.
        db.exec("INSERT OR IGNORE INTO people (id, name) VALUES (" + lit(71) + ", NULL)");
        ASSERT_TRUE(replace_for_asset(*db.conn(), uid(10), std::vector{named, automatic}).ok());
        // The case before may have moved the display face to one of its new faces. Pointing it
        // back at face 1 makes the later check depend on this case alone.
        db.exec("UPDATE people SET display_face_id = x'" + meta_fid(1).to_simple() +
                "' WHERE id = " + lit(70));
        auto done = replace_for_asset(*db.conn(), uid(10), c.fresh);
        ASSERT_TRUE(done.ok()) << done.error().chain();
        for (std::size_t i = 0; i < c.fresh.size(); ++i) {
            const bool carried = c.carried_to && *c.carried_to == static_cast<int>(i);
            EXPECT_EQ(person_of(c.fresh[i].id), carried ? std::optional(uid(70)) : std::nullopt)
                << "new face " << i;
        }
        // The automatically formed person is not carried: the next people run assigns anew.
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM faces WHERE person_id = " + lit(71)), 0);
        // When the person is carried, the display face must follow to the new face, or it would
        // keep pointing at one that was replaced.
        const std::string display =
            db.text("SELECT hex(display_face_id) FROM people WHERE id = " + lit(70));
        if (c.carried_to) {
            std::string want = c.fresh[*c.carried_to].id.to_simple();
            // SQLite's hex() returns upper case, so the id text is raised to match before
            // comparing.
            for (auto& ch : want) ch = static_cast<char>(std::toupper(ch));
            EXPECT_EQ(display, want);
        }
    }
}

// The old boxes start at x = 0.1 and 0.13, the new one at 0.14. Against a the IoU is 0.26 / 0.34,
// about 0.76; against b it is 0.29 / 0.31, about 0.94. Both overlap well, so only the comparison
// between them decides for person 72.
TEST_F(NamedPersonCarryTest, EachNewFaceTakesAtMostOnePersonAndAFailedInsertKeepsEverything) {
    db.exec("INSERT INTO people (id, name) VALUES (" + lit(72) + ", 'Minh')");
    data::Face a = meta_face(1, 10, 0.1f, 0.1f, 0.3f);
    a.person_id = uid(70);
    data::Face b = meta_face(2, 10, 0.13f, 0.1f, 0.3f);
    b.person_id = uid(72);
    add_face(a);
    add_face(b);

    // One new face where both old ones were: it goes to the closer one (b), a is left out.
    std::vector<data::Face> one{meta_face(11, 10, 0.14f, 0.1f, 0.3f)};
    ASSERT_TRUE(replace_for_asset(*db.conn(), uid(10), one).ok());
    EXPECT_EQ(person_of(meta_fid(11)), uid(72));

    // A batch that fails to insert rolls everything back, the carried person included.
    std::vector<data::Face> clash{meta_face(21, 10, 0.14f, 0.1f, 0.3f), meta_face(21, 10)};
    auto failed = replace_for_asset(*db.conn(), uid(10), clash);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to serialize faces");
    EXPECT_EQ(person_of(meta_fid(11)), uid(72));
    // Exactly one face remains, the one from the successful replacement: the old row was restored
    // and the first face of the failed batch is gone.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM faces WHERE asset_id = " + lit(10)), 1);
}

}  // namespace
}  // namespace tavo::query::faces
