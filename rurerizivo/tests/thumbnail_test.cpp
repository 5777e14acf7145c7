// Thumbnails chosen from an index written by the test, with the pyramid levels of a
// previews.db beside the catalog.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/thumbnail.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using ::testing::HasSubstr;

// An index of six images in which 1, 2 and 3 qualify as thumbnails. Their history timestamps 30,
// 20 and 10 fix the expected order, newest first.
class Thumbnails : public ::testing::Test {
  protected:
    void SetUp() override {
        using testing::IndexImage;
        // Image 2 has no original but a smart preview, so it still counts as present. Image 4 has
        // the newest timestamp of all, so it would come first if unedited images were let in.
        testing::write_index_db(
            index_,
            {
                {.image_id = 1,
                 .folder_id = 10,
                 .edit_count = 1,
                 .last_history_step_timestamp = 30.0},
                {.image_id = 2,
                 .folder_id = 10,
                 .edit_count = 2,
                 .last_history_step_timestamp = 20.0,
                 .smart_preview_exists = 1,
                 .file_exists = 0},
                {.image_id = 3,
                 .folder_id = 11,
                 .edit_count = 1,
                 .last_history_step_timestamp = 10.0},
                // Not chosen: unedited, missing, monochrome.
                {.image_id = 4, .folder_id = 10, .last_history_step_timestamp = 40.0},
                {.image_id = 5, .folder_id = 10, .edit_count = 1, .file_exists = 0},
                {.image_id = 6, .folder_id = 10, .edit_count = 1, .is_edited_monochrome = 1},
            },
            {{20, 1}, {21, 1}, {20, 3}});
        // Runs after the index is written, because it replaces the uuids and the 'AB' orientation
        // given there. Image 1 becomes '0F1E2D3C-0000-1', the key of its pyramid rows below. 'DA'
        // is a known orientation, 'xx' is not.
        testing::run_sql(index_,
                         "UPDATE lrcat_images SET file_uuid = '0F1E2D3C-0000-' || image_id;"
                         "UPDATE lrcat_images SET orientation = 'DA' WHERE image_id = 2;"
                         "UPDATE lrcat_images SET orientation = 'xx' WHERE image_id = 3;");
        // The folder name follows from the catalog's: Main.lrcat goes with "Main Previews.lrdata".
        fs::create_directories(dir_ / "Main Previews.lrdata");
        // Image 1 has four levels, with level 3 stored as the real number 3.0 although it is
        // expected back as the integer 3. Image 2 has one level, whose digest is a relative path.
        // Image 3 has none.
        testing::run_sql(
            dir_ / "Main Previews.lrdata/previews.db",
            "CREATE TABLE PyramidLevel (uuid, level, longDimension, digest);"
            "INSERT INTO PyramidLevel VALUES ('0F1E2D3C-0000-1', 1, 240, 'd1'),"
            " ('0F1E2D3C-0000-1', 2, 480, 'd1'), ('0F1E2D3C-0000-1', 3.0, 960, 'd1'),"
            " ('0F1E2D3C-0000-1', 4, 1920, 'd1'), ('0F1E2D3C-0000-2', 1, 300, '../x');");
        auto opened = LrcatConnection::open(index_);
        ASSERT_TRUE(opened.ok());
        connection_.emplace(std::move(opened).value());
    }
    // A failed pick is recorded as a test failure and gives an empty list, so a caller that
    // indexes the result should check its size first.
    std::vector<LrcatThumbnailSource> pick(const std::vector<LrcatImageContainer>& containers,
                                           std::uint32_t minimum, std::uint64_t limit,
                                           const fs::path& catalog) {
        auto picked = pick_thumbnails(*connection_, containers, catalog, minimum, limit);
        EXPECT_TRUE(picked.ok()) << picked.error().chain();
        return picked.ok() ? *picked : std::vector<LrcatThumbnailSource>{};
    }
    // Declared first because the paths below are built from it, and destroyed last, after the
    // connection has closed.
    base::testing::TempDir dir_{"rurerizivo"};
    fs::path index_ = dir_ / "index.db";
    fs::path catalog_ = dir_ / "Main.lrcat";
    std::optional<LrcatConnection> connection_;
};

TEST_F(Thumbnails, NewestEditedColourImagesWithTheirPreviewLevel) {
    base::log::ScopedCapture capture;
    // No containers means the whole index. For 500 pixels the 480 level is too small, so image 1
    // gets the next one, level 3 with 960.
    const auto all = pick({}, 500, 10, catalog_);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].source_file.image_id, 1);
    EXPECT_EQ(all[1].source_file.image_id, 2);
    EXPECT_EQ(all[2].source_file.image_id, 3);
    ASSERT_TRUE(all[0].lrprev.has_value());
    EXPECT_EQ(all[0].lrprev->mipmap_level, 3);
    EXPECT_EQ(all[0].lrprev->mipmap_size, 960u);
    // The folders come from the uuid: its first character, then its first four, then a file named
    // uuid-digest.
    EXPECT_EQ(all[0].lrprev->path, dir_ / "Main Previews.lrdata/0/0F1E/0F1E2D3C-0000-1-d1.lrprev");
    EXPECT_EQ(all[1].source_file.file_type, LrcatSourceFileType::SmartPreview);
    EXPECT_EQ(all[1].rotation, 8);
    EXPECT_FALSE(all[1].lrprev.has_value());  // no level of 500 pixels
    // The unknown orientation falls back to rotation 1 with a warning, and the image stays in the
    // list.
    EXPECT_EQ(all[2].rotation, 1);
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to convert .lrcat orientation to TavoAI_ rotation: "
                                  "Unrecognized orientation: 'xx'"));
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Unable to use Lightroom preview as thumbnail: Failed "
                                  "to find a suitable mipmap level: No such a row"));
    // A digest that is no plain name never becomes a path.
    capture->clear();
    // Image 2 is at index 1. Its 300 pixel level does satisfy a minimum of 100, so here the
    // preview is missing because of the digest and not for want of a level.
    EXPECT_FALSE(pick({}, 100, 10, catalog_)[1].lrprev.has_value());
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Unable to use Lightroom preview as thumbnail: Failed "
                                  "to derive .lrprev path"));

    // The largest level is 1920, so a minimum of 2000 leaves even image 1 without a preview.
    EXPECT_FALSE(pick({}, 2000, 1, catalog_)[0].lrprev.has_value());
    // A limit of 0 means no images, not an unlimited number.
    EXPECT_TRUE(pick({}, 500, 0, catalog_).empty());
    // Collection 20 holds images 1 and 3, collection 21 holds image 1: three memberships but two
    // images.
    const auto collections =
        pick({LrcatImageContainer::collection(20), LrcatImageContainer::collection(21)}, 100, 10,
             catalog_);
    ASSERT_EQ(collections.size(), 2u);  // image 1 is in both, and listed once
    EXPECT_EQ(pick({LrcatImageContainer::folder(11)}, 100, 10, catalog_).size(), 1u);
}

// There is no "Other Previews.lrdata" beside this catalog name. The pick still succeeds, and its
// records simply carry no preview.
TEST_F(Thumbnails, WithoutAPreviewCacheEveryRecordRendersItsFile) {
    base::log::ScopedCapture capture;
    const auto picked = pick({}, 100, 10, dir_ / "Other.lrcat");
    ASSERT_EQ(picked.size(), 3u);
    for (const auto& source : picked) EXPECT_FALSE(source.lrprev.has_value());
    EXPECT_EQ(capture->count(Level::Warn), 2u);  // the cache once, the orientation once
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to connect to preview cache index DB for"));

    // Unlike the unknown text 'xx', a NULL orientation cannot be read as text at all, and it fails
    // the whole pick instead of one image.
    testing::run_sql(index_, "UPDATE lrcat_images SET orientation = NULL WHERE image_id = 1;");
    auto reopened = LrcatConnection::open(index_);
    auto failed = pick_thumbnails(*reopened, {}, catalog_, 100, 10);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), HasSubstr("Invalid column type Null"));
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
