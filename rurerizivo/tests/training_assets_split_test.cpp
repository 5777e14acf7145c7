// The catalogs a manifest lists, and a manifest split into a new style's manifest holding
// only some of its images.

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/source_files.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs `sql` on a read-only connection of its own, so it sees what is committed in the file. The
// query must name its single column r. A failure to open or to query is recorded and gives an
// empty list.
std::vector<std::string> rows(const fs::path& db_path, const std::string& sql) {
    auto db = LrcatConnection::open_own_read_only(db_path);
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return {};
    auto result = query(*db, sql, {}, [](const Row& row) { return row.get_text("r"); });
    EXPECT_TRUE(result.ok()) << result.error().chain();
    return result.value_or({});
}

// Every row of every manifest table, as text.
std::string dump(const fs::path& manifest) {
    std::string out;
    for (const char* table : {"lrcats", "lrcat_folders", "lrcat_collections",
                              "lrcat_collection_images", "lrcat_images"}) {
        // A table without rows leaves just its name and a colon. The test of bad sources looks for
        // exactly that line for lrcats.
        out += std::string(table) + ":";
        for (const auto& row :
             rows(manifest, std::string("SELECT quote(json_array(*)) AS r FROM (SELECT * FROM ") +
                                table + ") ORDER BY r")) {
            out += row + ";";
        }
        out += "\n";
    }
    return out;
}

// A source manifest of two catalogs whose folder, collection and image ids collide: A holds
// folder 1 (images 10, 11), folder 2 (image 20) and collection 7 (image 11); B holds folder 1
// (images 10, 30) and collection 7 (image 10). A third catalog C has nothing selected.
class Split : public ::testing::Test {
  protected:
    void SetUp() override {
        // Images 11 and 10 of A are in folder 1 and 20 is in folder 2. Collection 7 holds 11,
        // which is thus reachable both by folder and by collection.
        testing::write_index_db(dir_ / "a.db",
                                {{.image_id = 10, .folder_id = 1},
                                 {.image_id = 11, .folder_id = 1},
                                 {.image_id = 20, .folder_id = 2}},
                                {{7, 11}});
        testing::write_index_db(
            dir_ / "b.db",
            {{.image_id = 10, .folder_id = 1, .rating = 4}, {.image_id = 30, .folder_id = 1}},
            {{7, 10}});
        // SQLite creates a missing database file but not the folders above it.
        fs::create_directories(source_.parent_path());
        auto db = LrcatConnection::open_read_write(source_.native());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(create_manifest_schema(*db).ok());
        // Image 10 of B has four stars and image 30 has no rating, so both pass this filter and B
        // still keeps two images.
        LrcatFilteringOptions stars;
        stars.star_ratings = {LrcatStarRating::FourStars, LrcatStarRating::NoStar};
        // The order fixes the ids: A becomes catalog 1, B 2 and C 3, which the deletion below and
        // the expected rows rely on. C selects no folder and no collection, which takes every
        // present image of b.db, so its images have to be deleted afterwards.
        for (const auto& [data, index] : std::vector<std::pair<TrainingData, fs::path>>{
                 {{"/Lib/A.lrcat", {1, 2}, {7}, {}}, dir_ / "a.db"},
                 {{"/Lib/B.lrcat", {1}, {7}, stars}, dir_ / "b.db"},
                 {{"/Lib/C.lrcat", {}, {}, {}}, dir_ / "b.db"}}) {
            // The index has to be attached before the catalog is added, because the add copies its
            // rows from it.
            auto attached = attach_lrcat_index_database(*db, index);
            ASSERT_TRUE(attached.ok());
            ASSERT_TRUE(add_lrcat_to_manifest(*db, data).ok());
        }
        // C keeps no image, so it lists with a count of 0.
        testing::run_sql(source_, "DELETE FROM lrcat_images WHERE lrcat_id = 3;");
    }

    // The paths below are built from this member, so it has to be declared before them. Source and
    // target lie in sibling folders, since a split empties the target's folder.
    base::testing::TempDir dir_{"rurerizivo"};
    fs::path source_ = dir_ / "style-assets" / "source" / "assets.db";
    fs::path target_ = dir_ / "style-assets" / "target" / "assets.db";
};

TEST_F(Split, ListsCatalogsInIdOrderWithTheirCounts) {
    auto listed = list_manifest_lrcats(source_);
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    LrcatFilteringOptions stars;
    stars.star_ratings = {LrcatStarRating::FourStars, LrcatStarRating::NoStar};
    // The last value is the image count. A has 3 (images 10, 11 and 20), with 11 counted once
    // although both its folder and its collection select it.
    EXPECT_EQ(*listed, (std::vector<ManifestLrcat>{{"/Lib/A.lrcat", {1, 2}, {7}, {}, 3},
                                                   {"/Lib/B.lrcat", {1}, {7}, stars, 2},
                                                   {"/Lib/C.lrcat", {}, {}, {}, 0}}));
    // Listing a file that does not exist is an error, not an empty list.
    auto missing = list_manifest_lrcats(dir_ / "nowhere.db");
    EXPECT_FALSE(missing.ok());
}

TEST_F(Split, CopiesOnlyTheChosenImagesOfEachCatalog) {
    const std::string before = dump(source_);
    fs::create_directories(target_.parent_path());
    // A file left from earlier in the target's folder, to show that the split clears the folder.
    std::ofstream(target_.parent_path() / "stale.jpg") << "old";

    // The chosen images as the training files name them: image 11 of A and image 10 of B,
    // plus an image A does not hold and a repeat.
    auto db = LrcatConnection::open_own_read_only(source_);
    auto files = get_source_files_by_lrcat(*db);
    ASSERT_TRUE(files.ok()) << files.error().chain();
    // C is reported as well, although it has no images left.
    ASSERT_EQ(files->size(), 3u);
    std::vector<ManifestImage> chosen;
    for (const auto& lrcat : *files) {
        for (const auto& file : lrcat.files) {
            // The catalog has to be matched together with the image, because both A and B hold an
            // image 10.
            if ((lrcat.lrcat_path == "/Lib/A.lrcat" && file.image_id == 11) ||
                (lrcat.lrcat_path == "/Lib/B.lrcat" && file.image_id == 10)) {
                chosen.push_back({lrcat.lrcat_id, file.image_id});
            }
        }
    }
    ASSERT_EQ(chosen.size(), 2u);
    // Neither index holds an image 99. It must be passed over without failing the split, and the
    // repeat after it must not be copied twice.
    chosen.push_back({(*files)[0].lrcat_id, 99});
    chosen.push_back(chosen[0]);

    auto split = split_training_data_manifest(source_, target_, chosen);
    ASSERT_TRUE(split.ok()) << split.error().chain();
    EXPECT_FALSE(fs::exists(target_.parent_path() / "stale.jpg"));
    // The catalogs keep their ids and filters. C has no chosen image and therefore gets no row.
    EXPECT_EQ(
        rows(target_, "SELECT id || ' ' || path || ' ' || active_filters AS r FROM lrcats"),
        (std::vector<std::string>{"1 /Lib/A.lrcat {}",
                                  "2 /Lib/B.lrcat {\"star_ratings\":[\"FourStars\",\"NoStar\"]}"}));
    // Catalog 1 gives image 11 and catalog 2 gives image 10. Image 10 of A stays out, although its
    // id was chosen for B.
    EXPECT_EQ(rows(target_, "SELECT lrcat_id || ':' || image_id AS r FROM lrcat_images ORDER BY r"),
              (std::vector<std::string>{"1:11", "2:10"}));
    // A's folder 2 is absent because its only image, 20, was not chosen. The last part of "1:1:1"
    // says that the folder is still marked as selected.
    EXPECT_EQ(rows(target_,
                   "SELECT lrcat_id || ':' || id || ':' || is_selected AS r FROM lrcat_folders "
                   "ORDER BY r"),
              (std::vector<std::string>{"1:1:1", "2:1:1"}));
    // Collection 7 exists in both catalogs, and each keeps only its own membership.
    EXPECT_EQ(rows(target_,
                   "SELECT lrcat_id || ':' || collection_id || ':' || image_id AS r FROM "
                   "lrcat_collection_images ORDER BY r"),
              (std::vector<std::string>{"1:7:11", "2:7:10"}));
    EXPECT_EQ(rows(target_, "SELECT lrcat_id || ':' || id AS r FROM lrcat_collections ORDER BY r"),
              (std::vector<std::string>{"1:7", "2:7"}));
    // The split is a manifest like any other, and the source is as it was.
    auto saved = read_saved_training_data(target_);
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    EXPECT_EQ(saved->size(), 2u);
    EXPECT_EQ(dump(source_), before);
}

TEST_F(Split, RefusesTargetsThatWouldLoseTheSourceAndBadSources) {
    const std::string before = dump(source_);
    // Emptying the target's folder would delete the source in each of these: the source itself, a
    // file beside it, a file in the folder above it, and the source's folder spelled with an extra
    // ".".
    for (const fs::path& target :
         {source_, source_.parent_path() / "other.db", source_.parent_path().parent_path() / "x.db",
          source_.parent_path() / "." / "y.db"}) {
        SCOPED_TRACE(target.native());
        auto split = split_training_data_manifest(source_, target, {{1, 10}});
        ASSERT_FALSE(split.ok());
        // message() is the outermost text alone, while chain() joins it with its causes, so the
        // reason is searched for in the chain.
        EXPECT_EQ(split.error().message(), "Failed to initialize new split training data manifest");
        EXPECT_THAT(split.error().chain(), HasSubstr("lies in the target's folder"));
    }
    EXPECT_EQ(dump(source_), before);

    // The source is opened through a URI, and a relative path cannot be turned into one.
    auto relative = split_training_data_manifest("relative/assets.db", target_, {{1, 10}});
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().chain(),
              "Failed to convert source database path into URI: Failed to convert path to URL: "
              "relative/assets.db");

    // A source that is not a manifest fails on the first copy, and the target holds no part
    // of the split.
    testing::run_sql(dir_ / "plain.db", "CREATE TABLE t (x);");
    // Nothing in this test creates the target's folder, so the split has to do it. The plain
    // database opens without trouble, and the failure comes only when image 10 is copied.
    auto plain = split_training_data_manifest(dir_ / "plain.db", target_, {{1, 10}});
    ASSERT_FALSE(plain.ok());
    EXPECT_THAT(plain.error().chain(),
                HasSubstr("Failed to migrate image 10 to split training data manifest"));
    // The target has its tables by now, but its lrcats table is empty.
    EXPECT_THAT(dump(target_), HasSubstr("lrcats:\n"));
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
