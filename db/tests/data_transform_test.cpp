// Rows written by older versions of the schema, carried through the remaining
// migrations: migrate to k, seed, migrate the rest, look at the result.

#include <gtest/gtest.h>

#include "db/migrations.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::db {
namespace {

using testing::exec;
using testing::id;
using testing::integer;
using testing::text;

// One row of a table-driven test. The seed must fit the schema exactly as it stands after `after`
// migrations, since column lists change between versions; the query runs against the final schema.
struct Seeded {
    const char* label;
    std::size_t after;  // number of migrations applied before seeding
    std::string seed;
    std::string query;  // returns one text value
    std::string expected;
};

// Uses a new in-memory database for each case, so fixed ids can be reused between cases. Such a
// database lives only as long as its connection, so migrating, seeding and querying all go through
// the same one.
void run_case(const Seeded& c) {
    SCOPED_TRACE(c.label);
    auto conn = open_migration_connection(":memory:");
    ASSERT_TRUE(conn.ok());
    testing::migrate_to(*conn, c.after);
    exec(*conn, c.seed);
    auto rest = run_migrations(*conn);
    ASSERT_TRUE(rest.ok()) << rest.error().chain();
    // 96 is the full number of migrations, so a case seeded after 37 must see 59 more run. This
    // shows that the run resumed where migrate_to stopped; a new migration changes the number
    // here.
    EXPECT_EQ(rest->size(), 96 - c.after);
    EXPECT_EQ(text(*conn, c.query), c.expected);
}

// Seeds of a project (P) and an asset (A) linked to it, for the schema after k migrations.
std::string project_after_5(int status) {
    // The project always gets id 1, so a seed can hold this statement only once. The other seed
    // helpers refer to that id.
    return "INSERT INTO projects (id, status, created_at, name, path) VALUES (" + id(1) + ", " +
           std::to_string(status) + ", '2021-01-01 00:00:00', 'p', '/p');";
}
std::string linked_asset_after_30(int status) {
    // Asset 2 is linked to project 1, so the seed from project_after_5 has to come first.
    return "INSERT INTO assets (id, status, path) VALUES (" + id(2) + ", " +
           std::to_string(status) + ", '/p/IMG_1');" +
           "INSERT INTO projects_assets (project_id, asset_id) VALUES (" + id(1) + ", " + id(2) +
           ");";
}

// The same number can mean different things at different versions, so every expectation is tied to
// its stage. An asset with status 2 seeded after 43 migrations ends as 7, but seeded after 53 it
// ends as 6; status 1 ends as 0 from the first stage and stays 1 from the second.
TEST(StatusRecoding, ProjectAndAssetStatusesFollowEveryStep) {
    // `in` is the status written at the stage, `out` the one expected once all remaining
    // migrations have run, not just the next one.
    struct Change {
        int in;
        int out;
    };
    struct Stage {
        std::size_t after;  // migrations applied before seeding
        std::vector<Change> projects;
        std::vector<Change> assets;
    };
    const Stage stages[] = {
        // Before the status columns: 4 gives projects 2 (then 26: 5, 31: 4, 37: 0);
        // 8 gives assets 2 (then 44: 3, 54: 7).
        {3, {}, {{-1, 7}}},
        {30, {{5, 0}}, {}},
        {36, {{1, 0}}, {{5, 0}}},
        {38, {{4, 15}}, {}},
        {43, {{2, 1}, {3, 15}, {1, 0}}, {{1, 0}, {2, 7}}},
        // No listed project, so the forced rescan changes nothing.
        {44, {{15, 15}}, {}},
        {51, {}, {{7, 7}}},
        {53, {}, {{2, 6}, {3, 7}, {1, 1}, {8, 8}}},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.after);
        auto conn = open_migration_connection(":memory:");
        ASSERT_TRUE(conn.ok());
        testing::migrate_to(*conn, stage.after);
        // Assets have no status column before migration 8. The stage at 3 therefore never writes
        // its `in` of -1, which serves only in the failure message; its expected 7 comes from the
        // value the migrations themselves assign.
        const bool has_status = stage.after >= 8;
        // Project 1 holds the assets; projects 2.. carry the project cases.
        std::string seed =
            stage.after < 4
                ? "INSERT INTO projects (id, name, path) VALUES (" + id(1) + ", 'host', '/h');"
                : "INSERT INTO projects (id, status, created_at, name, path) VALUES (" + id(1) +
                      ", 0, '2021-01-01 00:00:00', 'host', '/h');";
        // These rows need the status and created_at columns, so a stage below 4 must leave its
        // project list empty, as the one at 3 does. Ids start at 2: the three projects of stage 43
        // become 2, 3 and 4.
        for (std::size_t i = 0; i < stage.projects.size(); ++i)
            seed += "INSERT INTO projects (id, status, created_at, name, path) VALUES (" +
                    id(static_cast<int>(2 + i)) + ", " + std::to_string(stage.projects[i].in) +
                    ", '2021-01-01 00:00:00', 'p', '/p');";
        for (std::size_t i = 0; i < stage.assets.size(); ++i) {
            const std::string asset = id(static_cast<int>(50 + i));
            const std::string path = "'/h/IMG_" + std::to_string(i) + ".CR2'";
            seed += has_status ? "INSERT INTO assets (id, status, path) VALUES (" + asset + ", " +
                                     std::to_string(stage.assets[i].in) + ", " + path + ");"
                               : "INSERT INTO assets (id, path, deleted) VALUES (" + asset + ", " +
                                     path + ", 0);";
            // Every asset is linked to the host project, because a later migration removes assets
            // that belong to no project and the status check would then find no row.
            seed += "INSERT INTO projects_assets (project_id, asset_id) VALUES (" + id(1) + ", " +
                    asset + ");";
        }
        exec(*conn, seed);
        auto rest = run_migrations(*conn);
        ASSERT_TRUE(rest.ok()) << rest.error().chain();
        for (std::size_t i = 0; i < stage.projects.size(); ++i)
            EXPECT_EQ(integer(*conn, "SELECT status FROM projects WHERE id = " +
                                         id(static_cast<int>(2 + i))),
                      stage.projects[i].out)
                << "project " << stage.projects[i].in;
        // The host was inserted without a status in this stage, so this checks the whole chain
        // from the value given by migration 4: 2, then 5, 4 and finally 0.
        if (stage.after < 4) {
            EXPECT_EQ(integer(*conn, "SELECT status FROM projects WHERE id = " + id(1)), 0);
        }
        for (std::size_t i = 0; i < stage.assets.size(); ++i)
            EXPECT_EQ(integer(*conn, "SELECT status FROM assets WHERE id = " +
                                         id(static_cast<int>(50 + i))),
                      stage.assets[i].out)
                << "asset " << stage.assets[i].in;
    }
}

// Seeds rotation codes at three versions and reads them after the last migration. From 12, old
// codes become EXIF orientations (0 to 1, 5 to 6), and RAW and JPEG rows with the same code end
// alike, because the two later swaps on RAW files undo each other.
TEST(RotationRecoding, ExifCodesAndTheCancellingRawSwaps) {
    struct Rot {
        int in;
        const char* filename;
        int out;
    };
    struct Stage {
        std::size_t after;
        std::vector<Rot> rows;
    };
    // What a RAW row ends with depends on how many swaps are still ahead. Seeded after 15 it meets
    // both and 6 stays 6; seeded after 16 it meets one and 6 becomes 8, while a JPEG row with 6 is
    // left alone.
    const Stage stages[] = {
        {12,
         {{0, "IMG.CR2", 1},
          {5, "IMG.CR2", 6},
          {5, "IMG.JPG", 6},
          {6, "IMG.CR2", 8},
          {6, "IMG.JPG", 8},
          {8, "IMG.CR2", 6},
          {8, "img.jpeg", 6},
          {3, "IMG.CR2", 3}}},
        // Seeded between the two RAW swaps, or after the first: they cancel out.
        {15, {{6, "IMG.NEF", 6}, {8, "IMG.NEF", 8}}},
        {16, {{6, "IMG.NEF", 8}, {6, "IMG.JPEG", 6}}},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.after);
        auto conn = open_migration_connection(":memory:");
        ASSERT_TRUE(conn.ok());
        testing::migrate_to(*conn, stage.after);
        exec(*conn, "INSERT INTO projects (id, status, created_at, name, path) VALUES (" + id(1) +
                        ", 0, '2021-01-01 00:00:00', 'p', '/p');");
        for (std::size_t i = 0; i < stage.rows.size(); ++i) {
            const auto& r = stage.rows[i];
            const std::string asset = id(static_cast<int>(10 + i));
            // The row number serves as a folder, giving /p/1/IMG.CR2 and /p/2/IMG.JPG. In one
            // folder the two would share a path without extension, and the file split would fold
            // them into a single asset, leaving some of the ids checked below without a row.
            const std::string path = "/p/" + std::to_string(i) + "/" + r.filename;
            exec(*conn,
                 "INSERT INTO assets (id, status, path, deleted, filename, hash, rotation) "
                 "VALUES (" +
                     asset + ", 0, '" + path + "', 0, '" + r.filename + "', x'00', " +
                     std::to_string(r.in) +
                     ");"
                     "INSERT INTO projects_assets (project_id, asset_id) VALUES (" +
                     id(1) + ", " + asset + ");");
        }
        auto rest = run_migrations(*conn);
        ASSERT_TRUE(rest.ok()) << rest.error().chain();
        for (std::size_t i = 0; i < stage.rows.size(); ++i) {
            const auto& r = stage.rows[i];
            EXPECT_EQ(integer(*conn, "SELECT rotation FROM assets WHERE id = " +
                                         id(static_cast<int>(10 + i))),
                      r.out)
                << r.in << " " << r.filename;
        }
    }
}

TEST(ModelVersionSeeds, EachExistingProjectGetsTheFamiliesAddedAfterIt) {
    // Folds all versions of the project into one string such as "7:0,8:0". The inner ORDER BY
    // feeds the rows to group_concat by type, so the text does not depend on storage order.
    const std::string query =
        "SELECT group_concat(type_ || ':' || version, ',') FROM "
        "(SELECT type_, version FROM ml_versions WHERE project_id = " +
        id(1) + " ORDER BY type_)";
    // The seed writes only a project, so every version row found was added by a later migration. A
    // project present after 37 receives all eight types; one that first appears after 42 has
    // missed the step that added 1 to 5 and gets only 6, 7 and 8.
    const Seeded cases[] = {
        {"before 38", 37, project_after_5(0), query, "1:1,2:1,3:1,4:1,5:1,6:1,7:0,8:0"},
        {"before 43", 42, project_after_5(0), query, "6:1,7:0,8:0"},
        {"before 46", 45, project_after_5(0), query, "7:0,8:0"},
        {"before 48", 47, project_after_5(0), query, "8:0"},
    };
    for (const auto& c : cases) run_case(c);
}

// A project, a photo and a face with one assessment row, for the schema after k
// migrations (k >= 22, after the file split).
std::string face_after(std::size_t k, const std::string& assessment) {
    std::string sql = project_after_5(0);
    // The link between project and asset has three forms. Below 30 it is a projects_assets row
    // with a hide column, from 30 to 55 the same row without it, and from 56 a project_id in the
    // asset itself. The cases below use k = 22, 44, 46 and 65, so each branch is taken.
    if (k < 56) {
        sql += "INSERT INTO assets (id, status, path) VALUES (" + id(2) + ", 0, '/p/IMG_1');";
        sql += k < 30 ? "INSERT INTO projects_assets (project_id, asset_id, hide) VALUES (" +
                            id(1) + ", " + id(2) + ", 0);"
                      : "INSERT INTO projects_assets (project_id, asset_id) VALUES (" + id(1) +
                            ", " + id(2) + ");";
    } else {
        sql += "INSERT INTO assets (id, project_id, status, path) VALUES (" + id(2) + ", " + id(1) +
               ", 0, '/p/IMG_1');";
    }
    return sql +
           "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) VALUES (" +
           id(3) + ", " + id(2) + ", 0, 1, 0, 1, 1, 1);" + assessment;
}

// The assessment rows are inserted without a column list, so values go in by position and their
// count must match the table at that version. Within a row all scores differ, which makes a value
// carried into the wrong class visible.
TEST(FaceAssessmentClasses, ScoresKeepTheirMeaningUnderTheNewNames) {
    // In both eye cases the second score, 0.25, does not survive, and the others move to their
    // named classes: 0.375 ends in glasses in the second. The mouth scores 1 to 10 keep their
    // order, with classes that are new set to 0. The focus scores come out reversed, the first
    // (0.125) in good and the last (0.75) in bad. quote() turns a NULL score into the text NULL,
    // so it can be compared.
    const Seeded cases[] = {
        {"eyes from the four-class model", 22,
         face_after(22, "INSERT INTO eye_assessments VALUES (" + id(4) + ", " + id(3) +
                            ", 0.125, 0.25, 0.5, 0.75);"),
         "SELECT printf('%g,%g,%g,%g,%g,%g,%g,%g,%g', closed_eye, glasses, mid_blink, open_eye, "
         "partially_open_eye, not_in_view, barely_open, appears_closed_side_face, "
         "appears_open_side_face) FROM eye_assessments",
         "0.125,0,0,0.5,0.75,0,0,0,0"},
        {"eyes with glasses and mid-blink", 44,
         face_after(44, "INSERT INTO eye_assessments VALUES (" + id(4) + ", " + id(3) +
                            ", 0.125, 0.25, 0.375, 0.5, 0.625, 0.75);"),
         "SELECT printf('%g,%g,%g,%g,%g,%g', closed_eye, glasses, mid_blink, open_eye, "
         "partially_open_eye, not_in_view) FROM eye_assessments",
         "0.125,0.375,0.5,0.625,0.75,0"},
        {"mouth to thirteen classes", 46,
         face_after(46, "INSERT INTO mouth_assessments VALUES (" + id(4) + ", " + id(3) +
                            ", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);"),
         "SELECT printf('%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g', closed_smile, "
         "mouth_angled_down, neutral_closed, open_smile, open_wide_smile, open_smile_with_tongue, "
         "open_wide_smile_with_tongue, neutral_open, open_not_smiling, pursed_lips, tongue_out, "
         "kissing, obscured_by_something, one_kissing, almost_kissing, obscured_kissing, "
         "intention_to_kiss) FROM mouth_assessments",
         "1,2,3,4,5,0,0,6,7,8,9,0,10,0,0,0,0"},
        {"focus to six classes", 65,
         face_after(65, "INSERT INTO focus_assessments VALUES (" + id(4) + ", " + id(3) +
                            ", 0.125, 0.25, 0.5, 0.75);"),
         "SELECT printf('%g,%g,%g,%g,%g,%g,%s,%s', terrible, bad, soft, ok, good, perfect, "
         "quote(score), quote(user_facing_score)) FROM focus_assessments",
         "0,0.75,0.5,0.25,0.125,0,NULL,NULL"},
    };
    for (const auto& c : cases) run_case(c);
}

// For tests that ask several questions of one migrated database. The order is migrate(k), then
// seeding through conn_, then migrate_rest(); conn_ has to be a member because the in-memory
// database disappears with its connection.
class OldLibrary : public ::testing::Test {
  protected:
    void migrate(std::size_t k) {
        auto conn = open_migration_connection(":memory:");
        ASSERT_TRUE(conn.ok());
        conn_ = std::move(*conn);
        testing::migrate_to(conn_, k);
    }
    void migrate_rest() {
        auto rest = run_migrations(conn_);
        ASSERT_TRUE(rest.ok()) << rest.error().chain();
    }
    Connection conn_;
};

TEST_F(OldLibrary, FileSplitMakesOneAssetPerShotAndOneFilePerRow) {
    // Stops just before migration 22, which splits files from assets, so each asset row below
    // still stands for one file on disk.
    migrate(21);
    exec(conn_,
         "INSERT INTO projects (id, status, created_at, name, path) VALUES (" + id(1) +
             ", 0, '2020-01-01 00:00:00', 'wedding', '/shoot.v2');"
             // A RAW and JPEG pair in a folder with a dot, and a second shot.
             "INSERT INTO assets (id, status, path, deleted, filename, hash, rotation) VALUES"
             " (" +
             id(10) +
             ", 3, '/shoot.v2/IMG_1.CR2', 0, 'IMG_1.CR2', x'aa', 6),"
             " (" +
             id(11) +
             ", 3, '/shoot.v2/IMG_1.JPG', 1, 'IMG_1.JPG', x'bb', 6),"
             " (" +
             id(12) +
             ", 3, '/shoot.v2/IMG_2.CR2', 1, 'IMG_2.CR2', NULL, 1);"
             "INSERT INTO projects_assets (project_id, asset_id) VALUES"
             " (" +
             id(1) + ", " + id(10) + "), (" + id(1) + ", " + id(11) +
             "),"
             " (" +
             id(1) + ", " + id(12) +
             ");"
             // Both files of the first shot saw the same face; the second shot has one.
             "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) VALUES"
             " (" +
             id(20) + ", " + id(10) +
             ", 0, 1, 0, 1, 1, 1),"
             " (" +
             id(21) + ", " + id(11) +
             ", 0, 1, 0, 1, 1, 1),"
             " (" +
             id(22) + ", " + id(12) +
             ", 0, 1, 0, 1, 1, 1);"
             "INSERT INTO eye_assessments VALUES (" +
             id(30) + ", " + id(20) +
             ", 0, 0, 1, 0),"
             " (" +
             id(31) + ", " + id(21) +
             ", 0, 0, 1, 0);"
             // An unfinished ingestion with one photo on the card.
             "INSERT INTO ingestions (id, status, copy_duplicates, flatten, source, destination,"
             " project_name) VALUES (" +
             id(40) +
             ", 1, 0, 1, '/card', '/photos/new', 'New');"
             "INSERT INTO assets_to_ingest (id, status, path, deleted, filename) VALUES"
             " (" +
             id(41) +
             ", 0, '/card/DCIM.100/IMG_9.JPG', 0, 'IMG_9.JPG');"
             "INSERT INTO ingestions_assets (ingestion_id, asset_id) VALUES (" +
             id(40) + ", " + id(41) + ");");
    migrate_rest();

    // Only the extension of the file name is cut, so the dot in /shoot.v2 survives. IMG_1 has one
    // deleted and one kept file and stays visible (hide 0); IMG_2 has just a deleted file and is
    // hidden (hide 1).
    EXPECT_EQ(text(conn_,
                   "SELECT group_concat(path || ':' || rotation || ':' || hide, ' ') FROM "
                   "(SELECT * FROM assets ORDER BY path)"),
              "/shoot.v2/IMG_1:6:0 /shoot.v2/IMG_2:1:1");
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM assets WHERE project_id = " + id(1)), 2);
    // id(n) is the byte n repeated 16 times, so id(10) shows as 0A0A... in hex. Each file keeps
    // the id of its old asset row, and the pair shares asset 10, that of the CR2 file. The last
    // number is the file type: 1 for the CR2 files, 2 for the JPG.
    EXPECT_EQ(text(conn_,
                   "SELECT group_concat(hex(f.id) || '>' || hex(a.id) || ':' || f.type, ' ')"
                   " FROM (SELECT * FROM files ORDER BY path) f"
                   " JOIN assets a ON a.id = f.asset_id"),
              "0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A>0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A:1 "
              "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B>0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A:2 "
              "0C0C0C0C0C0C0C0C0C0C0C0C0C0C0C0C>0C0C0C0C0C0C0C0C0C0C0C0C0C0C0C0C:1");
    // The hash stays with its own file: the JPEG keeps BB even though its asset is now the one
    // that came from the RAW file.
    EXPECT_EQ(text(conn_, "SELECT hex(hash) FROM files WHERE id = " + id(11)), "BB");
    // The faces of one file per shot are kept, with their assessments.
    EXPECT_EQ(text(conn_,
                   "SELECT group_concat(hex(substr(id, 1, 1)), ',') FROM "
                   "(SELECT id FROM faces ORDER BY id)"),
              "14,16");
    // The first byte is enough to name an id here: hex 14 is face 20 and 16 is face 22. Face 21,
    // seen in the JPEG of the same shot, is dropped together with its assessment 31, and face 22
    // never had one.
    EXPECT_EQ(text(conn_,
                   "SELECT group_concat(hex(substr(face_id, 1, 1)), ',') FROM "
                   "eye_assessments"),
              "14");

    // The ingest photo became a shot with one file; the ingestion got a project.
    EXPECT_EQ(text(conn_, "SELECT path FROM assets_to_ingest"), "/card/DCIM.100/IMG_9");
    EXPECT_EQ(
        text(conn_, "SELECT path || ':' || type FROM files_to_ingest WHERE asset_id = " + id(41)),
        "/card/DCIM.100/IMG_9.JPG:2");
    // The new project takes over the id of the ingestion, 40, with its project name and
    // destination as name and path. The ingestion's own status of 1 is not carried over: the
    // project has 0.
    EXPECT_EQ(text(conn_, "SELECT name || ':' || path || ':' || status FROM projects WHERE id = " +
                              id(40)),
              "New:/photos/new:0");
    EXPECT_EQ(text(conn_, "SELECT hex(project_id) = hex(id) FROM ingestions"), "1");
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM ingestions_assets"), 1);
}

TEST_F(OldLibrary, OneProjectPerAssetKeepsTheNewestProjectAndItsScene) {
    // The last version in which an asset can be linked to several projects; migration 56 replaces
    // the link table with a project_id in assets.
    migrate(55);
    // `scene` supplies the last six columns as raw SQL, in the order of the column list, so that a
    // case can pass NULL for some of them.
    const auto link = [](int project, int asset, const char* scene) {
        return "INSERT INTO projects_assets (project_id, asset_id, scene_id, distill_result,"
               " distill_rank, distill_result_no_bg, distill_rank_no_bg, best_focus_in_scene)"
               " VALUES (" +
               id(project) + ", " + id(asset) + ", " + scene + ");";
    };
    // The two dates use different separators, a 'T' and a space, but already differ in the month,
    // so June counts as newer in either form. Asset A is linked to both projects, C only to the
    // older one.
    exec(conn_,
         "INSERT INTO projects (id, status, created_at, name, path) VALUES"
         " (" +
             id(1) +
             ", 0, '2021-05-01T10:00:00', 'older', '/old'),"
             " (" +
             id(2) +
             ", 0, '2021-06-01 09:00:00', 'newer', '/new');"
             "INSERT INTO assets (id, status, path) VALUES (" +
             id(10) +
             ", 7, '/x/A'),"
             " (" +
             id(11) + ", 7, '/x/B'), (" + id(12) +
             ", 7, '/x/C');"
             // B belongs to no project: it goes with its file and face.
             "INSERT INTO files (id, asset_id, path, type) VALUES (" +
             id(20) + ", " + id(11) +
             ", '/x/B.CR2', 1);"
             "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) VALUES (" +
             id(21) + ", " + id(11) + ", 0, 1, 0, 1, 1, 1);" + link(1, 10, "1, 2, 3, 4, 5, 1") +
             link(2, 10, "6, 7, 8, 9, 10, 0") + link(1, 12, "1, NULL, NULL, 4, 5, 1"));
    migrate_rest();

    EXPECT_EQ(text(conn_,
                   "SELECT group_concat(path || '@' || (SELECT name FROM projects p WHERE "
                   "p.id = a.project_id), ' ') FROM (SELECT * FROM assets ORDER BY path) a"),
              "/x/A@newer /x/C@older");
    // The only file and the only face in the seed hang on B, so a count of 0 shows that both went
    // with it.
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM faces"), 0);
    // The scene of A comes from the newer project's link (its former no-bg columns).
    EXPECT_EQ(text(conn_,
                   "SELECT scene_id || ',' || distill_result || ',' || distill_rank FROM "
                   "scenes WHERE asset_id = " +
                       id(10)),
              "6,9,10");
    // A's row was built from "6, 7, 8, 9, 10, 0": scene 6 with 9 and 10, while 7 and 8 are gone.
    // C's link has a scene number too, but its distill_result and distill_rank are NULL, and it
    // yields no row here.
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM scenes"), 1);
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'projects_assets'"),
              0);
}

TEST_F(OldLibrary, OnlyUnfinishedIngestionsBecomeProjects) {
    // Both ingestions are seeded alike except for status, 2 for the finished one and -1 for the
    // other, so status is what decides which one gets a project.
    migrate(58);
    exec(conn_,
         "INSERT INTO ingestions (id, status, copy_duplicates, flatten, source, destination,"
         " project_name) VALUES"
         " (" +
             id(1) +
             ", 2, 0, 0, '/card', '/done', 'Done'),"
             " (" +
             id(2) +
             ", -1, 1, 0, '/card2', '/half', 'Half');"
             "INSERT INTO assets_to_ingest (id, status, path) VALUES (" +
             id(3) +
             ", 0, '/card/a'),"
             " (" +
             id(4) +
             ", 0, '/card2/b');"
             "INSERT INTO ingestions_assets VALUES (" +
             id(1) + ", " + id(3) + "), (" + id(2) + ", " + id(4) + ");");
    migrate_rest();
    EXPECT_EQ(text(conn_, "SELECT group_concat(name || ':' || path, ' ') FROM projects"),
              "Half:/half");
    EXPECT_EQ(text(conn_, "SELECT hex(project_id) FROM ingestions"),
              "02020202020202020202020202020202");
    // The destination now lives in the project's path and is NULL in the ingestion, which quote()
    // turns into text; joined with the kept copy_duplicates of 1 this gives "NULL1".
    EXPECT_EQ(text(conn_, "SELECT quote(destination) || copy_duplicates FROM ingestions"), "NULL1");
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM ingestions_assets"), 1);
    // Removing the finished ingestion takes its link but not its photo: one link is left, while
    // both rows of assets_to_ingest remain.
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM assets_to_ingest"), 2);
}

TEST_F(OldLibrary, ForcedRescanAppliesOnlyWhenAListedProjectIsPresent) {
    // Index 51 is the 52nd migration, the one that comes next after migrate_to(51). The name check
    // below catches a shift in the list, which would otherwise have the test patch and run some
    // other migration.
    const SchemaMigration& rescan = embedded_migrations()[51];
    ASSERT_EQ(rescan.name, "2021-12-19-220304_sev1-warbler-mitigation-rescan");
    const std::string marker = "-- @affected-projects";
    const std::string up(rescan.up);
    // The marker must be in the SQL, because the replace further down starts at the position where
    // it is found, and npos would make it throw.
    ASSERT_NE(up.find(marker), std::string::npos);

    struct Case {
        const char* label;
        int listed;
        const char* expected;
    };
    // The seed has only project 1, with status 15, and asset 2 with status 7. Listing 1 resets
    // them to 1 and 0; listing 9, which matches no project, leaves 15 and 7 untouched.
    for (const Case& c : {Case{"listed project present", 1, "1:0"},
                          Case{"only other projects listed", 9, "15:7"}}) {
        SCOPED_TRACE(c.label);
        auto conn = open_migration_connection(":memory:");
        ASSERT_TRUE(conn.ok());
        testing::migrate_to(*conn, 51);
        exec(*conn, project_after_5(15) + linked_asset_after_30(7));
        std::string sql = up;
        sql.replace(sql.find(marker), marker.size(),
                    "INSERT INTO sev1_warbler_projects VALUES (" + id(c.listed) + ");");
        // The patched text is run by hand, since run_migrations would take the embedded SQL, whose
        // list has no project in it. The transaction makes the statements take effect together.
        exec(*conn, "BEGIN;" + sql + "COMMIT;");
        EXPECT_EQ(text(*conn,
                       "SELECT (SELECT status FROM projects) || ':' || "
                       "(SELECT status FROM assets)"),
                  c.expected);
        // Temporary tables outlive COMMIT and last until the connection closes, so the migration
        // has to drop its project list itself.
        EXPECT_EQ(integer(*conn, "SELECT COUNT(*) FROM temp.sqlite_master"), 0);
    }
}

}  // namespace
}  // namespace tavo::db
