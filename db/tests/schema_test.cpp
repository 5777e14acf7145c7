// The schema that the migrations leave in an empty file, checked against a golden
// description written from the table definitions, through SQLite's own pragmas.

#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "db/migrations.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::db {
namespace {

using testing::exec;
using testing::id;
using testing::integer;

struct Column {
    std::string name;
    std::string type;
    int notnull;
    // Holds the default as SQL text, not as a value: a text default keeps its quotes, as in '[]',
    // FALSE stays a word, and 0 and 0.0 count as different.
    std::string dflt;  // "" when none
    // 0 for a column outside the primary key, otherwise its position in the key counted from 1. In
    // ingestions_assets, ingestion_id has 1 and asset_id has 2.
    int pk;
    // Compares all five members exactly, including the letter case of the type. Comparing two
    // vectors of Column therefore also checks the number and order of the columns.
    bool operator==(const Column&) const = default;
};

struct ForeignKey {
    std::string from;
    std::string table;
    std::string to;
    std::string on_delete;
    // The ordering is what lets ForeignKey live in a std::set; the defaulted form also supplies
    // the == that comparing two sets needs. Sorting by content makes the order in which SQLite
    // lists the keys irrelevant.
    auto operator<=>(const ForeignKey&) const = default;
};

// An index without its name, which is the key in the maps of indexes. The order of columns is
// significant, because an index on (a, b) is a different index from one on (b, a).
struct Index {
    std::string table;
    std::vector<std::string> columns;
    bool unique;
    std::string where;  // the partial index condition, "" for a full index
    bool operator==(const Index&) const = default;
};

// GoogleTest finds these printers by argument-dependent lookup, so they must stay in the same
// namespace as the structs. Without them a failed comparison would show raw bytes instead of
// readable columns.
std::ostream& operator<<(std::ostream& os, const Column& c) {
    return os << c.name << " " << c.type << " nn=" << c.notnull << " dflt=" << c.dflt
              << " pk=" << c.pk;
}
std::ostream& operator<<(std::ostream& os, const ForeignKey& f) {
    return os << f.from << "->" << f.table << "(" << f.to << ") " << f.on_delete;
}
std::ostream& operator<<(std::ostream& os, const Index& i) {
    os << i.table << "(";
    for (const auto& c : i.columns) os << c << ",";
    return os << ") unique=" << i.unique << " where=" << i.where;
}

// A required column outside the primary key: notnull is 1 and pk is 0. The default is given as SQL
// text, so a text default needs its own single quotes inside the C++ string.
Column nn(std::string name, std::string type, std::string dflt = "") {
    return {std::move(name), std::move(type), 1, std::move(dflt), 0};
}
// A column that accepts NULL. It may still have a default, as tagged and hide in assets do: a row
// that omits them gets 0, yet an explicit NULL is allowed.
Column null(std::string name, std::string type, std::string dflt = "") {
    return {std::move(name), std::move(type), 0, std::move(dflt), 0};
}
// A primary key column without a default. pk is the position in a composite key. notnull is
// separate because SQLite does not make a key column NOT NULL by itself unless it is an INTEGER
// PRIMARY KEY or the table is WITHOUT ROWID; scene_assessments.asset_id passes 0 for this reason.
Column key(std::string name, std::string type, int pk = 1, int notnull = 1) {
    return {std::move(name), std::move(type), notnull, "", pk};
}

// Expected columns of each table, in declared order. The foreign key and index tests also walk
// this map to decide which tables to inspect, so a new table has to be entered here before its
// keys and indexes are checked at all. Types such as "Integer NULLABLE" are literal: SQLite takes
// the unknown word NULLABLE as part of the type name. The type_ column of ml_versions is written
// out by hand because key() cannot give a key column a default.
const std::map<std::string, std::vector<Column>>& golden_columns() {
    // Built on the first call and kept until the program ends, so the returned reference and
    // iterators into it stay valid across calls.
    static const std::map<std::string, std::vector<Column>> tables = {
        {"__schema_migrations",
         {key("version", "VARCHAR(50)"), nn("run_on", "TIMESTAMP", "CURRENT_TIMESTAMP")}},
        {"projects",
         {key("id", "BLOB"), nn("status", "INTEGER"), nn("created_at", "TIMESTAMP"),
          nn("name", "TEXT"), nn("path", "TEXT"), nn("submitted", "BOOLEAN", "FALSE"),
          nn("generate_previews", "BOOLEAN", "FALSE"), null("last_accessed", "TIMESTAMP"),
          nn("project_type", "INTEGER", "0"), null("cloud_project_id", "BLOB"),
          null("shoot_type", "TEXT"), null("shoot_type_confidence", "REAL"),
          null("shoot_type_source", "INTEGER"), null("primary_style", "TEXT"),
          nn("warm_styles", "TEXT", "'[]'"), null("provenance", "TEXT")}},
        {"assets",
         {key("id", "BLOB"),
          nn("project_id", "BLOB"),
          nn("status", "INTEGER"),
          nn("path", "TEXT"),
          null("capture_time", "TIMESTAMP"),
          null("color", "TEXT"),
          null("rating", "INTEGER"),
          null("rotation", "INTEGER"),
          null("tagged", "BOOLEAN", "0"),
          null("hide", "BOOLEAN", "0"),
          null("model", "TEXT"),
          null("serial", "TEXT"),
          null("lens", "TEXT"),
          null("pseudo_index", "INTEGER"),
          null("crop_left", "REAL"),
          null("crop_top", "REAL"),
          null("crop_right", "REAL"),
          null("crop_bottom", "REAL"),
          null("crop_angle", "REAL"),
          null("hot_point_x", "REAL"),
          null("hot_point_y", "REAL"),
          null("hot_point_heat", "REAL"),
          null("iso", "REAL"),
          null("sobel_score", "REAL"),
          null("laplacian_global", "REAL"),
          null("gradient_coherence", "REAL"),
          null("style", "TEXT")}},
        {"files",
         {key("id", "BLOB"), nn("asset_id", "BLOB"), nn("path", "TEXT"), nn("type", "INTEGER"),
          null("hash", "BLOB"), null("modified", "TIMESTAMP"), null("style_id", "BLOB")}},
        {"ingestions",
         {key("id", "BLOB"), nn("project_id", "BLOB"), nn("status", "INTEGER"),
          nn("copy_duplicates", "BOOLEAN"), nn("flatten", "BOOLEAN"), nn("source", "TEXT"),
          null("destination", "TEXT"), null("backup_destinations", "TEXT")}},
        {"assets_to_ingest",
         {key("id", "BLOB"), nn("status", "INTEGER"), nn("path", "TEXT"),
          null("capture_time", "TIMESTAMP"), null("color", "TEXT"), null("rating", "INTEGER"),
          null("rotation", "INTEGER"), null("tagged", "BOOLEAN", "0"), null("hide", "BOOLEAN", "0"),
          null("model", "TEXT"), null("serial", "TEXT"), null("lens", "TEXT")}},
        {"files_to_ingest",
         {key("id", "BLOB"), nn("asset_id", "BLOB"), nn("path", "TEXT"), nn("type", "INTEGER"),
          null("hash", "BLOB"), null("modified", "TIMESTAMP"), null("style_id", "BLOB")}},
        {"ingestions_assets", {key("ingestion_id", "BLOB", 1), key("asset_id", "BLOB", 2)}},
        {"faces",
         {key("id", "BLOB"), nn("asset_id", "BLOB"), nn("xmin", "REAL"), nn("xmax", "REAL"),
          nn("ymin", "REAL"), nn("ymax", "REAL"), nn("objness", "REAL"), nn("class", "REAL"),
          nn("background", "BOOLEAN", "FALSE"), null("tracking_id", "INTEGER"),
          null("body_id", "BLOB"), null("context", "Integer NULLABLE"),
          null("description", "Integer NULLABLE"), null("eye_icon", "Integer NULLABLE"),
          null("eye_icon_color", "Integer NULLABLE"), null("assessment_rating", "Integer NULLABLE"),
          null("person_id", "BLOB"), null("area_px", "INTEGER")}},
        {"eye_assessments",
         {key("id", "BLOB"), nn("face_id", "BLOB"), nn("closed_eye", "REAL"), nn("glasses", "REAL"),
          nn("mid_blink", "REAL"), nn("open_eye", "REAL"), nn("partially_open_eye", "REAL"),
          nn("not_in_view", "REAL"), nn("barely_open", "REAL"),
          nn("appears_closed_side_face", "REAL"), nn("appears_open_side_face", "REAL")}},
        {"focus_assessments",
         {key("id", "BLOB"), nn("face_id", "BLOB"), nn("terrible", "REAL"), nn("bad", "REAL"),
          nn("soft", "REAL"), nn("ok", "REAL"), nn("good", "REAL"), nn("perfect", "REAL"),
          null("score", "REAL"), null("user_facing_score", "INTEGER")}},
        {"mouth_assessments",
         {key("id", "BLOB"), nn("face_id", "BLOB"), nn("closed_smile", "REAL"),
          nn("mouth_angled_down", "REAL"), nn("neutral_closed", "REAL"), nn("open_smile", "REAL"),
          nn("open_wide_smile", "REAL"), nn("open_smile_with_tongue", "REAL"),
          nn("open_wide_smile_with_tongue", "REAL"), nn("neutral_open", "REAL"),
          nn("open_not_smiling", "REAL"), nn("pursed_lips", "REAL"), nn("tongue_out", "REAL"),
          nn("kissing", "REAL"), nn("obscured_by_something", "REAL"),
          nn("one_kissing", "REAL", "0"), nn("almost_kissing", "REAL", "0"),
          nn("obscured_kissing", "REAL", "0"), nn("intention_to_kiss", "REAL", "0")}},
        {"head_directions",
         {key("id", "BLOB"), nn("face_id", "BLOB"), nn("pitch", "REAL"), nn("yaw", "REAL")}},
        {"looking_down_assessments",
         {key("id", "BLOB"), nn("face_id", "BLOB"), nn("looking_down", "BOOLEAN")}},
        {"main_subject_assessments",
         {key("face_id", "BLOB"), nn("main", "REAL"), nn("secondary", "REAL"),
          nn("not_important", "REAL"), nn("prob_main", "REAL", "0.0"),
          nn("prob_secondary", "REAL", "0.0"), nn("prob_unimportant", "REAL", "0.0")}},
        {"people", {key("id", "BLOB"), null("name", "TEXT"), null("display_face_id", "BLOB")}},
        {"bodies",
         {key("id", "BLOB"), nn("asset_id", "BLOB"), nn("xmin", "REAL"), nn("xmax", "REAL"),
          nn("ymin", "REAL"), nn("ymax", "REAL")}},
        {"objects",
         {key("id", "BLOB"), nn("asset_id", "BLOB"), nn("xmin", "REAL"), nn("xmax", "REAL"),
          nn("ymin", "REAL"), nn("ymax", "REAL"), null("hot_point_x", "REAL"),
          null("hot_point_y", "REAL"), null("hot_point_heat", "REAL")}},
        {"animals",
         {key("id", "BLOB"), nn("asset_id", "BLOB"), nn("xmin", "REAL"), nn("xmax", "REAL"),
          nn("ymin", "REAL"), nn("ymax", "REAL"), nn("label", "TEXT"), nn("confidence", "REAL")}},
        {"cloud_image_registrations",
         {key("asset_id", "BLOB"), nn("cloud_project_id", "BLOB"), nn("upload_url", "TEXT")}},
        {"scenes",
         {key("asset_id", "BLOB"), nn("scene_id", "INTEGER"), nn("distill_result", "INTEGER"),
          null("distill_rank", "INTEGER"), nn("focus_score_calculation", "INTEGER", "0"),
          null("focus_score", "Float NULLABLE"), nn("context_type", "INTEGER", "0"),
          null("image_assessment_score_red", "Float NULLABLE"),
          null("image_assessment_score_grey", "Float NULLABLE"),
          null("relative_sharpness_score", "REAL"), null("scene_ranking_score", "REAL"),
          null("orientation", "TEXT")}},
        {"scene_assessments", {key("asset_id", "BLOB", 1, 0), nn("identity", "BLOB")}},
        {"duplicate_group_assets",
         {key("duplicate_group_id", "BLOB", 1), nn("project_id", "BLOB"),
          key("asset_id", "BLOB", 2), nn("is_primary", "BOOLEAN", "0")}},
        {"duplicate_assessments",
         {key("id", "BLOB"),
          nn("asset_id_a", "BLOB"),
          nn("asset_id_b", "BLOB"),
          null("filtered_at_level", "TEXT"),
          null("filtered_reason", "TEXT"),
          null("msms_similarity", "REAL"),
          null("capture_time_diff", "REAL"),
          null("focus_score_diff", "REAL"),
          null("grey_score_diff", "REAL"),
          null("iso_diff", "REAL"),
          null("rotation_match", "BOOLEAN"),
          null("head_pitch_diff", "REAL"),
          null("head_yaw_diff", "REAL"),
          null("mouth_cosine_similarity", "REAL"),
          null("mouth_state_equal", "BOOLEAN"),
          null("eye_cosine_similarity", "REAL"),
          null("eye_state_equal", "BOOLEAN"),
          null("eye_icon_equal", "BOOLEAN"),
          null("gaze_pitch_diff", "REAL"),
          null("gaze_yaw_diff", "REAL"),
          null("keypoint_max_angle_diff", "REAL"),
          null("keypoint_hand_max_angle_diff", "REAL"),
          null("seg_iou_avg", "REAL"),
          null("seg_iou_directional_diff", "REAL"),
          null("seg_centroid_dist_ratio", "REAL"),
          null("sharpness_lapm_diff", "REAL"),
          null("sharpness_teng_diff", "REAL")}},
        {"asset_pose",
         {key("asset_id", "BLOB"), nn("pose_angles_blob", "BLOB"), nn("model_version", "INTEGER")}},
        {"asset_gaze",
         {key("asset_id", "BLOB"), nn("gaze_blob", "BLOB"), nn("model_version", "INTEGER")}},
        {"asset_foreground_mask",
         {key("asset_id", "BLOB"), nn("width", "INTEGER"), nn("height", "INTEGER"),
          nn("mask_rle", "BLOB"), nn("model_version", "INTEGER")}},
        {"asset_foreground_sharpness",
         {key("asset_id", "BLOB"), nn("lapm_masked", "REAL"), nn("teng_masked", "REAL")}},
        {"asset_scene_ranking",
         {key("asset_id", "BLOB"), nn("scene_ranking_blob", "BLOB"),
          nn("model_version", "INTEGER")}},
        {"asset_semantic_tags",
         {key("asset_id", "BLOB"), nn("model_version", "INTEGER"), null("category", "TEXT"),
          null("category_probs", "BLOB"), null("sub_event", "TEXT")}},
        {"ml_versions",
         {{"type_", "INT", 1, "0", 1}, key("project_id", "BLOB", 2), nn("version", "INT", "0")}},
    };
    return tables;
}

// Expected references by child table. A table with no entry is expected to have no foreign keys at
// all. That covers people: its display_face_id names a face but is a plain column, so SQLite does
// not tie it to the faces table.
const std::map<std::string, std::set<ForeignKey>>& golden_foreign_keys() {
    // The lambda runs once, at initialization, so the map can be filled step by step and still be
    // const afterwards.
    static const std::map<std::string, std::set<ForeignKey>> fks = [] {
        std::map<std::string, std::set<ForeignKey>> m;
        // Adds one ON DELETE CASCADE reference to the parent's id column. It captures m by
        // reference and creates the table's set on first use, so several calls for one table add
        // up.
        const auto cascade = [&](const std::string& table, const std::string& from,
                                 const std::string& parent) {
            m[table].insert({from, parent, "id", "CASCADE"});
        };
        cascade("assets", "project_id", "projects");
        cascade("files", "asset_id", "assets");
        cascade("ingestions", "project_id", "projects");
        // The ingest tables form a tree of their own: staged files and links point at
        // assets_to_ingest, not at assets, so deleting from one side leaves the other alone.
        cascade("files_to_ingest", "asset_id", "assets_to_ingest");
        cascade("ingestions_assets", "ingestion_id", "ingestions");
        cascade("ingestions_assets", "asset_id", "assets_to_ingest");
        cascade("faces", "asset_id", "assets");
        cascade("faces", "body_id", "bodies");
        // The one reference that does not cascade. Removing a person clears person_id and leaves
        // the face, while removing the face's asset or body removes the face itself.
        m["faces"].insert({"person_id", "people", "id", "SET NULL"});
        // Results computed per face hang off faces and not off assets, so they go when their face
        // goes, whether that face was deleted directly or through its asset or body.
        for (const char* t :
             {"eye_assessments", "focus_assessments", "mouth_assessments", "head_directions",
              "looking_down_assessments", "main_subject_assessments"})
            cascade(t, "face_id", "faces");
        // These tables hold data that belongs to one asset and go with it. bodies appears here as
        // a child, though it is also a parent of faces, so a face can be reached from its asset
        // along two cascade paths.
        for (const char* t :
             {"bodies", "objects", "animals", "scenes", "scene_assessments", "asset_pose",
              "asset_gaze", "asset_foreground_mask", "asset_foreground_sharpness",
              "asset_scene_ranking", "asset_semantic_tags", "cloud_image_registrations"})
            cascade(t, "asset_id", "assets");
        cascade("duplicate_group_assets", "project_id", "projects");
        cascade("duplicate_group_assets", "asset_id", "assets");
        // Two separate references from one table to the same parent: deleting either asset of a
        // pair removes the assessment.
        cascade("duplicate_assessments", "asset_id_a", "assets");
        cascade("duplicate_assessments", "asset_id_b", "assets");
        cascade("ml_versions", "project_id", "projects");
        return m;
    }();
    return fks;
}

// Expected indexes by name; the values are table, key columns, uniqueness and partial condition.
// Two are unique: an asset can be in one duplicate group at most, and an ordered pair of assets
// can be assessed once. idx_duplicate_assessments_confirmed has the same columns as the unique
// pair index, but is not unique and covers just the rows whose filtered_at_level is NULL.
// Conditions must be spelled as in the migrations, since they are compared as text.
const std::map<std::string, Index>& golden_indexes() {
    static const std::map<std::string, Index> indexes = {
        {"assets_project_index", {"assets", {"project_id"}, false, ""}},
        {"files_assets_index", {"files", {"asset_id"}, false, ""}},
        {"ingestions_project_index", {"ingestions", {"project_id"}, false, ""}},
        {"ingestions_assets_asset_index", {"ingestions_assets", {"asset_id"}, false, ""}},
        {"files_to_ingest_assets_index", {"files_to_ingest", {"asset_id"}, false, ""}},
        {"faces_assets_index", {"faces", {"asset_id"}, false, ""}},
        {"fk_faces_body_id_index", {"faces", {"body_id"}, false, ""}},
        {"idx_faces_person_id", {"faces", {"person_id"}, false, ""}},
        {"eye_assessments_faces_index", {"eye_assessments", {"face_id"}, false, ""}},
        {"focus_assessments_faces_index", {"focus_assessments", {"face_id"}, false, ""}},
        {"mouth_assessments_faces_index", {"mouth_assessments", {"face_id"}, false, ""}},
        {"head_directions_faces_index", {"head_directions", {"face_id"}, false, ""}},
        {"looking_down_assessments_faces_index",
         {"looking_down_assessments", {"face_id"}, false, ""}},
        {"main_subject_assessments_face_id_index",
         {"main_subject_assessments", {"face_id"}, false, ""}},
        {"idx_people_display_face_id", {"people", {"display_face_id"}, false, ""}},
        {"fk_bodies_asset_id_index", {"bodies", {"asset_id"}, false, ""}},
        {"fk_objects_asset_id_index", {"objects", {"asset_id"}, false, ""}},
        {"fk_animals_asset_id_index", {"animals", {"asset_id"}, false, ""}},
        {"idx_duplicate_group_assets_asset", {"duplicate_group_assets", {"asset_id"}, true, ""}},
        {"idx_duplicate_group_assets_group",
         {"duplicate_group_assets", {"duplicate_group_id"}, false, ""}},
        {"idx_duplicate_group_assets_project",
         {"duplicate_group_assets", {"project_id"}, false, ""}},
        {"idx_duplicate_assessments_pair",
         {"duplicate_assessments", {"asset_id_a", "asset_id_b"}, true, ""}},
        {"idx_duplicate_assessments_a", {"duplicate_assessments", {"asset_id_a"}, false, ""}},
        {"idx_duplicate_assessments_b", {"duplicate_assessments", {"asset_id_b"}, false, ""}},
        {"idx_duplicate_assessments_filtered_at_level",
         {"duplicate_assessments", {"filtered_at_level"}, false, "filtered_at_level IS NOT NULL"}},
        {"idx_duplicate_assessments_confirmed",
         {"duplicate_assessments",
          {"asset_id_a", "asset_id_b"},
          false,
          "filtered_at_level IS NULL"}},
    };
    return indexes;
}

// Runs the migrations once for the suite and gives each test the same connection inside a
// transaction of its own. The leading :: on ::testing matters, because a plain testing in this
// namespace refers to the project's helper namespace.
class FinalSchema : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // An in-memory SQLite database lives exactly as long as its connection, so the connection
        // that ran the migrations has to be the one the tests use; opening ":memory:" again would
        // give an empty database. The cascade and unknown-asset tests also depend on foreign key
        // enforcement being on for this connection.
        auto conn = open_migration_connection(":memory:");
        ASSERT_TRUE(conn.ok());
        auto applied = run_migrations(*conn);
        ASSERT_TRUE(applied.ok()) << applied.error().chain();
        // The local connection is moved to the heap so that the migrated database outlives this
        // function. From here on shared_ owns it until TearDownTestSuite.
        shared_ = new Connection(std::move(*conn));
    }
    static void TearDownTestSuite() {
        // Closes the suite's ownership: the object made in SetUpTestSuite is destroyed here once,
        // and the pointer is cleared so that it does not dangle.
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(shared_, nullptr);
        // seed_library inserts the same fixed ids each time, so without a fresh transaction per
        // test the second call would break on the primary keys. Code under test here must not
        // issue its own BEGIN or COMMIT: SQLite does not nest transactions, and a COMMIT would
        // leave rows behind for the next test.
        exec(conn_, "BEGIN");  // each test's writes are rolled back
    }
    // GoogleTest also calls this after a failed ASSERT has left the test body early, so the
    // transaction ends on that path too. The result is dropped, which means a failing rollback is
    // not reported here.
    void TearDown() override { (void)conn_.exec("ROLLBACK"); }

    // Static because SetUpTestSuite runs before any fixture object exists. Null before the suite
    // is set up and after it is torn down.
    static Connection* shared_;
    Connection& conn_ = *shared_;
};
Connection* FinalSchema::shared_ = nullptr;

// Compares the set of table names first and then each table's columns. Extra tables, missing
// tables and reordered columns all fail.
TEST_F(FinalSchema, HoldsExactlyTheTablesWithTheirColumnsInOrder) {
    std::set<std::string> tables;
    // Leaves out SQLite's internal tables, such as sqlite_sequence, which no migration declares by
    // name. The migrations' own record table starts with two underscores and is therefore kept.
    auto list = conn_.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    ASSERT_TRUE(list.ok());
    while (*list->step()) tables.insert(list->column_text(0));
    std::set<std::string> expected;
    for (const auto& [name, cols] : golden_columns()) expected.insert(name);
    EXPECT_EQ(tables, expected);
    // Guards the golden map itself: a table dropped from both the migrations and the map would
    // still pass the set comparison, but not this fixed count. Adding a table means raising the
    // number.
    EXPECT_EQ(expected.size(), 31u);  // 30 tables and the migrations record

    for (const auto& [table, columns] : golden_columns()) {
        auto info = conn_.prepare(
            "SELECT name, type, \"notnull\", dflt_value, pk "
            "FROM pragma_table_info(?)");
        ASSERT_TRUE(info.ok());
        ASSERT_TRUE(info->bind_text(1, table).ok());
        std::vector<Column> actual;
        while (*info->step())
            actual.push_back({info->column_text(0), info->column_text(1),
                              static_cast<int>(info->column_int(2)),
                              info->column_optional_text(3).value_or(""),
                              static_cast<int>(info->column_int(4))});
        // EXPECT and not ASSERT, so one run reports each table that differs. The table name is
        // added because a list of columns does not say where it came from.
        EXPECT_EQ(actual, columns) << table;
    }
}

// Checks all tables of the golden map, including those expected to have no references, so a
// foreign key added to any of them fails until it is listed.
TEST_F(FinalSchema, ForeignKeysCascadeExceptThePersonOfAFace) {
    for (const auto& [table, columns] : golden_columns()) {
        // from, table and to are SQL keywords, hence the quotes; without them the query would not
        // parse. Parameters are numbered from 1, while result columns are numbered from 0.
        auto list = conn_.prepare(
            "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)");
        ASSERT_TRUE(list.ok());
        ASSERT_TRUE(list->bind_text(1, table).ok());
        // SQLite reports NULL for the parent column when a REFERENCES clause names just the table.
        // The "<pk>" marker makes that case visible and different from the golden "id", so the
        // parent column has to be written out in the migrations.
        std::set<ForeignKey> actual;
        while (*list->step())
            actual.insert({list->column_text(0), list->column_text(1),
                           list->column_optional_text(2).value_or("<pk>"), list->column_text(3)});
        // The golden map is const, so operator[] is not available, and find must be checked: a
        // table without an entry means an empty set, not an error.
        const auto it = golden_foreign_keys().find(table);
        const std::set<ForeignKey> expected =
            it == golden_foreign_keys().end() ? std::set<ForeignKey>{} : it->second;
        EXPECT_EQ(actual, expected) << table;
    }
}

// Gathers each index that is not a primary key, then compares both ways: by count and by name.
// Index names are unique within a SQLite database, so one map can hold the indexes of all tables.
TEST_F(FinalSchema, IndexesAreExactlyTheNamedOnesAndNoPathIsUnique) {
    std::map<std::string, Index> actual;
    for (const auto& [table, columns] : golden_columns()) {
        // origin tells how an index arose: "c" from CREATE INDEX, "u" from a UNIQUE constraint,
        // "pk" from a PRIMARY KEY. partial is 1 when the index has a WHERE condition.
        auto list =
            conn_.prepare("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)");
        ASSERT_TRUE(list.ok());
        ASSERT_TRUE(list->bind_text(1, table).ok());
        while (*list->step()) {
            const std::string name = list->column_text(0);
            const std::string origin = list->column_text(2);
            if (origin == "pk") continue;  // the primary keys, checked with the columns
            // An automatic index from a UNIQUE constraint fails here, so a path column declared
            // UNIQUE would be caught. Uniqueness has to come from a named index, which the golden
            // map then lists.
            EXPECT_EQ(origin, "c") << table << "." << name << " comes from a UNIQUE constraint";
            Index index{table, {}, list->column_int(1) != 0, ""};
            // seqno is the column's rank within the index, not within the table. Sorting by it
            // keeps (asset_id_a, asset_id_b) in key order for the comparison.
            auto cols = conn_.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
            ASSERT_TRUE(cols.ok());
            ASSERT_TRUE(cols->bind_text(1, name).ok());
            while (*cols->step()) index.columns.push_back(cols->column_text(0));
            if (list->column_int(3) != 0) {
                auto sql = conn_.prepare("SELECT sql FROM sqlite_master WHERE name = ?");
                ASSERT_TRUE(sql.ok());
                ASSERT_TRUE(sql->bind_text(1, name).ok());
                ASSERT_TRUE(*sql->step());
                const std::string text = sql->column_text(0);
                // Skips the six characters of "WHERE " and keeps the rest: text ending in "WHERE
                // filtered_at_level IS NULL" gives "filtered_at_level IS NULL". The search is
                // case-sensitive, so the migrations must write the keyword in capitals followed by
                // a space.
                index.where = text.substr(text.find("WHERE ") + 6);
            }
            actual.emplace(name, index);
        }
    }
    // Catches surplus indexes. The loop below visits golden names alone, but if each of those is
    // found and the counts agree, nothing else can be left over.
    EXPECT_EQ(actual.size(), golden_indexes().size());
    for (const auto& [name, index] : golden_indexes()) {
        auto it = actual.find(name);
        if (it == actual.end()) {
            // Records the failure and goes on, so one run names all the missing indexes; reading
            // it->second here would go past the end of the map.
            ADD_FAILURE() << "missing index " << name;
            continue;
        }
        EXPECT_EQ(it->second, index) << name;
    }
}

// SQLite's table_info shows one-word type names in upper case; the schema text keeps
// the words the migrations declared.
TEST_F(FinalSchema, TypesKeepTheWordsTheyWereDeclaredWith) {
    // A piece of text that must occur word for word in the table's stored CREATE statement.
    struct Declared {
        const char* table;
        const char* words;
    };
    for (const Declared& d :
         {Declared{"assets", "pseudo_index integer"}, Declared{"bodies", "id blob not null"},
          Declared{"bodies", "asset_id blob not null"}, Declared{"bodies", "xmin REAL not null"},
          Declared{"main_subject_assessments", "face_id blob not null"},
          Declared{"main_subject_assessments", "main real not null"},
          Declared{"scenes", "focus_score_calculation Integer NOT NULL default 0"},
          Declared{"scenes", "context_type Integer NOT NULL default 0"},
          Declared{"scenes", "focus_score Float NULLABLE"},
          Declared{"faces", "context Integer NULLABLE"},
          Declared{"faces", "constraint faces_body_id_fk"},
          Declared{"main_subject_assessments", "constraint table_name_pk"},
          Declared{"ml_versions", "CONSTRAINT ml_version_pk PRIMARY KEY (type_, project_id)"},
          Declared{"objects", "CONSTRAINT objects_assets_id_fk"},
          Declared{"animals", "CONSTRAINT animals_pk"}}) {
        const std::string sql = testing::text(
            conn_, std::string("SELECT sql FROM sqlite_master WHERE name = '") + d.table + "'");
        EXPECT_NE(sql.find(d.words), std::string::npos) << d.table << ": " << d.words;
    }
}

// When SQLite renames a table it rewrites the stored statement with the new name in double quotes,
// so a table built under a temporary name and then renamed begins with CREATE TABLE "projects" and
// not CREATE TABLE projects.
TEST_F(FinalSchema, CentralTablesAreDeclaredThroughARename) {
    for (const char* table : {"projects", "assets", "files"}) {
        const std::string sql = testing::text(
            conn_, std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "'");
        // rfind with position 0 can match at the very start alone, so a result of 0 means that the
        // statement begins with this text; a match further on does not count.
        EXPECT_EQ(sql.rfind(std::string("CREATE TABLE \"") + table + "\"", 0), 0u) << sql;
    }
}

// Two projects, each with an asset, file, face and every per-face and per-asset row.
void seed_library(Connection& conn) {
    // Parents are inserted before their children, since foreign keys are checked as each statement
    // ends. Project 1 owns assets 11 and 12, project 2 owns asset 21. Face 61 lies on asset 11 and
    // has body 51; face 62 lies on asset 21 and has no body; both name person 41. Most detail rows
    // belong to asset 11 or face 61, and the tests' expected counts follow from this layout.
    // Columns with defaults are left out on purpose of the default checks: naming them here would
    // empty those checks of meaning.
    exec(
        conn,
        "INSERT INTO projects (id, status, created_at, name, path) VALUES"
        " (" +
            id(1) +
            ", 0, '2024-01-01 00:00:00', 'a', '/a'),"
            " (" +
            id(2) +
            ", 0, '2024-01-01 00:00:00', 'b', '/b');"
            "INSERT INTO assets (id, project_id, status, path) VALUES"
            " (" +
            id(11) + ", " + id(1) +
            ", 0, '/a/IMG_1'),"
            " (" +
            id(12) + ", " + id(1) +
            ", 0, '/a/IMG_1'),"  // paths may repeat
            " (" +
            id(21) + ", " + id(2) +
            ", 0, '/a/IMG_1');"
            "INSERT INTO files (id, asset_id, path, type) VALUES"
            " (" +
            id(31) + ", " + id(11) +
            ", '/a/IMG_1.CR3', 1),"
            " (" +
            id(32) + ", " + id(12) +
            ", '/a/IMG_1.CR3', 1),"
            " (" +
            id(33) + ", " + id(21) +
            ", '/a/IMG_1.CR3', 1);"
            "INSERT INTO people (id, name) VALUES (" +
            id(41) +
            ", 'Ann');"
            "INSERT INTO bodies (id, asset_id, xmin, xmax, ymin, ymax) VALUES"
            " (" +
            id(51) + ", " + id(11) +
            ", 0, 1, 0, 1);"
            "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, body_id,"
            " person_id) VALUES"
            " (" +
            id(61) + ", " + id(11) + ", 0, 1, 0, 1, 1, 1, " + id(51) + ", " + id(41) +
            "),"
            " (" +
            id(62) + ", " + id(21) + ", 0, 1, 0, 1, 1, 1, NULL, " + id(41) +
            ");"
            "INSERT INTO main_subject_assessments (face_id, main, secondary, not_important) VALUES"
            " (" +
            id(61) +
            ", 1, 0, 0);"
            "INSERT INTO mouth_assessments (id, face_id, closed_smile, mouth_angled_down,"
            " neutral_closed, open_smile, open_wide_smile, open_smile_with_tongue,"
            " open_wide_smile_with_tongue, neutral_open, open_not_smiling, pursed_lips, tongue_out,"
            " kissing, obscured_by_something) VALUES"
            " (" +
            id(71) + ", " + id(61) +
            ", 0,0,0,0,0,0,0,0,0,0,0,0,0);"
            "INSERT INTO scenes (asset_id, scene_id, distill_result) VALUES (" +
            id(11) +
            ", 1, 0);"
            "INSERT INTO duplicate_assessments (id, asset_id_a, asset_id_b) VALUES"
            " (" +
            id(81) + ", " + id(11) + ", " + id(12) +
            ");"
            "INSERT INTO ml_versions (type_, project_id, version) VALUES (1, " +
            id(1) + ", 1);");
}

// Follows the cascade over several levels: project 1 takes assets 11 and 12, asset 11 takes face
// 61, and face 61 takes its mouth and main subject rows.
TEST_F(FinalSchema, DeletingAProjectRemovesEverythingBelowIt) {
    seed_library(conn_);
    exec(conn_, "DELETE FROM projects WHERE id = " + id(1));
    struct Left {
        const char* table;
        int rows;
    };
    // The single asset, file and face left are 21, 33 and 62 of project 2, which shows that the
    // delete does not spill over. Person 41 stays because people refer to no project; the other
    // tables had rows for project 1 alone and end empty.
    for (const Left& l :
         {Left{"assets", 1}, Left{"files", 1}, Left{"faces", 1}, Left{"bodies", 0},
          Left{"main_subject_assessments", 0}, Left{"mouth_assessments", 0}, Left{"scenes", 0},
          Left{"duplicate_assessments", 0}, Left{"ml_versions", 0}, Left{"people", 1}})
        EXPECT_EQ(integer(conn_, std::string("SELECT COUNT(*) FROM ") + l.table), l.rows)
            << l.table;
}

// Reads back columns that seed_library did not set, then deletes a parent of each kind to compare
// SET NULL with CASCADE.
TEST_F(FinalSchema, RowDefaultsAndSetNullOfPeople) {
    seed_library(conn_);
    // The golden default is '[]' with quotes, being SQL text; the stored value is the bare [].
    EXPECT_EQ(testing::text(conn_, "SELECT warm_styles FROM projects WHERE id = " + id(1)), "[]");
    // Joining with || turns each REAL into text, and SQLite writes a real zero as 0.0. The table
    // has one row, for face 61, so no WHERE is needed.
    EXPECT_EQ(testing::text(conn_,
                            "SELECT prob_main || ',' || prob_secondary || ',' || "
                            "prob_unimportant FROM main_subject_assessments"),
              "0.0,0.0,0.0");
    // These defaults are declared as 0, but a REAL column stores them as 0.0; %g prints that as 0,
    // so the check concerns the value and not its text form.
    EXPECT_EQ(testing::text(conn_,
                            "SELECT printf('%g,%g,%g,%g', one_kissing, almost_kissing, "
                            "obscured_kissing, intention_to_kiss) FROM mouth_assessments"),
              "0,0,0,0");
    EXPECT_EQ(integer(conn_, "SELECT orientation IS NULL FROM scenes"), 1);
    EXPECT_EQ(integer(conn_, "SELECT background FROM faces WHERE id = " + id(61)), 0);

    // Deleting a person keeps its faces; deleting a body deletes its face.
    exec(conn_, "DELETE FROM people");
    // Both faces named person 41, so both must now be NULL. A cascade here would have left no
    // faces to count.
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 2);
    exec(conn_, "DELETE FROM bodies");
    // Body 51 takes face 61 with it. Face 62 remains, because a NULL body_id refers to nothing and
    // is not touched by the cascade.
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM faces"), 1);
}

// Tries single inserts against the unique indexes and foreign keys, then checks cascade and
// replacement on the rows that are left.
TEST_F(FinalSchema, DuplicateMembershipAndPairsAreUnique) {
    seed_library(conn_);
    struct Case {
        const char* label;
        std::string sql;
        bool ok;
    };
    // The cases run in order and build on each other: the second fails because the first put asset
    // 11 in group 90. The pair (11, 12) already exists as row 81 from the seed, while (12, 11) is
    // a different key for the index and is accepted. Each insert uses a fresh id, so a refusal
    // cannot come from the id itself. Asset 99 does not exist, so that row breaks its foreign key.
    const Case cases[] = {
        {"first group member",
         "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id) VALUES (" +
             id(90) + ", " + id(1) + ", " + id(11) + ")",
         true},
        {"same photo in another group",
         "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id) VALUES (" +
             id(91) + ", " + id(1) + ", " + id(11) + ")",
         false},
        {"same ordered pair again",
         "INSERT INTO duplicate_assessments (id, asset_id_a, asset_id_b) VALUES (" + id(82) + ", " +
             id(11) + ", " + id(12) + ")",
         false},
        {"reversed pair",
         "INSERT INTO duplicate_assessments (id, asset_id_a, asset_id_b) VALUES (" + id(83) + ", " +
             id(12) + ", " + id(11) + ")",
         true},
        {"unknown asset",
         "INSERT INTO scene_assessments (asset_id, identity) VALUES (" + id(99) + ", x'00')",
         false},
    };
    // Uses conn_.exec directly, since refusal is the expected result for some cases. By default
    // SQLite undoes just the statement that broke a constraint and keeps the transaction open, so
    // the later cases still see the earlier rows.
    for (const auto& c : cases) EXPECT_EQ(conn_.exec(c.sql).ok(), c.ok) << c.label;
    // The refused insert left nothing behind, so this reads the one row of group 90, which did not
    // set is_primary and has the default.
    EXPECT_EQ(integer(conn_, "SELECT is_primary FROM duplicate_group_assets"), 0);

    // Asset 12 is the second asset in row 81 and the first in row 83, so this one delete exercises
    // both references and empties the table.
    exec(conn_, "DELETE FROM assets WHERE id = " + id(12));
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM duplicate_assessments"), 0);

    // REPLACE removes the row with the same primary key before it inserts. The key is type_ and
    // project_id together, so version 1 from the seed gives way to 3 and the count stays at 1.
    exec(conn_,
         "REPLACE INTO ml_versions (type_, project_id, version) VALUES (1, " + id(1) + ", 3)");
    EXPECT_EQ(integer(conn_, "SELECT version FROM ml_versions WHERE type_ = 1"), 3);
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM ml_versions"), 1);
}

// A link row goes when either its ingestion or its staged asset goes, but deleting an ingestion
// does not reach through the link to the staged asset.
TEST_F(FinalSchema, IngestionsCascadeFromProjectsAndToTheirLinksOnly) {
    seed_library(conn_);
    // The ingestion belongs to project 2 from the seed and links two staged assets, 101 and 102.
    // Asset 101 alone has a file, so the two deletes below can be told apart by their counts.
    exec(conn_,
         "INSERT INTO ingestions (id, project_id, status, copy_duplicates, flatten, source) VALUES"
         " (" +
             id(100) + ", " + id(2) +
             ", 1, 0, 0, '/card');"
             "INSERT INTO assets_to_ingest (id, status, path) VALUES"
             " (" +
             id(101) + ", 0, '/card/A'), (" + id(102) +
             ", 0, '/card/B');"
             "INSERT INTO files_to_ingest (id, asset_id, path, type) VALUES"
             " (" +
             id(103) + ", " + id(101) +
             ", '/card/A.JPG', 2);"
             "INSERT INTO ingestions_assets (ingestion_id, asset_id) VALUES"
             " (" +
             id(100) + ", " + id(101) + "), (" + id(100) + ", " + id(102) + ");");
    // Removes file 103 and the link from ingestion 100 to 101. The link to 102 stays, which gives
    // the count of 1.
    exec(conn_, "DELETE FROM assets_to_ingest WHERE id = " + id(101));
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM files_to_ingest"), 0);
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM ingestions_assets"), 1);
    // Reaches the last link in two steps, through ingestion 100. Staged asset 102 is left without
    // a link, because the reference runs from the link to the asset and cascades go from parent to
    // child.
    exec(conn_, "DELETE FROM projects WHERE id = " + id(2));
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM ingestions"), 0);
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM ingestions_assets"), 0);
    EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM assets_to_ingest"), 1);
}

}  // namespace
}  // namespace tavo::db
