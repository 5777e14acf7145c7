// A catalog's folders and collections read from the catalog the sqlite3 shell loaded, counted
// on its built index, and merged with what a style's manifest records.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lib.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace tavo::rurerizivo {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using lrcat_query::TrainingData;

template <typename Summary>
std::vector<Summary> by_id(std::vector<Summary> summaries) {
    std::sort(summaries.begin(), summaries.end(),
              [](const Summary& a, const Summary& b) { return a.id < b.id; });
    return summaries;
}

class CatalogListing : public ::testing::Test {
  protected:
    void SetUp() override {
        catalog_ = testing::write_wedding_catalog(dir_.path());
        // Not listed: a smart collection, and a folder that cannot be read.
        testing::run_sql(catalog_,
                         "INSERT INTO AgLibraryCollection VALUES (22, 'Smart', "
                         "'com.adobe.ag.library.smart_collection', 0);"
                         "INSERT INTO AgLibraryFolder VALUES (12, NULL, 1);");
        root_ = dir_ / "Wedding/";
    }

    void build_index() { testing::build_catalog_index(catalog_, dir_ / "index-root"); }

    // The style's manifest recording the catalog with the given selection.
    void record(const TrainingData& data) {
        const fs::path manifest = style_assets_manifest_path(dir_ / "data", style_);
        fs::create_directories(manifest.parent_path());
        auto db = lrcat_query::LrcatConnection::open_read_write(manifest.native());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(lrcat_query::create_manifest_schema(*db).ok());
        auto attached = lrcat_query::attach_lrcat_index_database(
            *db, lrcat_index_folder(dir_ / "index-root", catalog_) / "index.db");
        ASSERT_TRUE(attached.ok()) << attached.error().chain();
        auto added = lrcat_query::add_lrcat_to_manifest(*db, data);
        ASSERT_TRUE(added.ok()) << added.error().chain();
    }

    std::vector<LrcatFolderSummary> folders(const LrcatFilteringOptions& options = {},
                                            bool with_style = true) {
        return by_id(list_lrcat_folders(catalog_, options,
                                        with_style ? std::optional(style_) : std::nullopt,
                                        dir_ / "index-root", dir_ / "data"));
    }
    std::vector<LrcatCollectionSummary> collections(bool with_style = true) {
        return by_id(list_lrcat_collections(catalog_, {},
                                            with_style ? std::optional(style_) : std::nullopt,
                                            dir_ / "index-root", dir_ / "data"));
    }

    base::testing::TempDir dir_{"rurerizivo"};
    fs::path catalog_;
    std::string root_;
    base::Uuid style_ = base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0").value();
};

TEST_F(CatalogListing, ReadsFoldersAndCollectionsOfTheCatalog) {
    base::log::ScopedCapture capture;
    auto catalog = lrcat_query::LrcatConnection::open(catalog_);
    ASSERT_TRUE(catalog.ok());
    auto read = rurerizivo::get_folders(*catalog);
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ(*read, (std::vector<LrcatFolder>{{root_ + "Ceremony/", 10}, {root_ + "Party/", 11}}));
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to map row to folder, the folder is omitted from the "
                                  "results. Error: Invalid column type Null"));
    auto listed = rurerizivo::get_collections(*catalog);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, (std::vector<LrcatCollection>{{"Favourites", 20}}));

    // Root paths with and without their closing slash, and a folder path that is absolute.
    testing::run_sql(
        catalog_,
        "UPDATE AgLibraryRootFolder SET absolutePath = '/Volumes/Photos';"
        "UPDATE AgLibraryFolder SET pathFromRoot = '/Elsewhere/' WHERE id_local = 11;");
    auto reopened = lrcat_query::LrcatConnection::open(catalog_);
    EXPECT_EQ(rurerizivo::get_folders(*reopened).value(),
              (std::vector<LrcatFolder>{{"/Volumes/Photos/Ceremony/", 10}, {"/Elsewhere/", 11}}));
}

TEST_F(CatalogListing, CountsEachFolderAndCollectionOnTheIndex) {
    build_index();
    // The ceremony's two images, the latest developed at 600002000; the party's one image was
    // never developed.
    EXPECT_EQ(folders({}, false),
              (std::vector<LrcatFolderSummary>{{600002000.0, root_ + "Ceremony/", 10, 2, true},
                                               {std::nullopt, root_ + "Party/", 11, 1, true}}));
    LrcatFilteringOptions four_stars;
    four_stars.star_ratings = {lrcat_query::LrcatStarRating::FourStars};
    EXPECT_EQ(folders(four_stars, false),
              (std::vector<LrcatFolderSummary>{{600002000.0, root_ + "Ceremony/", 10, 0, true},
                                               {std::nullopt, root_ + "Party/", 11, 1, true}}));
    EXPECT_EQ(collections(false),
              (std::vector<LrcatCollectionSummary>{{600002000.0, "Favourites", 20, 1, true}}));
    // With a style id but no manifest, the catalog's entries stand alone.
    EXPECT_EQ(folders().size(), 2u);
}

TEST_F(CatalogListing, MergesWhatTheStylesManifestRecords) {
    build_index();
    record({catalog_, {10, 11}, {20}, {}});
    // Another catalog of the same style with the same folder and collection ids counts for
    // itself only.
    record({"/Elsewhere/Other.lrcat", {10, 11}, {20}, {}});
    // The manifest holds fewer ceremony images once one leaves it; its count wins.
    testing::run_sql(style_assets_manifest_path(dir_ / "data", style_),
                     "DELETE FROM lrcat_images WHERE image_id = 1001 AND lrcat_id = 1;");
    base::log::ScopedCapture capture;
    EXPECT_EQ(folders(),
              (std::vector<LrcatFolderSummary>{{600002000.0, root_ + "Ceremony/", 10, 1, true},
                                               {std::nullopt, root_ + "Party/", 11, 1, true}}));
    EXPECT_EQ(collections(),
              (std::vector<LrcatCollectionSummary>{{600002000.0, "Favourites", 20, 1, true}}));
    EXPECT_FALSE(capture->contains("Failed to get folders from manifest"));

    // Without an index the manifest's entries still show, as known to the manifest only.
    fs::remove_all(dir_ / "index-root");
    capture->clear();
    EXPECT_EQ(folders(),
              (std::vector<LrcatFolderSummary>{{600002000.0, root_ + "Ceremony/", 10, 1, false},
                                               {std::nullopt, root_ + "Party/", 11, 1, false}}));
    EXPECT_TRUE(capture->contains(Level::Debug,
                                  "Failed to get folders from " + catalog_.native() +
                                      ": Failed to open lrcat index file, ensure the index has "
                                      "been built"));
    EXPECT_EQ(collections(),
              (std::vector<LrcatCollectionSummary>{{600002000.0, "Favourites", 20, 1, false}}));
    EXPECT_TRUE(folders({}, false).empty());
}

TEST_F(CatalogListing, OnlySelectedManifestFoldersAreMergedAndBrokenPartsAreLeftOut) {
    build_index();
    record({catalog_, {}, {20}, {}});
    fs::remove_all(dir_ / "index-root");
    // No folder is selected; the collection still lists.
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(collections().size(), 1u);

    // An index that cannot answer the filter leaves every folder out with a warning each.
    const fs::path index = lrcat_index_folder(dir_ / "index-root", catalog_) / "index.db";
    fs::create_directories(index.parent_path());
    testing::run_sql(index, "CREATE TABLE lrcat_images (folder_id);");
    base::log::ScopedCapture capture;
    EXPECT_TRUE(folders({}, false).empty());
    EXPECT_TRUE(capture->contains(Level::Warn, "Skipping folder LrcatFolder { path: \"" + root_ +
                                                   "Ceremony/\", folder_id: 10 } in " +
                                                   catalog_.native() +
                                                   ", error: Failed to get images in lrcat "
                                                   "folder: Failed to filter files in folders"));
    EXPECT_TRUE(collections(false).empty());
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Skipping collection LrcatCollection { name: "
                                  "\"Favourites\", collection_id: 20 }"));

    // A manifest that cannot be read leaves only the catalog part.
    testing::run_sql(style_assets_manifest_path(dir_ / "data", style_), "DROP TABLE lrcats;");
    capture->clear();
    EXPECT_TRUE(folders().empty());
    EXPECT_TRUE(capture->contains(Level::Debug,
                                  "Failed to get folders from manifest of "
                                  "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0: "));
    EXPECT_TRUE(collections().empty());
    EXPECT_TRUE(capture->contains(Level::Debug, "Failed to get collections from manifest of "));
}

}  // namespace
}  // namespace tavo::rurerizivo
