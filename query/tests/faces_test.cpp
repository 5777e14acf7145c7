/*
 * Runs the face queries against a test database and checks the rows they return, the errors they
 * report and, through StatementLog, how many SQL statements they send. Small builders make faces
 * and assessments whose ids are derived from one number, so a test can say which row it expects.
 * FacesTest seeds projects and photos, and WalkTest adds a larger project on top of that for the
 * read that joins faces with several kinds of assessment rows. Tests insert their faces before the
 * rows that refer to them, and build or clear the log just before the calls they count.
 */
#include "query/faces.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::faces {
namespace {

using face_embeddings::AlignmentClass;
using face_embeddings::FaceEmbeddingData;
using query::testing::lit;
using query::testing::parameter_count;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// Face ids distinct from the project and asset ids used below.
Uuid fid(int n) { return query::testing::tagged_uid(0xfa, n); }

// The range is half open: fids(0, 201) gives 201 ids, 0 to 200, and fids(1, 3) gives those of
// faces 1 and 2.
std::vector<Uuid> fids(int from, int to) { return query::testing::tagged_uids(0xfa, from, to); }

// Every face gets the same box and scores, so two faces differ only in id and photo unless a test
// changes more. The optional fields stay unset, which lets a test compare the whole struct with
// what a read returns.
data::Face face(int n, int asset) {
    data::Face f;
    f.id = fid(n);
    f.asset_id = uid(asset);
    f.xmin = 0.1f;
    f.xmax = 0.4f;
    f.ymin = 0.2f;
    f.ymax = 0.5f;
    f.objness = 0.9f;
    f.class_ = 0.8f;
    return f;
}

// The row id is the face number plus 5000, which keeps it apart from the face ids. open_eye grows
// with n, 0.5 for face 0 and 0.51 for face 100, so comparing whole rows shows when a row was
// matched to the wrong face.
data::EyeAssessment eye(int n) {
    data::EyeAssessment e;
    e.id = fid(n + 5000);
    e.face_id = fid(n);
    e.open_eye = 0.5f + static_cast<float>(n) / 10000.0f;
    e.appears_open_side_face = 0.25f;
    return e;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own TestDb.
// Photos 10 and 11 belong to project 1 and photo 20 to project 2; tests use photo 11 for "same
// project, other photo" and photo 20 for "other project" or "no faces".
class FacesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.project(2);
        db.asset(10, 1);
        db.asset(11, 1);
        db.asset(20, 2);
    }
    // ASSERT_TRUE returns from this helper only. After a failed insert the test is marked as
    // failed but its body carries on, so later expectations may fail as a consequence.
    void add(const data::Face& f) {
        auto r = insert_face(*db.conn(), f);
        ASSERT_TRUE(r.ok()) << r.error().chain();
    }
    // The name is pasted into the SQL as it is, so it may carry a schema prefix, as in
    // embeddings.embedded_faces.
    std::int64_t count(const std::string& table) {
        return db.integer("SELECT COUNT(*) FROM " + table);
    }
    TestDb db;
};

// Compares whole structs, so a column that is bound or read in the wrong place shows up even when
// the test does not name it.
TEST_F(FacesTest, AFaceRoundTripsWithAndWithoutItsOptionalColumns) {
    data::Face bare = face(1, 10);
    add(bare);
    // No optional column is written: background takes its default, the rest are NULL.
    EXPECT_EQ(db.integer("SELECT background FROM faces WHERE id = x'" + fid(1).to_simple() + "'"),
              0);

    // The person and the body that the full face refers to are inserted before the face itself.
    db.exec("INSERT INTO people (id) VALUES (" + lit(50) + ")");
    db.exec("INSERT INTO bodies (id, asset_id, xmin, xmax, ymin, ymax) VALUES (" + lit(60) + ", " +
            lit(10) + ", 0, 1, 0, 1)");
    data::Face full = face(2, 10);
    full.background = true;
    full.tracking_id = 7;
    full.body_id = uid(60);
    full.context = data::FaceContext::CandidGroup;
    full.description = data::Description::AppearsOpenCandidGroup;
    full.eye_icon = data::Icon::SideEyeClosed;
    full.eye_icon_color = data::Color::Red;
    full.assessment_rating = data::FaceAssessmentRating::Preferred;
    full.person_id = uid(50);
    full.area_px = 12345;
    add(full);

    auto rows = faces(*db.conn(), uid(10));
    ASSERT_TRUE(rows.ok()) << rows.error().chain();
    ASSERT_EQ(rows->size(), 2u);
    // The read is not assumed to return the faces in insertion order: each one is picked by its id
    // from the two rows.
    const auto& got_bare = rows->at(0).id == fid(1) ? rows->at(0) : rows->at(1);
    const auto& got_full = rows->at(0).id == fid(2) ? rows->at(0) : rows->at(1);
    EXPECT_EQ(got_bare, bare);
    EXPECT_EQ(got_full, full);

    auto one = face_by_id(*db.conn(), fid(2));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, full);
    // An unknown id is not an error. The call succeeds and holds an empty optional, so callers
    // have to check both the result and the optional inside it.
    auto none = face_by_id(*db.conn(), fid(3));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

// The codes are written with plain SQL because a typed insert takes enumeration values. One bad
// code in one column is enough to fail the whole list read, not just the row's field.
TEST_F(FacesTest, StoredLabelCodesOutsideTheirEnumerationFailTheRead) {
    add(face(1, 10));
    struct Case {
        const char* column;
        int code;
        const char* error;  // empty: reads fine
    };
    // Cases come in pairs per column, a code that reads fine and one that does not: eye_icon
    // accepts 18 and rejects 19. For assessment_rating the rejected code is -1, which covers the
    // lower end. The message wording differs between the enumerations and is compared exactly.
    const Case cases[] = {
        {"eye_icon", 18, ""},
        {"eye_icon", 19, "unsupported Icon variant '19'"},
        {"eye_icon_color", 4, ""},
        {"eye_icon_color", 5, "'5' is an unsupported variant of Color"},
        {"assessment_rating", 4, ""},
        {"assessment_rating", -1, "unsupported FaceAssessmentRating variant '-1'"},
        {"context", 14, ""},
        {"context", 15, "'15' is an unsupported variant of FaceContext"},
        {"description", 61, ""},
        {"description", 62, "unsupported Description variant '62'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} = {}", c.column, c.code));
        // No WHERE is needed, since the table holds a single face.
        db.exec(fmt::format("UPDATE faces SET {} = {}", c.column, c.code));
        auto rows = faces(*db.conn(), uid(10));
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(rows.ok()) << rows.error().chain();
            EXPECT_EQ(rows->size(), 1u);
        } else {
            ASSERT_FALSE(rows.ok());
            EXPECT_EQ(rows.error().message(), c.error);
        }
        // Back to NULL before the next case. If eye_icon kept 19, the following eye_icon_color = 4
        // would fail for the wrong column.
        db.exec(fmt::format("UPDATE faces SET {} = NULL", c.column));
    }
    auto last = faces(*db.conn(), uid(10));
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->at(0).description, std::nullopt);
}

// A list longer than 200 ids is split over several statements and the results are joined into one
// vector. 201 is the smallest size that needs a second run.
TEST_F(FacesTest, ListReadsRunIn200sAndAnEmptyListRunsNothing) {
    db.exec("BEGIN");
    // Even numbers go to photo 10 and odd ones to photo 11, so 101 and 100 faces. The surrounding
    // transaction spares a commit for each insert.
    for (int n = 0; n < 201; ++n) add(face(n, n % 2 == 0 ? 10 : 11));
    db.exec("COMMIT");
    // Created after the inserts, so that the log holds only the reads that follow.
    StatementLog log(*db.conn());
    auto empty = faces_by_ids(*db.conn(), {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(log.statements().empty());

    const auto ids = fids(0, 201);
    auto rows = faces_by_ids(*db.conn(), ids);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 201u);
    ASSERT_EQ(log.statements().size(), 2u);
    // 201 ids become one statement with 200 parameters and one with the single id left over.
    EXPECT_EQ(parameter_count(log.statements()[0]), 200u);
    EXPECT_EQ(parameter_count(log.statements()[1]), 1u);

    // Photo 20 has no faces and simply adds nothing to the 201 of the other two.
    const std::vector<Uuid> assets{uid(10), uid(11), uid(20)};
    auto by_asset = faces_for_assets(*db.conn(), assets);
    ASSERT_TRUE(by_asset.ok());
    EXPECT_EQ(by_asset->size(), 201u);
}

// The loads by face id return one entry per given id, at the same index. Eye, focus and mouth rows
// are required, so a missing one fails the call; a missing head direction only leaves an empty
// optional in its place.
TEST_F(FacesTest, AssessmentLoadsLineUpWithTheGivenFaces) {
    db.exec("BEGIN");
    std::vector<data::EyeAssessment> eyes;
    std::vector<data::FocusAssessment> focus;
    std::vector<data::MouthAssessment> mouths;
    std::vector<data::HeadDirection> heads;
    // 450 faces need runs of 200, 200 and 50. The id offsets of 1000, 2000, 3000 and 5000 are
    // wider than that, so the id ranges of the kinds do not meet. Face 3 gets no focus score and
    // face 1 no head direction, for the checks below.
    for (int n = 0; n < 450; ++n) {
        add(face(n, 10));
        eyes.push_back(eye(n));
        focus.push_back({fid(n + 1000), fid(n), 0, 0, 0, 0, 0, 1,
                         n == 3 ? std::nullopt : std::optional<float>(0.5f), std::nullopt});
        mouths.push_back({fid(n + 2000), fid(n)});
        if (n != 1) heads.push_back({fid(n + 3000), fid(n), 10.0f, -5.0f});
    }
    db.exec("COMMIT");
    ASSERT_TRUE(insert_eye_assessments(*db.conn(), eyes).ok());
    ASSERT_TRUE(insert_focus_assessments(*db.conn(), focus).ok());
    ASSERT_TRUE(insert_mouth_assessments(*db.conn(), mouths).ok());
    ASSERT_TRUE(insert_head_directions(*db.conn(), heads).ok());

    // The ids in reverse order: the results follow the list, not the table.
    std::vector<Uuid> ids = fids(0, 450);
    // Reversing the ids makes list order differ from insertion order. Results handed back in table
    // order would then fail the index-by-index comparison.
    std::reverse(ids.begin(), ids.end());
    StatementLog log(*db.conn());
    auto got_eyes = eye_assessments(*db.conn(), ids);
    ASSERT_TRUE(got_eyes.ok()) << got_eyes.error().chain();
    ASSERT_EQ(log.statements().size(), 3u);
    EXPECT_EQ(parameter_count(log.statements()[0]), 200u);
    EXPECT_EQ(parameter_count(log.statements()[2]), 50u);
    ASSERT_EQ(got_eyes->size(), 450u);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(got_eyes->at(i).face_id, ids[i]);
    // After the reversal the last id is that of face 0, and the whole row has to match, not only
    // its face id.
    EXPECT_EQ(got_eyes->back(), eye(0));

    auto got_focus = focus_assessments(*db.conn(), fids(0, 5));
    ASSERT_TRUE(got_focus.ok());
    EXPECT_EQ(got_focus->at(3).score, std::nullopt);  // left out on insert, stored NULL
    EXPECT_EQ(got_focus->at(2).score, 0.5f);

    auto got_heads = head_directions(*db.conn(), fids(0, 3));
    ASSERT_TRUE(got_heads.ok());
    // Three ids give three entries although face 1 has no row; dropping the gap would shift face 2
    // to index 1.
    ASSERT_EQ(got_heads->size(), 3u);
    EXPECT_TRUE(got_heads->at(0).has_value());
    EXPECT_FALSE(got_heads->at(1).has_value());
    EXPECT_EQ(got_heads->at(2)->pitch, 10.0f);

    // A face named twice finds its row only once.
    const std::vector<Uuid> twice{fid(0), fid(0)};
    // The first mention takes the row and the second is left with nothing. For an optional kind
    // that reads as an empty entry, for a required kind as kRecordNotFound, so callers should pass
    // distinct ids.
    auto heads_twice = head_directions(*db.conn(), twice);
    ASSERT_TRUE(heads_twice.ok());
    EXPECT_TRUE(heads_twice->at(0).has_value());
    EXPECT_FALSE(heads_twice->at(1).has_value());
    auto eyes_twice = eye_assessments(*db.conn(), twice);
    ASSERT_FALSE(eyes_twice.ok());
    EXPECT_EQ(eyes_twice.error().message(), kRecordNotFound);

    // A required assessment missing in the second run fails the whole call.
    add(face(999, 11));
    // 251 ids: the first run of 200 is complete, and the second holds 50 good ids plus face 999,
    // which has no mouth row. The rows already read in the first run are not returned as a partial
    // result.
    std::vector<Uuid> with_missing = fids(0, 250);
    with_missing.push_back(fid(999));
    auto missing = mouth_assessments(*db.conn(), with_missing);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), kRecordNotFound);

    // Two rows of one face: the last row the database returns is taken.
    data::EyeAssessment second = eye(0);
    // 4999 lies below the 5000 of the row face 0 already has, while its rowid is higher. The two
    // orders therefore disagree about which row is last, and the expectation below goes by rowid.
    second.id = fid(4999);
    second.glasses = 0.75f;
    ASSERT_TRUE(insert_eye_assessments(*db.conn(), std::vector{second}).ok());
    auto both = eye_assessments(*db.conn(), std::vector{fid(0)});
    ASSERT_TRUE(both.ok());
    const std::string last_id = db.text("SELECT hex(id) FROM eye_assessments WHERE face_id = x'" +
                                        fid(0).to_simple() + "'" + " ORDER BY rowid DESC LIMIT 1");
    EXPECT_EQ(base::Uuid::parse(last_id)->to_simple(), both->at(0).id.to_simple());

    auto empty = looking_down_assessments(*db.conn(), {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

// Background faces are left out before any assessment is looked up; otherwise the unassessed face
// 3 would fail the read. Eyes, focus and mouth must exist for each remaining face, while the other
// parts are optionals that may stay empty.
TEST_F(FacesTest, ACompletePhotoReadJoinsEachForegroundFaceWithItsSixAssessments) {
    data::Face background = face(3, 10);
    background.background = true;  // never assessed: it must not be asked for
    add(face(1, 10));
    add(background);
    add(face(2, 10));
    add(face(4, 11));
    // Face 4 on photo 11 gets an eye row but neither focus nor mouth, so the later read of that
    // photo fails although one required kind is present.
    ASSERT_TRUE(insert_eye_assessments(*db.conn(), std::vector{eye(1), eye(2), eye(4)}).ok());
    ASSERT_TRUE(insert_focus_assessments(*db.conn(),
                                         std::vector<data::FocusAssessment>{
                                             {fid(1001), fid(1), 0, 0, 0, 0, 0.5f, 0, 0.25f, 3},
                                             {fid(1002), fid(2), 0, 0, 0, 0, 0, 1, {}, {}}})
                    .ok());
    ASSERT_TRUE(insert_mouth_assessments(
                    *db.conn(),
                    std::vector<data::MouthAssessment>{{fid(2001), fid(1)}, {fid(2002), fid(2)}})
                    .ok());
    // Only face 2 gets a head direction, so one result has to show the optional empty and the
    // other has to show it filled.
    ASSERT_TRUE(insert_head_directions(
                    *db.conn(), std::vector<data::HeadDirection>{{fid(3002), fid(2), 1.5f, -2.5f}})
                    .ok());

    StatementLog log(*db.conn());
    auto got = get_complete(*db.conn(), uid(10));
    ASSERT_TRUE(got.ok()) << got.error().chain();
    // One SELECT for the faces and one for each of the six assessment kinds, 1 + 6 = 7. The count
    // does not depend on the number of faces here: two faces do not double it.
    EXPECT_EQ(log.starting_with("SELECT").size(), 7u);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(got->at(0).face, face(1, 10));
    EXPECT_EQ(got->at(0).eyes, eye(1));
    EXPECT_EQ(got->at(0).focus.user_facing_score, 3);
    EXPECT_EQ(got->at(0).mouth.id, fid(2001));
    EXPECT_FALSE(got->at(0).head_direction.has_value());
    EXPECT_FALSE(got->at(0).looking_down.has_value());
    EXPECT_FALSE(got->at(0).subject_significance.has_value());
    EXPECT_FALSE(got->at(0).person_name.has_value());
    EXPECT_EQ(got->at(1).face.id, fid(2));
    ASSERT_TRUE(got->at(1).head_direction.has_value());
    EXPECT_EQ(got->at(1).head_direction->yaw, -2.5f);

    // A foreground face without its required assessments fails the read.
    auto missing = get_complete(*db.conn(), uid(11));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), kRecordNotFound);

    // A photo without faces reads as none, with the faces statement alone.
    log.clear();
    auto none = get_complete(*db.conn(), uid(20));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST_F(FacesTest, ProjectReadsTakeTheForegroundFacesOfTheProjectsPhotosByOneReusedStatement) {
    // Photos 10 and 11 belong to project 1, photo 20 to project 2; face 2 is a background
    // face; face 1 has two eye rows, face 3 none.
    db.exec("BEGIN");
    // The faces of photos 10 and 11 alternate in insertion order, so the checks can tell the order
    // within a photo from the order across photos.
    for (const auto& [n, asset] : {std::pair{0, 11}, {1, 10}, {2, 10}, {3, 11}, {4, 20}}) {
        data::Face f = face(n, asset);
        f.background = n == 2;
        add(f);
    }
    db.exec("COMMIT");
    data::EyeAssessment second = eye(1);
    second.id = fid(4999);
    second.glasses = 0.75f;
    // Of these five rows a project 1 read may return three: one of face 0 and two of face 1. Face
    // 2 is in the background and face 4 belongs to project 2.
    ASSERT_TRUE(
        insert_eye_assessments(*db.conn(), std::vector{eye(0), eye(1), second, eye(2), eye(4)})
            .ok());
    ASSERT_TRUE(
        insert_looking_down_assessments(
            *db.conn(), std::vector<data::LookingDownAssessment>{{fid(3000), fid(3), true},
                                                                 {fid(3001), fid(4), false}})
            .ok());

    StatementLog log(*db.conn());
    // Unlike the assessment reads, this one includes background faces, hence four faces with face
    // 2 among them. From here on the local variable hides the function faces().
    auto faces = faces_of_project(*db.conn(), uid(1));
    ASSERT_TRUE(faces.ok()) << faces.error().chain();
    std::vector<Uuid> ids;
    for (const auto& f : *faces) ids.push_back(f.id);
    // Each photo's faces as a read of the photo gives them; the background face is a face.
    std::vector<Uuid> of_10, of_11;
    const auto read_10 = faces_for_assets(*db.conn(), std::vector{uid(10)});
    const auto read_11 = faces_for_assets(*db.conn(), std::vector{uid(11)});
    ASSERT_TRUE(read_10.ok() && read_11.ok());
    for (const auto& f : *read_10) of_10.push_back(f.id);
    for (const auto& f : *read_11) of_11.push_back(f.id);
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre(fid(0), fid(1), fid(2), fid(3)));
    std::vector<Uuid> of_10_here, of_11_here;
    // Splits the project's faces by photo while keeping their order. Only the order within a photo
    // is compared; how the photos follow one another is left open.
    for (const auto& f : *faces) (f.asset_id == uid(10) ? of_10_here : of_11_here).push_back(f.id);
    EXPECT_EQ(of_10_here, of_10);
    EXPECT_EQ(of_11_here, of_11);

    // The second round runs the same statement again and must give the same rows, as a reused
    // prepared statement has to start afresh each time.
    for (int round = 0; round < 2; ++round) {
        auto rows = eye_assessment_rows_of_project(*db.conn(), uid(1));
        ASSERT_TRUE(rows.ok()) << rows.error().chain();
        std::vector<std::pair<Uuid, Uuid>> got;
        for (const auto& r : *rows) got.emplace_back(r.face_id, r.id);
        // Face 1's rows in the order of a read by face id, face 2 (background) and face 4
        // (another project) left out.
        std::vector<std::pair<Uuid, Uuid>> face_1;
        // The "rows" reads return every row of a face, where eye_assessments picks one per face.
        // Both rows of face 1 are therefore expected, in the same relative order as in the project
        // read.
        const auto of_face_1 = eye_assessment_rows(*db.conn(), std::vector{fid(1)});
        ASSERT_TRUE(of_face_1.ok());
        for (const auto& r : *of_face_1) face_1.emplace_back(r.face_id, r.id);
        ASSERT_EQ(face_1.size(), 2u);
        EXPECT_THAT(got, ::testing::UnorderedElementsAre(std::pair{fid(0), eye(0).id}, face_1[0],
                                                         face_1[1]));
        EXPECT_LT(std::find(got.begin(), got.end(), face_1[0]),
                  std::find(got.begin(), got.end(), face_1[1]));
    }
    auto looking = looking_down_assessment_rows_of_project(*db.conn(), uid(1));
    ASSERT_TRUE(looking.ok());
    // Face 3 is on photo 11 and counts; the other row belongs to face 4 in project 2.
    ASSERT_EQ(looking->size(), 1u);
    EXPECT_EQ(looking->front().face_id, fid(3));
    EXPECT_TRUE(looking->front().looking_down);
    auto focus = focus_assessment_rows_of_project(*db.conn(), uid(1));
    auto mouth = mouth_assessment_rows_of_project(*db.conn(), uid(1));
    auto main_subject = main_subject_assessment_rows_of_project(*db.conn(), uid(1));
    ASSERT_TRUE(focus.ok() && mouth.ok() && main_subject.ok());
    // A kind without any rows reads as an empty list, not as an error, even though the project has
    // foreground faces.
    EXPECT_TRUE(focus->empty() && mouth->empty() && main_subject->empty());
    // A project of photos without faces, and one that does not exist, read nothing.
    db.project(3);
    db.asset(30, 3);
    // Project 3 exists with one photo and no faces, project 4 was never created. The reads do not
    // distinguish the two.
    for (const int project : {3, 4}) {
        auto none = eye_assessment_rows_of_project(*db.conn(), uid(project));
        ASSERT_TRUE(none.ok());
        EXPECT_TRUE(none->empty());
        auto no_faces = faces_of_project(*db.conn(), uid(project));
        ASSERT_TRUE(no_faces.ok());
        EXPECT_TRUE(no_faces->empty());
    }
    // The text never changes with the project or its size: one prepared statement each.
    std::set<std::string> texts;
    // The set folds repeated runs into one text, and the JOIN filter picks out the project reads.
    // The six are the faces and the five assessment kinds; a project id written into the SQL would
    // add a text per project.
    for (const auto& statement : log.statements())
        if (statement.find("JOIN") != std::string::npos) texts.insert(statement);
    EXPECT_EQ(texts.size(), 6u);
}

// Project 3: twenty photos with none to three faces each (every fifth a background face,
// with rows of its own), inserted out of id order; faces with no, one, two or three rows of
// a kind, so that a face's rows of several kinds meet in every combination; a face of
// another project with rows of every kind.
class WalkTest : public FacesTest {
  protected:
    void SetUp() override {
        // The base fixture has to run first, because it creates project 2, to which photo 60 below
        // is added.
        FacesTest::SetUp();
        db.project(3);
        db.exec("BEGIN");
        int serial = 0;
        for (int n = 30; n < 50; ++n) {
            db.asset(n, 3);
            // n % 4 gives photo 30 two faces, 31 three, 32 none and 33 one. Twenty photos make
            // five such cycles of six, so serials 1 to 30 land in project 3 and serial 31 on photo
            // 60.
            for (int k = 0; k < n % 4; ++k) seed_face(++serial, n);
        }
        db.asset(60, 2);
        seed_face(++serial, 60, true);
        db.exec("COMMIT");
    }

    void seed_face(int serial, int asset, bool every_kind = false) {
        // Ids fall as the rowids rise, so that neither order stands for the other.
        data::Face f = face(200 - serial, asset);
        // Serials 5, 10, 15, 20, 25 and 30 are background faces. They still get rows below, which
        // the project reads must leave out.
        f.background = serial % 5 == 0;
        f.tracking_id = serial;
        add(f);
        // The counts follow different remainders of the serial so that they vary independently.
        // Serial 2 gets two eye, two focus and one mouth row; serial 3 gets no eye or focus row,
        // three mouth rows and one looking-down row; serial 11 gets two eye, no focus and three
        // mouth rows.
        const int eyes = every_kind ? 1 : serial % 3;
        const int focus = every_kind ? 1 : serial % 2 == 0 ? 2 : serial % 3 == 1 ? 1 : 0;
        const int mouths = every_kind ? 1 : serial % 4 == 3 ? 3 : 1;
        const int looking_down = every_kind ? 1 : serial % 3 == 0 ? 1 : 0;
        for (int row = 0; row < eyes; ++row) {
            data::EyeAssessment e = eye(200 - serial);
            // Each serial owns a block of four ids, enough for the at most three rows of a kind,
            // so blocks never overlap. Serial 2 uses 3992 and 3991: ids fall while rowids rise, as
            // with the faces.
            e.id = fid(4000 - serial * 4 - row);
            // The value depends on the row number, which tells the rows of one face apart.
            // Quarters are exact in a float, so comparing for equality after a round trip is
            // sound; the eighths and sixteenths below work the same way.
            e.open_eye = static_cast<float>(row) / 4.0f;
            ASSERT_TRUE(insert_eye_assessments(*db.conn(), std::vector{e}).ok());
        }
        for (int row = 0; row < focus; ++row) {
            data::FocusAssessment a;
            a.id = fid(8000 - serial * 4 - row);
            a.face_id = f.id;
            a.good = static_cast<float>(row) / 8.0f;
            // Only a second row is given a score, so faces with two focus rows mix a set and an
            // unset optional.
            if (row == 1) a.score = 0.5f;
            ASSERT_TRUE(insert_focus_assessments(*db.conn(), std::vector{a}).ok());
        }
        for (int row = 0; row < mouths; ++row) {
            data::MouthAssessment a;
            a.id = fid(12000 - serial * 4 - row);
            a.face_id = f.id;
            a.kissing = static_cast<float>(row) / 16.0f;
            ASSERT_TRUE(insert_mouth_assessments(*db.conn(), std::vector{a}).ok());
        }
        for (int row = 0; row < looking_down; ++row) {
            const data::LookingDownAssessment a{fid(16000 - serial), f.id, serial % 2 == 0};
            ASSERT_TRUE(insert_looking_down_assessments(*db.conn(), std::vector{a}).ok());
        }
        // At most one row per face here. not_important is serial / 64, for example 0.078125 for
        // serial 5, which is exact in binary and differs for every face.
        if (every_kind || serial % 4 == 1) {
            db.exec(
                fmt::format("INSERT INTO main_subject_assessments (face_id, main, secondary, "
                            "not_important, prob_main) VALUES (x'{}', 0.5, 0.25, {}, 0.125)",
                            f.id.to_simple(), static_cast<double>(serial) / 64.0));
        }
    }

    // What the statement of one kind reads for the project, its rows grouped face by face
    // in the order of `faces`, each face's rows kept in the statement's order.
    template <typename T>
    static std::vector<T> by_face(const Result<std::vector<T>>& read,
                                  const std::vector<data::Face>& faces) {
        // An ASSERT macro cannot be used in a function that returns a value, so a failed read is
        // recorded with EXPECT and an empty vector is returned.
        EXPECT_TRUE(read.ok()) << read.error().chain();
        std::vector<T> out;
        if (!read.ok()) return out;
        // The outer loop sets the order of the faces, the inner one keeps the statement's order
        // within each face. This is the grouping that a walk is expected to deliver by itself.
        for (const auto& f : faces) {
            for (const auto& r : *read) {
                if (r.face_id == f.id) out.push_back(r);
            }
        }
        return out;
    }
};

// A walk fetches the faces and the requested kinds with one statement. Joining several kinds can
// multiply rows, as two eye rows beside two focus rows make four pairs, so the result is checked
// against separate reads in which no such product arises.
TEST_F(WalkTest, AWalkReadsWhatTheFacesAndEachKindsStatementReadGroupedByFace) {
    const auto faces = faces_of_project(*db.conn(), uid(3));
    ASSERT_TRUE(faces.ok()) << faces.error().chain();
    const auto eyes = by_face(eye_assessment_rows_of_project(*db.conn(), uid(3)), *faces);
    const auto focus = by_face(focus_assessment_rows_of_project(*db.conn(), uid(3)), *faces);
    const auto mouths = by_face(mouth_assessment_rows_of_project(*db.conn(), uid(3)), *faces);
    const auto looking_down =
        by_face(looking_down_assessment_rows_of_project(*db.conn(), uid(3)), *faces);
    const auto main_subjects =
        by_face(main_subject_assessment_rows_of_project(*db.conn(), uid(3)), *faces);
    // The fixture holds what the walk has to get right: faces with several rows of one kind
    // beside several of another, and background faces with rows.
    ASSERT_EQ(faces->size(), 30u);
    // All thirty faces have 30 eye rows, ten each with none, one and two. The six background faces
    // account for 2 + 1 + 0 + 2 + 1 + 0 = 6 of them, which leaves 24.
    ASSERT_EQ(eyes.size(), 24u);
    ASSERT_GT(mouths.size(), faces->size());
    // The extra 1 stands for the eye row of the face on photo 60. Whatever the table holds beyond
    // that belongs to background faces, so this proves that there are such rows to leave out.
    ASSERT_GT(count("eye_assessments"), static_cast<std::int64_t>(eyes.size()) + 1);

    StatementLog log(*db.conn());
    std::set<std::string> texts;
    for (int round = 0; round < 2; ++round) {
        // Five bits cover all 32 sets of kinds, each bit filling one field of WalkKinds in order.
        // Mask 0 asks for faces alone, mask 16 for the last kind only.
        for (unsigned mask = 0; mask < 32; ++mask) {
            const WalkKinds kinds{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0,
                                  (mask & 8) != 0, (mask & 16) != 0};
            // Cleared before each walk, so that exactly one statement can be demanded of it.
            log.clear();
            auto walked = walk_project_faces(*db.conn(), uid(3), kinds);
            ASSERT_TRUE(walked.ok()) << mask << ": " << walked.error().chain();
            ASSERT_EQ(log.statements().size(), 1u) << mask;
            texts.insert(log.statements().front());
            // The faces must be the same, in the same order, for every mask: a join may neither
            // repeat a face with several rows nor lose one with none.
            EXPECT_EQ(walked->faces, *faces) << mask;
            using Eyes = std::vector<data::EyeAssessment>;
            using Focus = std::vector<data::FocusAssessment>;
            using Mouths = std::vector<data::MouthAssessment>;
            using LookingDown = std::vector<data::LookingDownAssessment>;
            using MainSubjects = std::vector<data::MainSubjectAssessment>;
            // A kind that was not asked for comes back empty even though the project has rows of
            // it.
            EXPECT_EQ(walked->eyes, kinds.eyes ? eyes : Eyes{}) << mask;
            EXPECT_EQ(walked->focus, kinds.focus ? focus : Focus{}) << mask;
            EXPECT_EQ(walked->mouths, kinds.mouths ? mouths : Mouths{}) << mask;
            EXPECT_EQ(walked->looking_down, kinds.looking_down ? looking_down : LookingDown{})
                << mask;
            EXPECT_EQ(walked->main_subjects, kinds.main_subjects ? main_subjects : MainSubjects{})
                << mask;
        }
    }
    // One text for each set of kinds, whatever the project: prepared once per connection.
    EXPECT_EQ(texts.size(), 32u);
    // The project id is the only parameter. The choice of kinds is part of the text itself, which
    // is why there are 32 texts after 64 walks.
    for (const auto& text : texts) EXPECT_EQ(parameter_count(text), 1u);

    // A project of photos without faces, and one that does not exist, walk to nothing.
    db.project(4);
    db.asset(70, 4);
    const WalkKinds every{true, true, true, true, true};
    for (const int project : {4, 5}) {
        auto none = walk_project_faces(*db.conn(), uid(project), every);
        ASSERT_TRUE(none.ok()) << none.error().chain();
        EXPECT_TRUE(none->faces.empty() && none->eyes.empty() && none->main_subjects.empty());
    }
}

TEST_F(WalkTest, ARowThatCannotBeReadFailsTheWalkOnlyWhenItsKindIsAsked) {
    // With the table renamed, any statement that names it fails. The walk without main subjects
    // succeeding shows that its SQL does not mention the table at all.
    db.exec("ALTER TABLE main_subject_assessments RENAME TO main_subject_assessments_gone");
    const WalkKinds without{true, true, true, true, false};
    const WalkKinds with{false, false, false, false, true};
    EXPECT_TRUE(walk_project_faces(*db.conn(), uid(3), without).ok());
    EXPECT_FALSE(walk_project_faces(*db.conn(), uid(3), with).ok());
    // Renamed back first, so that the failures below can only come from the stored label.
    db.exec("ALTER TABLE main_subject_assessments_gone RENAME TO main_subject_assessments");
    // A stored label outside its enumeration fails the face's row, whatever is asked.
    db.exec(fmt::format("UPDATE faces SET context = 99 WHERE id = x'{}'", fid(199).to_simple()));
    // Face 199 is serial 1, a foreground face on photo 30. Its own columns are read for each set
    // of kinds, even the empty one, so the bad context fails all three walks.
    for (const auto& kinds : {without, with, WalkKinds{}}) {
        auto walked = walk_project_faces(*db.conn(), uid(3), kinds);
        ASSERT_FALSE(walked.ok());
        EXPECT_EQ(walked.error().message(), "'99' is an unsupported variant of FaceContext");
    }
}

TEST_F(FacesTest, ReplacingTheFacesOfAPhotoIsAllOrNothing) {
    add(face(1, 10));
    add(face(2, 11));
    ASSERT_TRUE(insert_eye_assessments(*db.conn(), std::vector{eye(1)}).ok());

    // Two new faces with one id: the batch fails and the photo keeps its old face.
    const std::vector<data::Face> clash{face(3, 10), face(3, 10)};
    // The old face has to go and the new ones come in as one step. After the failure the counts
    // show the old face and its eye row still there, so a removal does not outlive a failed
    // insert.
    auto failed = replace_for_asset(*db.conn(), uid(10), clash);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to serialize faces");
    EXPECT_EQ(count("faces"), 2);
    EXPECT_EQ(count("eye_assessments"), 1);

    const std::vector<data::Face> fresh{face(4, 10), face(5, 10)};
    ASSERT_TRUE(replace_for_asset(*db.conn(), uid(10), fresh).ok());
    auto rows = faces(*db.conn(), uid(10));
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_EQ(count("eye_assessments"), 0);  // went with the old face

    // An empty list is a valid replacement: it removes the photo's faces and adds none.
    ASSERT_TRUE(replace_for_asset(*db.conn(), uid(10), {}).ok());
    EXPECT_EQ(count("faces"), 1);  // only the other photo's face is left
}

// Assessing a photo again gives its faces new ids: an automatic person whose last face was
// on it goes with the old faces; a person with faces elsewhere, and one the user named,
// stay.
TEST_F(FacesTest, ReplacingFacesRemovesTheAutomaticPersonsLeftWithoutAFace) {
    // Persons 50, 51 and 53 have no name, which marks them as automatic here; 52 is the named one.
    db.exec("INSERT INTO people (id, name) VALUES (" + lit(50) + ", NULL), (" + lit(51) +
            ", NULL), (" + lit(52) + ", 'Ana'), (" + lit(53) + ", NULL)");
    const auto of = [](int n, int asset, int person) {
        auto f = face(n, asset);
        f.person_id = uid(person);
        return f;
    };
    add(of(1, 10, 50));  // only on photo 10
    add(of(2, 10, 51));  // also on photo 11
    add(of(3, 11, 51));
    add(of(4, 10, 52));  // named, far from every new face
    add(of(5, 11, 53));  // another photo's person
    auto moved = face(6, 10);
    // The new box starts at x = 0.6, to the right of 0.4 where the old boxes end, so it overlaps
    // none of the faces it replaces. It also carries no person of its own.
    moved.xmin = 0.6f;
    moved.xmax = 0.9f;
    ASSERT_TRUE(replace_for_asset(*db.conn(), uid(10), std::vector{moved}).ok());
    // Person 50 is the only one missing: unnamed, and its single face was on photo 10. Person 51
    // keeps face 3 on photo 11, 52 stays through its name without any face, and 53 was not on the
    // replaced photo. lower() matches the hex form that to_simple gives.
    EXPECT_EQ(
        db.text("SELECT group_concat(lower(hex(id)), ' ') FROM (SELECT id FROM people "
                "ORDER BY id)"),
        fmt::format("{} {} {}", uid(51).to_simple(), uid(52).to_simple(), uid(53).to_simple()));
}

TEST_F(FacesTest, FacesArePointedAtAPersonInRunsOf200) {
    db.exec("INSERT INTO people (id) VALUES (" + lit(50) + ")");
    db.exec("BEGIN");
    for (int n = 0; n < 201; ++n) add(face(n, 10));
    db.exec("COMMIT");
    StatementLog log(*db.conn());
    auto none = set_faces_person(*db.conn(), uid(50), {});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
    EXPECT_TRUE(log.statements().empty());
    auto changed = set_faces_person(*db.conn(), uid(50), fids(0, 201));
    ASSERT_TRUE(changed.ok());
    // The returned number is the sum over both runs, 200 + 1, not the count of the last statement.
    EXPECT_EQ(*changed, 201);
    EXPECT_EQ(log.statements().size(), 2u);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM faces WHERE person_id = " + lit(50)), 201);
}

// Builds a full set for one face, with ids kept apart by offsets of 1000. Only even numbers get a
// head direction, so a batch can mix sets with and without it. The embedding and the main-subject
// row have no id of their own and are keyed by the face id.
FaceAssessmentSet assessed(int n) {
    FaceAssessmentSet s;
    s.eye = eye(n);
    s.focus.id = fid(n + 1000);
    s.focus.face_id = fid(n);
    s.mouth = {fid(n + 2000), fid(n)};
    if (n % 2 == 0) s.head_direction = data::HeadDirection{fid(n + 3000), fid(n), 1, 2};
    s.looking_down = data::LookingDownAssessment{fid(n + 4000), fid(n), true};
    s.embedding = std::pair{
        fid(n), FaceEmbeddingData{std::vector<float>(512, 0.5f), AlignmentClass::LeftProfile}};
    s.main_subject = data::MainSubjectAssessment{fid(n), 0.7f, 0.2f, 0.1f, 0.6f, 0.3f, 0.1f};
    return s;
}

// The batch is written kind by kind, not face by face, and is not atomic as a whole: groups
// finished before the failing one stay in the database. A caller cannot take an error to mean that
// nothing was stored.
TEST_F(FacesTest, AssessmentBatchesWriteEachGroupAndStopAtTheFirstFailingOne) {
    add(face(1, 10));
    add(face(2, 10));
    ASSERT_TRUE(batch_insert_assessments(*db.conn(), {}).ok());
    EXPECT_EQ(count("eye_assessments"), 0);

    std::vector<FaceAssessmentSet> sets{assessed(1), assessed(2)};
    // The second set repeats the first one's main-subject face: the last group fails.
    sets[1].main_subject->face_id = fid(1);
    auto failed = batch_insert_assessments(*db.conn(), sets);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to serialize main subject assessments");
    EXPECT_EQ(count("eye_assessments"), 2);
    EXPECT_EQ(count("focus_assessments"), 2);
    EXPECT_EQ(count("mouth_assessments"), 2);
    // One row for two sets, because of faces 1 and 2 only the even one has a head direction.
    EXPECT_EQ(count("head_directions"), 1);
    EXPECT_EQ(count("looking_down_assessments"), 2);
    EXPECT_EQ(count("embeddings.embedded_faces"), 2);
    // The first set's row was valid, yet it is gone too: within a group it is all or nothing.
    EXPECT_EQ(count("main_subject_assessments"), 0);

    // An eye row for a face that does not exist fails the first group; nothing is written.
    db.exec("DELETE FROM eye_assessments");
    std::vector<FaceAssessmentSet> orphan{assessed(3)};
    auto first = batch_insert_assessments(*db.conn(), orphan);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), "Failed to serialize eye assessments");
    EXPECT_EQ(count("eye_assessments"), 0);

    // Confirms through the query that the failed group left nothing behind for face 1; as an
    // optional kind it reads as an empty entry instead of an error.
    auto rows = main_subject_assessments(*db.conn(), fids(1, 3));
    ASSERT_TRUE(rows.ok());
    EXPECT_FALSE(rows->at(0).has_value());
}

// Removing a photo's faces clears six assessment tables but leaves the row in
// embeddings.embedded_faces, which then names a face id that is no longer in faces. Code that
// wants the embedding gone has to delete it separately.
TEST_F(FacesTest, DeletingFacesRemovesTheirAssessmentsButNotTheirEmbeddings) {
    add(face(1, 10));
    ASSERT_TRUE(batch_insert_assessments(*db.conn(), std::vector{assessed(1)}).ok());
    EXPECT_EQ(count("main_subject_assessments"), 1);
    ASSERT_TRUE(delete_faces_for_asset(*db.conn(), uid(10)).ok());
    for (const char* table :
         {"eye_assessments", "focus_assessments", "mouth_assessments", "head_directions",
          "looking_down_assessments", "main_subject_assessments"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(count("embeddings.embedded_faces"), 1);
}

TEST_F(FacesTest, DeletingABodyDeletesTheFacesThatPointAtIt) {
    const std::vector<bodies::Body> body{{uid(60), uid(10), 0, 1, 0, 1}};
    // The body goes in before the face that points at it.
    ASSERT_TRUE(bodies::insert_bodies(*db.conn(), body).ok());
    data::Face f = face(1, 10);
    f.body_id = uid(60);
    add(f);
    add(face(2, 10));
    // Before :: the compiler looks only for namespaces and types, so bodies::insert_bodies and the
    // function bodies() can be used side by side.
    auto got = bodies(*db.conn(), uid(10));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, body);
    ASSERT_TRUE(bodies::delete_bodies_for_asset(*db.conn(), uid(10)).ok());
    // Face 1 goes with its body; face 2 on the same photo has no body and stays.
    EXPECT_EQ(count("faces"), 1);
}

}  // namespace
}  // namespace tavo::query::faces
