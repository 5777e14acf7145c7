// A style's training-assets manifest: its schema, catalogs copied in from their indexes,
// changes applied from a difference, and the selection read back.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/source_files.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using ::testing::HasSubstr;

// Reads through the given connection. The query must name its single column r, and the column is
// read as text, which is why the callers join numbers with ':' into strings.
std::vector<std::string> rows(LrcatConnection& db, const std::string& sql) {
    auto result = query(db, sql, {}, [](const Row& row) { return row.get_text("r"); });
    EXPECT_TRUE(result.ok()) << result.error().chain();
    return result.value_or({});
}

// Opens the file on a connection of its own, so it sees only what `db_` has committed. If the file
// does not open, the failure is recorded and the list is empty.
std::vector<std::string> rows(const fs::path& manifest, const std::string& sql) {
    auto db = LrcatConnection::open_own_read_only(manifest);
    EXPECT_TRUE(db.ok());
    return db.ok() ? rows(*db, sql) : std::vector<std::string>{};
}

// "lrcat:image" of every stored image.
std::vector<std::string> images(const fs::path& manifest) {
    return rows(manifest,
                "SELECT lrcat_id || ':' || image_id AS r FROM lrcat_images ORDER BY lrcat_id, "
                "image_id");
}

// Gives each test an index and an empty manifest, with helpers that add catalogs directly or go
// through a computed difference as a real request would.
class Manifest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Folder 1: an original, a smart preview only, and an image with neither. Folder 2: a
        // five-star and a one-star image. Folder 3: one image. Collection 7 holds 21 and 30,
        // collection 8 holds 10.
        testing::write_index_db(index_,
                                {{.image_id = 10, .folder_id = 1, .rating = 2},
                                 {.image_id = 11,
                                  .folder_id = 1,
                                  .color_labels = "Red",
                                  .smart_preview_exists = 1,
                                  .file_exists = 0},
                                 {.image_id = 12, .folder_id = 1, .file_exists = 0},
                                 {.image_id = 20, .folder_id = 2, .rating = 5},
                                 {.image_id = 21, .folder_id = 2, .rating = 1},
                                 {.image_id = 30, .folder_id = 3}},
                                {{7, 21}, {7, 30}, {8, 10}});
        // Creates the file, which does not exist yet in the fresh folder.
        auto db = LrcatConnection::open_read_write(manifest_.native());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(create_manifest_schema(*db).ok());
        // The writing connection stays open for the whole test, while the reading helpers open the
        // same file again beside it.
        db_.emplace(std::move(db).value());
    }

    // Adds one catalog in a transaction of its own, as the diff does.
    base::Result<std::int64_t> add(const TrainingData& data, const fs::path& index) {
        // The index is attached before BEGIN, so a failed attach returns without leaving a
        // transaction open.
        auto attached = attach_lrcat_index_database(*db_, index);
        if (!attached.ok()) return std::move(attached).error();
        EXPECT_TRUE(execute_single(*db_, "BEGIN").ok());
        auto id = add_lrcat_to_manifest(*db_, data);
        // The transaction must end either way, because SQLite refuses a BEGIN inside an open
        // transaction and the next add would fail.
        EXPECT_TRUE(execute_single(*db_, id.ok() ? "COMMIT" : "ROLLBACK").ok());
        return id;
    }
    base::Result<std::int64_t> add(const TrainingData& data) { return add(data, index_); }

    // Reads back, computes the difference to `requested` and applies it, every catalog being
    // copied from `index_` unless told otherwise.
    void apply(const std::vector<TrainingData>& requested, const fs::path& index = {}) {
        // The difference starts from what the file holds, not from what the test added. A failed
        // ASSERT here leaves only this helper, and the calling test goes on.
        auto saved = read_saved_training_data(manifest_);
        ASSERT_TRUE(saved.ok()) << saved.error().chain();
        const auto diff = compute_training_assets_diff(*saved, requested);
        CatalogPathMap<CurrentLrcat> current;
        for (const auto& data : requested) {
            // Every requested catalog is listed, changed or not, because the filters are saved
            // from this map and not from the difference.
            current[data.lrcat_path] = {data, index.empty() ? index_ : index};
        }
        auto applied = apply_training_assets_diff(*db_, diff, current);
        ASSERT_TRUE(applied.ok()) << applied.error().chain();
    }

    std::vector<TrainingData> saved() {
        auto read = read_saved_training_data(manifest_);
        EXPECT_TRUE(read.ok()) << read.error().chain();
        return read.value_or({});
    }

    // The paths below are built from this member. The connection is declared last, so it closes
    // before the folder is removed.
    base::testing::TempDir dir_{"rurerizivo"};
    fs::path index_ = dir_ / "index.db";
    fs::path manifest_ = dir_ / "assets.db";
    std::optional<LrcatConnection> db_;
};

TEST_F(Manifest, SchemaHasItsTablesColumnsAndIndexesAndMayRunAgain) {
    // SetUp has already created the schema, so this call meets existing tables and indexes and
    // must still succeed.
    ASSERT_TRUE(create_manifest_schema(*db_).ok());
    // Ordering by rowid lists the objects as they were created. The names left out are the indexes
    // SQLite makes itself for keys.
    EXPECT_EQ(
        rows(*db_,
             "SELECT type || ' ' || name AS r FROM sqlite_master WHERE name NOT LIKE "
             "'sqlite_autoindex%' ORDER BY rowid"),
        (std::vector<std::string>{"table lrcats", "table lrcat_folders", "table lrcat_collections",
                                  "table lrcat_collection_images", "table lrcat_images",
                                  "index lrcat_image_id_index", "index lrcat_image_folder_id_index",
                                  "index lrcat_image_last_history_step_timestamp_index"}));
    // Each column shows its name, type and place in the primary key, with 0 for a column outside
    // it. lrcat_id 1 and image_id 2 form one key together, so two catalogs may hold the same image
    // id.
    EXPECT_EQ(
        rows(*db_,
             "SELECT group_concat(name || ' ' || type || ' ' || pk, ', ') AS r FROM "
             "pragma_table_info('lrcat_images')"),
        (std::vector<std::string>{
            "lrcat_id INTEGER 1, folder_id INTEGER 0, file_name TEXT 0, file_uuid INTEGER 0, "
            "image_id INTEGER 2, image_uuid INTEGER 0, color_labels TEXT 0, rating INTEGER 0, "
            "pick_status INTEGER 0, orientation INTEGER 0, edit_count INTEGER 0, export_count "
            "INTEGER 0, last_history_step_timestamp REAL 0, is_landscape BOOLEAN 0, "
            "is_native_monochrome BOOLEAN 0, smart_preview_exists BOOLEAN 0, file_exists BOOLEAN "
            "0, is_edited_monochrome BOOLEAN 0, file_format TEXT 0"}));
    // ifnull puts '-' where a column has no default, because joining with NULL would turn the
    // column's whole text into NULL.
    EXPECT_EQ(
        rows(*db_,
             "SELECT group_concat(name || ' ' || type || ' ' || pk || ' ' || "
             "ifnull(dflt_value, '-'), ', ') AS r FROM pragma_table_info('lrcat_folders')"),
        (std::vector<std::string>{"lrcat_id INTEGER 1 -, id INTEGER 2 -, root_path TEXT 0 "
                                  "-, path_from_root TEXT 0 -, is_selected BOOLEAN 0 FALSE"}));
    // SQLite keeps the text of CREATE TABLE as it was given, comments between the columns
    // included.
    const auto sql = rows(*db_, "SELECT sql AS r FROM sqlite_master WHERE name = 'lrcat_images'");
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_THAT(sql[0], HasSubstr("-- Vestigial column from a previous experiment"));
}

TEST_F(Manifest, AddingCopiesFoldersCollectionsAndTheImagesThatPass) {
    // The folder and the collection add up: an image is taken when either one holds it.
    const TrainingData a{"/Lib/A.lrcat", {1}, {7}, {}};
    auto id = add(a);
    ASSERT_TRUE(id.ok()) << id.error().chain();
    // An empty filter is stored as "{}" and not as NULL, which could not be read back.
    EXPECT_EQ(rows(manifest_, "SELECT id || ':' || path || ':' || active_filters AS r FROM lrcats"),
              (std::vector<std::string>{std::to_string(*id) + ":/Lib/A.lrcat:{}"}));
    // Every folder, only the listed one selected.
    EXPECT_EQ(rows(manifest_,
                   "SELECT id || ':' || root_path || path_from_root || ':' || is_selected AS r "
                   "FROM lrcat_folders ORDER BY id"),
              (std::vector<std::string>{"1:/Photos/folder1/:1", "2:/Photos/folder2/:0",
                                        "3:/Photos/folder3/:0"}));
    // Collection 8 is left out even though its image 10 is copied through folder 1.
    EXPECT_EQ(rows(manifest_, "SELECT id || ':' || name AS r FROM lrcat_collections"),
              (std::vector<std::string>{"7:Collection 7"}));
    // Both memberships come along although folders 2 and 3, where the images lie, are not
    // selected.
    EXPECT_EQ(rows(manifest_,
                   "SELECT collection_id || ':' || image_id AS r FROM lrcat_collection_images "
                   "ORDER BY r"),
              (std::vector<std::string>{"7:21", "7:30"}));
    // Folder 1 without the image that has neither file nor smart preview, and collection 7.
    EXPECT_EQ(images(manifest_), (std::vector<std::string>{"1:10", "1:11", "1:21", "1:30"}));
    // The index has no file_format, so the column is NULL. quote() turns that into the text NULL,
    // where a plain join would make the whole row NULL.
    EXPECT_EQ(rows(manifest_,
                   "SELECT quote(file_format) || ':' || image_uuid || ':' || color_labels AS r "
                   "FROM lrcat_images WHERE image_id = 11"),
              (std::vector<std::string>{"NULL:UUID-11:Red"}));
    // What was stored reads back as the request that made it, without the two unselected folders.
    EXPECT_EQ(saved(), (std::vector<TrainingData>{a}));

    // Adding it again keeps its row and filter, selects the new folder (listed twice) and adds
    // only what was missing.
    LrcatFilteringOptions five_stars;
    five_stars.star_ratings = {LrcatStarRating::FiveStars};
    // Folder 2 holds images 20 and 21. Image 21 is already there through collection 7, so only 20
    // is added.
    auto again = add({"/Lib/A.lrcat", {2, 2}, {}, five_stars});
    ASSERT_TRUE(again.ok()) << again.error().chain();
    EXPECT_EQ(*again, *id);
    // The selection grows to folders 1 and 2, and collection 7 stays although this request does
    // not list it: adding does not withdraw anything. The recorded filter is still the empty one.
    EXPECT_EQ(saved(), (std::vector<TrainingData>{{"/Lib/A.lrcat", {1, 2}, {7}, {}}}));
    EXPECT_EQ(images(manifest_),
              (std::vector<std::string>{"1:10", "1:11", "1:20", "1:21", "1:30"}));
}

TEST_F(Manifest, FiltersAndEmptySelectionsDecideTheImages) {
    LrcatFilteringOptions five_stars;
    five_stars.star_ratings = {LrcatStarRating::FiveStars};
    // Folder 2 has image 20 with five stars and image 21 with one, so only 20 passes.
    auto b = add({"/Lib/B.lrcat", {2}, {}, five_stars});
    ASSERT_TRUE(b.ok()) << b.error().chain();
    // No folder and no collection: every present image of the index, no folder selected.
    auto c = add({"/Lib/C.lrcat", {}, {}, {}});
    ASSERT_TRUE(c.ok());
    // Image 12 is missing from C, since it has neither its file nor a smart preview.
    EXPECT_EQ(images(manifest_),
              (std::vector<std::string>{std::to_string(*b) + ":20", std::to_string(*c) + ":10",
                                        std::to_string(*c) + ":11", std::to_string(*c) + ":20",
                                        std::to_string(*c) + ":21", std::to_string(*c) + ":30"}));
    // SQLite's total() gives a floating-point number, hence 0.0. All three folders are recorded,
    // none of them selected.
    EXPECT_EQ(rows(manifest_,
                   "SELECT count(*) || ':' || total(is_selected) AS r FROM lrcat_folders WHERE "
                   "lrcat_id = " +
                       std::to_string(*c)),
              (std::vector<std::string>{"3:0.0"}));
    const auto stored = saved();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].filters, five_stars);
    // With no folder selected, C reads back with empty lists and not with the three folders
    // recorded for it.
    EXPECT_EQ(stored[1], (TrainingData{"/Lib/C.lrcat", {}, {}, {}}));
}

TEST_F(Manifest, AWithdrawalUnselectsForgetsAndRemovesOrphansWithoutTheIndex) {
    // A starts with images 10, 11, 20, 21 and 30, and B with 10 and 11, so their ids overlap.
    ASSERT_TRUE(add({"/Lib/A.lrcat", {1, 2}, {7}, {}}).ok());
    ASSERT_TRUE(add({"/Lib/B.lrcat", {1}, {}, {}}).ok());
    base::log::ScopedCapture capture;
    // Only withdrawals: the index is never attached, so a missing one does no harm.
    apply({{"/Lib/A.lrcat", {2}, {}, {}}, {"/Lib/B.lrcat", {1}, {}, {}}}, dir_ / "missing.db");
    EXPECT_TRUE(capture->contains(Level::Info, "Updated /Lib/A.lrcat in manifest"));
    // A try at attaching the missing index would have left a warning.
    EXPECT_EQ(capture->count(Level::Warn), 0u);
    const auto stored = saved();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], (TrainingData{"/Lib/A.lrcat", {2}, {}, {}}));
    // Folder 1's images and collection 7's image of folder 3 leave; catalog B is untouched
    // although its image ids are the same.
    EXPECT_EQ(images(manifest_), (std::vector<std::string>{"1:20", "1:21", "2:10", "2:11"}));
    // The withdrawn collection takes its memberships along, including the one of image 21, which
    // itself stays.
    EXPECT_TRUE(rows(manifest_, "SELECT collection_id AS r FROM lrcat_collection_images").empty());
}

TEST_F(Manifest, ADiffAddsChangesAndRemovesCatalogsEachOnItsOwn) {
    ASSERT_TRUE(add({"/Lib/A.lrcat", {1}, {}, {}}).ok());
    ASSERT_TRUE(add({"/Lib/Gone.lrcat", {3}, {}, {}}).ok());
    const fs::path broken = dir_ / "broken.db";
    // This index can be attached and has a usable folder table, but its image table lacks the
    // columns the copy needs. The add therefore fails at the images and must leave no part of the
    // catalog behind.
    testing::run_sql(broken,
                     "CREATE TABLE lrcat_folders (root_path, path_from_root, id);"
                     "INSERT INTO lrcat_folders VALUES ('/P/', 'f/', 1);"
                     "CREATE TABLE lrcat_images (folder_id, image_id);");

    LrcatFilteringOptions red;
    red.color_labels = {LrcatColorLabel::Red};
    const TrainingData a{"/Lib//A.lrcat", {1, 3}, {8}, red};  // another spelling of A
    const TrainingData b{"/Lib/B.lrcat", {2}, {}, {}};
    const TrainingData no_index{"/Lib/NoIndex.lrcat", {1}, {}, {}};
    const TrainingData bad{"/Lib/Bad.lrcat", {1}, {}, {}};
    const TrainingData unknown{"/Lib/Unknown.lrcat", {1}, {}, {}};
    auto stored = read_saved_training_data(manifest_);
    ASSERT_TRUE(stored.ok());
    // A is modified by folder 3 and collection 8, Gone is deleted because nothing requests it, and
    // the other four are additions.
    auto diff = compute_training_assets_diff(*stored, {a, b, no_index, bad, unknown});
    // `unknown` has no entry here, so its addition finds no index path, while `no_index` has a
    // path that leads to no file.
    CatalogPathMap<CurrentLrcat> current = {{a.lrcat_path, {a, index_}},
                                            {b.lrcat_path, {b, index_}},
                                            {no_index.lrcat_path, {no_index, dir_ / "none.db"}},
                                            {bad.lrcat_path, {bad, broken}}};

    base::log::ScopedCapture capture;
    // The call succeeds although three of the additions fail. Each failure is logged as a warning
    // and the remaining catalogs are still handled.
    ASSERT_TRUE(apply_training_assets_diff(*db_, diff, current).ok());
    EXPECT_TRUE(capture->contains(Level::Info, "Added /Lib/B.lrcat to manifest"));
    EXPECT_TRUE(capture->contains(Level::Info, "Updated /Lib/A.lrcat in manifest"));
    EXPECT_TRUE(capture->contains(Level::Info, "Removed /Lib/Gone.lrcat from manifest"));
    EXPECT_TRUE(
        capture->contains(Level::Warn,
                          "Failed to add /Lib/NoIndex.lrcat to manifest, unable to attach lrcat "
                          "index: Failed to attach lrcat index database: file does not exist at"));
    EXPECT_TRUE(capture->contains(
        Level::Warn,
        "Failed to add /Lib/Unknown.lrcat to manifest, unable to find lrcat index path"));
    // The chain names the step that failed, which tells this case from the two that never reached
    // the copying.
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to add /Lib/Bad.lrcat to manifest: Failed to add lrcat "
                                  "entry to manifest: Failed to copy images"));

    // A keeps its one row under its first spelling, takes the new filter and gains folder 3 and
    // collection 8; only its red image passes the new filter, so nothing new is copied.
    const auto after = saved();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].lrcat_path, "/Lib/A.lrcat");
    EXPECT_EQ(after[0].folder_ids, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(after[0].collection_ids, (std::vector<std::int64_t>{8}));
    // For a recorded catalog the applied difference replaces the filter, unlike a repeated add,
    // which keeps the old one.
    EXPECT_EQ(after[0].filters, red);
    EXPECT_EQ(after[1], b);
    // The failed catalog left nothing behind, and the removed one took its rows with it.
    EXPECT_EQ(rows(manifest_,
                   "SELECT DISTINCT path AS r FROM lrcat_folders JOIN lrcats ON lrcats.id = "
                   "lrcat_id ORDER BY r"),
              (std::vector<std::string>{"/Lib/A.lrcat", "/Lib/B.lrcat"}));
    // Image 10 is not red but stays, because a new filter does not remove images that are already
    // stored. Image 30 of folder 3 is not red either, and so it is not copied.
    EXPECT_EQ(rows(manifest_,
                   "SELECT path || ':' || image_id AS r FROM lrcat_images JOIN lrcats ON "
                   "lrcats.id = lrcat_id ORDER BY path, image_id"),
              (std::vector<std::string>{"/Lib/A.lrcat:10", "/Lib/A.lrcat:11", "/Lib/B.lrcat:20",
                                        "/Lib/B.lrcat:21"}));
}

TEST_F(Manifest, AnEmptyUpdateIsSkippedAndAnAdditionWithoutIndexIsLeftAlone) {
    ASSERT_TRUE(add({"/Lib/A.lrcat", {1}, {}, {}}).ok());
    const TrainingData a{"/Lib/A.lrcat", {1, 2}, {}, {}};
    // Built by hand, because a computed difference has no entry for a catalog that did not change.
    TrainingAssetsDiff diff;
    // This catalog is in neither the manifest nor the map of current ones, so an empty update has
    // to be skipped before either is needed.
    diff.lrcat_diff["/Lib/Empty.lrcat"] = {DiffKind::Modified, {}};
    // The first inner set holds the folders, the second the collections.
    diff.lrcat_diff["/Lib/A.lrcat"] = {DiffKind::Modified,
                                       {{{{DiffKind::Added, LrcatIdLocal{2}}}}, {}}};
    base::log::ScopedCapture capture;
    // Choosing a folder needs the index to copy its images from. The failed attach is logged, and
    // the call as a whole still succeeds.
    ASSERT_TRUE(
        apply_training_assets_diff(*db_, diff, {{a.lrcat_path, {a, dir_ / "none.db"}}}).ok());
    EXPECT_TRUE(capture->contains(Level::Info,
                                  "Skipping updates in /Lib/Empty.lrcat: the update is empty"));
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to update /Lib/A.lrcat in manifest, unable to attach "
                                  "lrcat index: Failed to attach lrcat index database"));
    // Folder 2 is not even marked as selected, so the next difference will find it missing and try
    // again.
    EXPECT_EQ(saved(), (std::vector<TrainingData>{{"/Lib/A.lrcat", {1}, {}, {}}}));
}

TEST_F(Manifest, UnreadableManifestsFailWithTheirReason) {
    // A manifest with its tables but no catalogs is an empty selection, not an error.
    EXPECT_TRUE(saved().empty());
    // Reading does not create a missing file.
    auto missing = read_saved_training_data(dir_ / "nowhere.db");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to open style assets manifest");
    // The byte 0xff cannot occur in UTF-8, so the path fails before any file is opened.
    EXPECT_EQ(read_saved_training_data(dir_ / "bad\xff.db").error().chain(),
              "Failed to open style assets manifest: Failed to convert path to string");

    // An empty cause is found in every text, so those cases check only the outer message.
    struct Case {
        const char* filters;
        const char* cause;
    };
    // The values go into the SQL as literals: a bare NULL, JSON that breaks off, and valid JSON
    // that is an array where saved filters are an object.
    for (const Case& c : {Case{"NULL", "Invalid column type Null"}, Case{"'{\"rating\": ['", ""},
                          Case{"'[\"NotAColour\"]'", ""}}) {
        SCOPED_TRACE(c.filters);
        // The old row is deleted first, so that each case reads only its own.
        testing::run_sql(manifest_, std::string("DELETE FROM lrcats; INSERT INTO lrcats (path, "
                                                "active_filters) VALUES ('/A.lrcat', ") +
                                        c.filters + ");");
        auto read = read_saved_training_data(manifest_);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(), "Failed to get style training assets");
        EXPECT_THAT(read.error().chain(), HasSubstr(c.cause));
    }
}

TEST_F(Manifest, APathThatIsNotUtf8IsStoredAndMatchedInItsReplacedForm) {
    // The byte 0xe9 followed by "." is not valid UTF-8. It is stored as the replacement character
    // U+FFFD, the three bytes ef bf bd in the expected path.
    const TrainingData odd{"/Lib/Caf\xe9.lrcat", {1}, {}, {}};
    auto first = add(odd);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    // The second add has to look for the replaced form. A search for the raw bytes would miss the
    // row from the first add.
    auto second = add(odd);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(rows(manifest_, "SELECT path AS r FROM lrcats"),
              (std::vector<std::string>{"/Lib/Caf\xef\xbf\xbd.lrcat"}));
    // Read back in that form, the difference sees another path, but the catalog is still
    // requested: it is neither removed nor doubled, whatever order the entries come in.
    apply({odd});
    // The difference here holds a deletion of the stored form and an addition of the raw one, both
    // of which mean this one row.
    EXPECT_EQ(rows(manifest_, "SELECT path AS r FROM lrcats").size(), 1u);
    EXPECT_EQ(images(manifest_), (std::vector<std::string>{"1:10", "1:11"}));
}

TEST_F(Manifest, FiltersOfRecordedCatalogsAreSavedAndNewOnesKeepTheirOwn) {
    ASSERT_TRUE(add({"/Lib/A.lrcat", {1}, {}, {}}).ok());
    LrcatFilteringOptions picked;
    picked.picked_status = {LrcatPickedStatus::Flagged};
    LrcatFilteringOptions bw;
    bw.colour_type = LrcatColourType::BW;
    // "/Lib/./A.lrcat" is the recorded A in another spelling. Its selection is unchanged, so the
    // difference has no entry for it, and its filter arrives through the map of current catalogs
    // alone.
    apply({{"/Lib/./A.lrcat", {1}, {}, picked}, {"/Lib/N.lrcat", {2}, {}, bw}});
    // Only the fields that are set appear in the stored JSON. A keeps its first spelling.
    EXPECT_EQ(rows(manifest_, "SELECT path || ' ' || active_filters AS r FROM lrcats ORDER BY id"),
              (std::vector<std::string>{"/Lib/A.lrcat {\"picked_status\":[\"Flagged\"]}",
                                        "/Lib/N.lrcat {\"colour_type\":\"bw\"}"}));

    // A failing filter write is the one error the diff returns.
    testing::run_sql(manifest_,
                     "CREATE TRIGGER no_filters BEFORE UPDATE OF active_filters ON lrcats BEGIN "
                     "SELECT RAISE(ABORT, 'filters are frozen'); END;");
    // An UPDATE OF trigger fires when the column is named in the update, whether or not its value
    // changes, so this write fails even with a filter that could be stored.
    auto saved_filters = save_active_filters(*db_, {{"/Lib/A.lrcat", {1}, {}, {}}});
    ASSERT_FALSE(saved_filters.ok());
    EXPECT_EQ(saved_filters.error().message(), "Failed to update active filters for /Lib/A.lrcat");
    EXPECT_THAT(saved_filters.error().chain(), HasSubstr("filters are frozen"));
    CatalogPathMap<CurrentLrcat> current = {
        {"/Lib/A.lrcat", {{"/Lib/A.lrcat", {1}, {}, {}}, index_}}};
    // The difference is empty, yet the filters of the current catalogs are still written, and that
    // error is returned instead of being logged.
    EXPECT_FALSE(apply_training_assets_diff(*db_, {}, current).ok());
}

// ---------------------------------------------------------------------------------------------
// A manifest fed by the index the build makes of a catalog that the sqlite3 shell loaded.

TEST(ManifestFromCatalog, ReadsBackExactlyTheSelectionAfterFoldersMove) {
    // Declared first, so the folder outlives the connections that the rest of the test opens in
    // it.
    const base::testing::TempDir dir("rurerizivo");
    const fs::path catalog = testing::write_wedding_catalog(dir.path());
    // The manifest is fed from this index: images 1000 and 1001 in folder 10 and 1004 in folder
    // 11.
    const fs::path index = testing::build_catalog_index(catalog, dir / "root");

    const fs::path manifest = dir / "style-assets" / "assets.db";
    fs::create_directories(manifest.parent_path());
    {
        // The block closes this connection again, and each later request opens its own.
        auto db = LrcatConnection::open_read_write(manifest.native());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(create_manifest_schema(*db).ok());
    }
    // One whole request: read the stored selection, compute the difference to the new one and
    // apply it with the catalog's index at hand.
    const auto request_training = [&](const TrainingData& requested) {
        auto stored = read_saved_training_data(manifest);
        ASSERT_TRUE(stored.ok()) << stored.error().chain();
        const auto diff = compute_training_assets_diff(*stored, {requested});
        auto db = LrcatConnection::open_read_write(manifest.native());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(apply_training_assets_diff(*db, diff, {{catalog, {requested, index}}}).ok());
    };
    // The files that training would read, in the order they are reported.
    const auto source_images = [&]() {
        auto db = LrcatConnection::open_own_read_only(manifest);
        auto files = get_source_files_by_lrcat(*db);
        EXPECT_TRUE(files.ok()) << files.error().chain();
        std::vector<std::string> names;
        for (const auto& lrcat : files.value_or({})) {
            for (const auto& file : lrcat.files) {
                // Relative to the temporary folder, whose name must not show up in the expected
                // paths.
                names.push_back(fs::relative(file.file_path, dir.path()).string());
            }
        }
        return names;
    };

    const TrainingData ceremony{catalog, {10}, {}, {}};
    request_training(ceremony);
    EXPECT_EQ(read_saved_training_data(manifest).value(), (std::vector<TrainingData>{ceremony}));
    // One image of folder 10 has its original on disk. The other, 1001, has only a smart preview,
    // so its DNG is listed in place of the original.
    EXPECT_EQ(
        source_images(),
        (std::vector<std::string>{
            "Wedding/Ceremony/IMG_0001.CR3",
            "Catalog Smart Previews.lrdata/1/1A2B/1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809.dng"}));

    // The party instead of the ceremony, and the favourites collection besides.
    const TrainingData party{catalog, {11}, {20}, {}};
    request_training(party);
    // Folder 10 is withdrawn and folder 11 chosen within one difference, and what reads back is
    // exactly the new request.
    EXPECT_EQ(read_saved_training_data(manifest).value(), (std::vector<TrainingData>{party}));
    // IMG_0001.CR3 stays although its folder was dropped, because collection 20 selects it. The
    // smart preview of 1001 leaves with the folder.
    EXPECT_EQ(source_images(), (std::vector<std::string>{"Wedding/Ceremony/IMG_0001.CR3",
                                                         "Wedding/Party/IMG_0004.CR3"}));

    // Nothing requested any more: the catalog leaves the manifest.
    {
        // The map of current catalogs is empty as well, so the removal has to work without an
        // index.
        auto stored = read_saved_training_data(manifest);
        auto db = LrcatConnection::open_read_write(manifest.native());
        ASSERT_TRUE(
            apply_training_assets_diff(*db, compute_training_assets_diff(*stored, {}), {}).ok());
    }
    // The catalog's row and its images must both be gone, so the selection and the source files
    // are checked separately.
    EXPECT_TRUE(read_saved_training_data(manifest).value().empty());
    EXPECT_TRUE(source_images().empty());
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
