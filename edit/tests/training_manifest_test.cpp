// A style's training-assets manifest as the training flow keeps it: created when missing,
// kept aside when unreadable, brought to each request by its difference only, and read back
// as the training files that are on disk. The catalog indexes are real index databases with
// real files behind their images.

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/tests/training_fixture.hpp"
#include "edit/training/manifest.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::edit::training {
namespace {

namespace fs = std::filesystem;
namespace lq = rurerizivo::lrcat_query;
namespace rt = rurerizivo::testing;
using base::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::CatalogImage;
using testing::training_request;

class TrainingManifest : public ::testing::Test {
  protected:
    fs::path catalog(const std::string& name, const std::vector<CatalogImage>& images,
                     const std::vector<rt::IndexMembership>& memberships = {}) {
        return testing::write_indexed_catalog(dir_.path(), derived(), name, images, memberships);
    }
    static TrainingData request(const fs::path& lrcat, std::vector<std::int64_t> folders,
                                std::vector<std::int64_t> collections) {
        return training_request(lrcat, std::move(folders), std::move(collections));
    }
    fs::path derived() const { return dir_ / "derived-data"; }
    fs::path manifest() const { return training_assets_manifest_path(dir_ / "ws", style_); }

    base::Result<std::vector<TrainingFile>> build(const std::vector<TrainingData>& lrcats) {
        return build_training_assets_manifest(manifest(), style_, lrcats,
                                              training_catalog_map(lrcats, derived()));
    }
    std::vector<TrainingFile> built(const std::vector<TrainingData>& lrcats) {
        auto files = build(lrcats);
        EXPECT_TRUE(files.ok()) << (files.ok() ? "" : files.error().chain());
        return files.ok() ? *files : std::vector<TrainingFile>{};
    }
    static std::vector<std::int64_t> ids(const std::vector<TrainingFile>& files) {
        std::vector<std::int64_t> out;
        for (const auto& file : files) out.push_back(file.source.image_id);
        return out;
    }
    // "lrcat:image" of every recorded image, and other whole-table texts.
    std::vector<std::string> rows(const std::string& sql) const {
        auto db = lq::LrcatConnection::open_own_read_only(manifest());
        EXPECT_TRUE(db.ok());
        auto listed = lq::query(*db, sql, {}, [](const lq::Row& row) { return row.get_text("r"); });
        EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error().chain());
        return listed.ok() ? *listed : std::vector<std::string>{};
    }
    std::vector<std::string> images() const {
        return rows(
            "SELECT lrcat_id || ':' || image_id AS r FROM lrcat_images ORDER BY lrcat_id, "
            "image_id");
    }
    std::vector<std::string> everything() const {
        std::vector<std::string> all;
        for (const char* sql :
             {"SELECT id || path || active_filters AS r FROM lrcats ORDER BY id",
              "SELECT lrcat_id || ':' || id || ':' || root_path || path_from_root || is_selected "
              "AS r "
              "FROM lrcat_folders ORDER BY 1",
              "SELECT lrcat_id || ':' || id || name AS r FROM lrcat_collections ORDER BY 1",
              "SELECT lrcat_id || ':' || collection_id || ':' || image_id AS r FROM "
              "lrcat_collection_images ORDER BY 1",
              "SELECT lrcat_id || ':' || image_id || ':' || file_name || image_uuid AS r FROM "
              "lrcat_images ORDER BY 1"}) {
            for (auto& row : rows(sql)) all.push_back(std::move(row));
        }
        return all;
    }

    base::testing::TempDir dir_{"training-manifest"};
    base::Uuid style_ = base::Uuid::new_v4();
};

TEST_F(TrainingManifest, AMissingManifestIsCreatedAndEveryCatalogAdded) {
    const auto a = catalog("a", {{1, 10}, {2, 10}, {3, 11}, {4, 12}, {5, 10, false, false}});
    const auto b = catalog("b", {{7, 20}, {8, 21, false}}, {{5, 8}});
    base::log::ScopedCapture capture(Level::Debug);
    const auto files = built({request(a, {10, 11}, {}), request(b, {20}, {5})});

    EXPECT_TRUE(fs::exists(manifest()));
    EXPECT_EQ(manifest().parent_path().filename(), style_.to_hyphenated());
    EXPECT_TRUE(capture->contains(Level::Info, "creating a new manifest database"));
    // Catalog a first (its manifest id is 1), each catalog's images by id; image 5 has
    // neither file nor smart preview and is never recorded; image 8 is recorded through its
    // collection but its file is gone, so it is left out of the files.
    EXPECT_THAT(ids(files), ElementsAre(1, 2, 3, 7));
    EXPECT_THAT(images(), ElementsAre("1:1", "1:2", "1:3", "2:7", "2:8"));
    EXPECT_EQ(files[0].lrcat_path, a);
    EXPECT_EQ(files[3].lrcat_path, b);
    EXPECT_EQ(files[0].source.file_path, dir_ / "photos-a" / "folder10" / "IMG_1.CR3");
    EXPECT_EQ(files[0].asset_id(), lq::image_uuid_from_text("UUID-1"));
    EXPECT_TRUE(capture->contains(Level::Info, "Skipping training file " +
                                                   (dir_ / "photos-b/folder21/IMG_8.CR3").native() +
                                                   " as it is not available on disk"));
    EXPECT_TRUE(capture->contains(Level::Info, "Added " + a.native() + " to manifest"));

    // The same request again changes no row and finds the same files.
    const auto before = everything();
    capture->clear();
    EXPECT_EQ(ids(built({request(a, {10, 11}, {}), request(b, {20}, {5})})), ids(files));
    EXPECT_EQ(everything(), before);
    EXPECT_FALSE(capture->contains("creating a new manifest database"));
    EXPECT_FALSE(capture->contains(Level::Warn, ""));

    // The resumed upload's reading lists what is recorded, on disk or not.
    auto recorded = read_manifest_training_files(manifest());
    ASSERT_TRUE(recorded.ok()) << recorded.error().chain();
    EXPECT_THAT(ids(*recorded), ElementsAre(1, 2, 3, 7, 8));
}

TEST_F(TrainingManifest, AWithdrawnFolderTakesItsImagesOutWithoutTheIndex) {
    const auto a = catalog("a", {{1, 10}, {2, 10}, {3, 11}, {4, 11}}, {{9, 4}});
    built({request(a, {10, 11}, {9})});
    EXPECT_THAT(images(), ElementsAre("1:1", "1:2", "1:3", "1:4"));

    // Only a withdrawal: the index is not needed, so its loss does not matter.
    fs::remove(training_catalog_map({request(a, {}, {})}, derived()).at(a).index_path);
    base::log::ScopedCapture capture(Level::Info);
    const auto files = built({request(a, {10}, {9})});
    // Image 4 stays through its collection; image 3 goes with its folder.
    EXPECT_THAT(ids(files), ElementsAre(1, 2, 4));
    EXPECT_THAT(images(), ElementsAre("1:1", "1:2", "1:4"));
    EXPECT_TRUE(capture->contains(Level::Info, "Updated " + a.native() + " in manifest"));
    auto saved = lq::read_saved_training_data(manifest());
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_THAT(saved->front().folder_ids, ElementsAre(10));

    // Withdrawing the collection too leaves only folder 10's images.
    EXPECT_THAT(ids(built({request(a, {10}, {})})), ElementsAre(1, 2));
}

TEST_F(TrainingManifest, ACatalogWithoutItsIndexIsSkippedAndTheOthersApplied) {
    const auto a = catalog("a", {{1, 10}});
    const fs::path lost = dir_ / "lost.lrcat";
    base::log::ScopedCapture capture(Level::Info);
    const auto files = built({request(lost, {1}, {}), request(a, {10}, {})});
    EXPECT_THAT(ids(files), ElementsAre(1));
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to add " + lost.native() +
                                                   " to manifest, unable to attach lrcat index: "));
    // The lost catalog left nothing behind and is tried again next time.
    EXPECT_THAT(rows("SELECT path AS r FROM lrcats"), ElementsAre(a.native()));
}

TEST_F(TrainingManifest, AnUnreadableManifestIsKeptAsideAndANewOneMade) {
    const auto a = catalog("a", {{1, 10}, {2, 10}});
    fs::create_directories(manifest().parent_path());
    std::ofstream(manifest()) << "this is not a database, but it may hold someone's work";
    std::ofstream(manifest().parent_path() / "notes.txt") << "kept";

    base::log::ScopedCapture capture(Level::Info);
    EXPECT_THAT(ids(built({request(a, {10}, {})})), ElementsAre(1, 2));

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(manifest().parent_path())) {
        if (entry.path().filename().native().starts_with("assets.db.corrupt-")) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside.front());
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(kept, HasSubstr("someone's work"));
    EXPECT_TRUE(fs::exists(manifest().parent_path() / "notes.txt"));
    EXPECT_TRUE(capture->contains(Level::Warn, "Kept the unreadable training assets manifest"));
}

TEST_F(TrainingManifest, FailuresThatEndTheJob) {
    // A manifest path whose folder cannot be made: a file stands where the style-assets
    // folder would be.
    fs::create_directories(dir_ / "ws");
    std::ofstream(dir_ / "ws" / "style-assets") << "x";
    auto failed = build({});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to get current training dataset");
    EXPECT_THAT(failed.error().chain(), HasSubstr("Failed to create manifest database"));

    auto unread = read_manifest_training_files(dir_ / "nowhere" / "assets.db");
    ASSERT_FALSE(unread.ok());
    EXPECT_EQ(unread.error().message(), "Failed to open style assets manifest");
}

}  // namespace
}  // namespace tavo::edit::training
