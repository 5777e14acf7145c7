/*
 * Checks how a project's cover photo is chosen, rendered and stored. A table test hands assets and
 * scene rows straight to select_cover_asset, with no database behind them. The fixture tests go
 * the whole way: rows in a test database and JPEG files in a temporary folder go in, project_cover
 * runs as a coroutine on a thread pool, and the tests look at the returned bytes and at the file
 * left in the covers folder. Both halves meet in the strict flag: the table settles when a choice
 * is strict, and the later tests show that a strict choice is stored at once while a fallback
 * waits for the project's status.
 */
#include "engine/cache/project_cover.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "image/util.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::cache {
namespace {

using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

// The number is zero-padded so that text order is number order up to 99: /p/02 sorts before /p/10.
// Rotation 1 and 3 count as landscape in the cases below, 6 and 8 as portrait, and nullopt leaves
// the field unset. The result of try_from is dereferenced unchecked, so pass only valid codes.
data::Asset landscape(int n, std::optional<int> rotation = 1) {
    data::Asset a;
    a.id = uid(n);
    a.path = fmt::format("/p/{:02}", n);
    if (rotation) a.rotation = *data::Rotation::try_from(*rotation);
    return a;
}

// Context 0 is the one value the cases treat as no group shot; 1, 2 and 3 all count as group
// shots. A lower rank is the better one.
data::Scene scene(int asset, int scene_id, std::optional<int> rank, int context = 0) {
    data::Scene s;
    s.asset_id = uid(asset);
    s.scene_id = scene_id;
    s.distill_rank = rank;
    s.context_type = *data::from_code<data::ContextType>(context);
    return s;
}

TEST(SelectCoverAsset, TiersInOrder) {
    struct Case {
        const char* name;
        std::vector<data::Asset> assets;
        std::vector<data::Scene> scenes;
        // The number behind the expected asset's uid; nullopt when nothing can be chosen.
        std::optional<int> chosen;
        bool strict;
    };
    // Two rows traced: in the equal scenes row, scenes 4 and 9 hold three assets each, so 9 wins
    // by its id, and within it rank 5 beats 6 and 7, giving asset 5. In the last scene row case,
    // asset 1 has ranks 1 and then 9; the 9 counts, so asset 2 with rank 2 wins.
    const Case cases[] = {
        {"group shot over better-ranked non-group shot",
         {landscape(1), landscape(2), landscape(3)},
         {scene(1, 1, 1, 0), scene(2, 1, 5, 1), scene(3, 1, 2, 3)},
         3,
         true},
        {"unranked group shots keep path order",
         {landscape(1), landscape(2)},
         {scene(1, 1, std::nullopt, 1), scene(2, 1, std::nullopt, 2)},
         1,
         true},
        {"a portrait group shot is not strict",
         {landscape(1, 6), landscape(2)},
         {scene(1, 1, 1, 1), scene(2, 4, 3, 0)},
         2,
         false},
        {"equal largest scenes: the greater scene id",
         {landscape(1), landscape(2), landscape(3), landscape(4), landscape(5), landscape(6)},
         {scene(1, 4, 1), scene(2, 4, 2), scene(3, 4, 3), scene(4, 9, 7), scene(5, 9, 5),
          scene(6, 9, 6)},
         5,
         false},
        {"larger scene wins over a better rank",
         {landscape(1), landscape(2), landscape(3)},
         {scene(1, 2, 1), scene(2, 5, 9), scene(3, 5, 8)},
         3,
         false},
        {"last scene row of an asset counts for its rank",
         {landscape(1), landscape(2)},
         {scene(1, 3, 1), scene(2, 3, 2), scene(1, 3, 9)},
         2,
         false},
        {"no scenes: first landscape",
         {landscape(1, 8), landscape(2, 3), landscape(3)},
         {},
         2,
         false},
        {"all portrait: first asset", {landscape(1, 6), landscape(2, 8)}, {}, 1, false},
        {"no rotation is not landscape",
         {landscape(1, std::nullopt), landscape(2, 8)},
         {},
         1,
         false},
        {"no assets", {}, {scene(1, 1, 1, 1)}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto choice = select_cover_asset(c.assets, c.scenes);
        // A row without a choice ends here, so its strict value is never compared.
        if (!c.chosen) {
            EXPECT_FALSE(choice) << c.name;
            continue;
        }
        // ASSERT, as the lines below dereference the choice; a failure here ends the test and the
        // remaining rows are not run.
        ASSERT_TRUE(choice) << c.name;
        EXPECT_EQ(choice->asset.id, uid(*c.chosen)) << c.name;
        EXPECT_EQ(choice->strict, c.strict) << c.name;
    }
}

// The temporary stream closes at the end of the statement, so the file is complete when the caller
// goes on. The parent folder must exist already.
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

class ProjectCoverTest : public ::testing::Test {
  protected:
    ProjectCoverTest()
        : database(std::make_shared<db::EngineDatabase>(main.pool())),
          cache(std::make_shared<DiskPreviewCache>(dir.path() / "covers", 10'000'000)) {
        // Opening a stream creates no folder, and one test writes a cover here before any cover is
        // requested.
        std::filesystem::create_directories(dir.path() / "covers");
    }

    // Makes the coroutine a blocking call. There are two layers of result: the outer one is empty
    // when the task has not finished in 60 seconds, which turns a hang into a failed test, and the
    // inner one is project_cover's own, passed on with its status and message intact.
    base::Result<std::vector<std::uint8_t>> cover(ProjectCovers& covers,
                                                  const base::Uuid& project) {
        auto work = covers.project_cover(project);
        auto handle = base::spawn_task(pool.executor(), std::move(work), "cover test");
        auto r = handle.wait_for(std::chrono::seconds(60));
        if (!r) return base::Error("did not finish");
        return std::move(*r);
    }
    // A photo with a JPEG file of the given size.
    void photo(int n, int rotation, std::uint32_t width, std::uint32_t height,
               const std::string& style = "NULL") {
        // The asset's path has no extension, while the file on disk and its row in files add one:
        // IMG_2 and IMG_2.jpg.
        const auto path = dir.path() / fmt::format("IMG_{}", n);
        main.asset(n, 1, path.string(), ", rotation", fmt::format(", {}", rotation));
        image::Rgb8Image pixels;
        pixels.width = width;
        pixels.height = height;
        // Three bytes per pixel, all of one grey. Widening the width first keeps the product from
        // being computed in 32 bits.
        pixels.pixels.assign(std::size_t{width} * height * 3, 90);
        auto jpeg = image::encode_jpeg(std::move(pixels), 83);
        // ASSERT only returns from this helper; the calling test runs on with the failure
        // recorded.
        ASSERT_TRUE(jpeg.ok());
        write_bytes(path.string() + ".jpg", *jpeg);
        // The style is pasted into the SQL as text, so callers pass a finished literal such as
        // lit(50), or leave the default NULL for a file without a style. Photo 2 gets file id 102.
        main.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type, style_id) VALUES ({}, {}, "
                        "'{}.jpg', 2, {})",
                        lit(100 + n), lit(n), path.string(), style));
    }
    std::filesystem::path cover_file(const base::Uuid& project) {
        return dir.path() / "covers" / (project.to_hyphenated() + ".jpg");
    }

    // The database and the cache are built from main and dir, so these two must stay declared
    // before them.
    TestDb main;
    ::tavo::db::testing::TempDir dir;
    std::shared_ptr<db::EngineDatabase> database;
    std::shared_ptr<DiskPreviewCache> cache;
    base::ThreadPool pool{"cover-test", 2};
    base::BlockingPool blocking{"cover-test-blocking", 2};
};

// The stored bytes are no JPEG, so serving them unchanged also shows that a stored cover is not
// decoded or checked on the way out.
TEST_F(ProjectCoverTest, StoredCoverIsServedAsItIsWithoutTheDatabase) {
    ProjectCovers covers(database, cache, blocking);
    write_bytes(cover_file(uid(7)), {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'});
    auto r = cover(covers, uid(7));  // no project 7 in the database
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, (std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}));
}

TEST_F(ProjectCoverTest, ProjectWithoutPhotosHasNoCover) {
    main.project(1);
    ProjectCovers covers(database, cache, blocking);
    auto r = cover(covers, uid(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status(), 404);
    EXPECT_EQ(r.error().message(),
              fmt::format("Failed to find a cover for project {}", uid(1).to_hyphenated()));
}

TEST_F(ProjectCoverTest, RenderedUprightAndStoredOnlyOnceTheChoiceIsFinal) {
    main.project(1);
    // The two requests below must keep their order: once a cover is stored it is served without
    // asking the database, so the status that forbids storing has to come first.
    photo(2, 6, 2000, 1000);  // portrait: the fallback choice, not strict
    ProjectCovers covers(database, cache, blocking);

    // Status COMPLETE with ARCHIVED (383) is not complete: rendered, not stored.
    main.exec("UPDATE projects SET status = 383");
    auto r = cover(covers, uid(1));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    auto size = image::jpeg_size(*r);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->width, 500u);  // 2000x1000 at 1/2, turned upright
    EXPECT_EQ(size->height, 1000u);
    EXPECT_FALSE(std::filesystem::exists(cover_file(uid(1))));

    // 367 is 383 less 16, a single bit; nothing else changes between the two requests.
    main.exec("UPDATE projects SET status = 367");
    r = cover(covers, uid(1));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    ASSERT_TRUE(std::filesystem::exists(cover_file(uid(1))));
    std::ifstream in(cover_file(uid(1)), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, *r);
}

TEST_F(ProjectCoverTest, StrictGroupShotIsStoredWhateverTheStatus) {
    main.project(1);
    photo(2, 1, 1200, 800);
    // Context 1 on a photo with rotation 1 makes a landscape group shot, the strict tier. The row
    // names no rank, which does not stop it from being strict.
    main.exec(
        fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, context_type) "
                    "VALUES ({}, 1, 0, 1)",
                    lit(2)));
    ProjectCovers covers(database, cache, blocking);
    auto r = cover(covers, uid(1));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_TRUE(std::filesystem::exists(cover_file(uid(1))));

    // Without a cover cache the cover is still made.
    ProjectCovers uncached(database, nullptr, blocking);
    // The file stored above is still on disk, but with a null cache this request has nowhere to
    // read it from and has to render.
    r = cover(uncached, uid(1));
    ASSERT_TRUE(r.ok()) << r.error().chain();
}

TEST_F(ProjectCoverTest, ChosenPhotoWithOnlyStyledFilesFails) {
    main.project(1);
    // The photo's only file carries style 50. The asset is still chosen, and the failure comes
    // afterwards, when a file to render from is looked for; hence a different message from that of
    // a project without photos.
    photo(2, 1, 64, 48, lit(50));
    ProjectCovers covers(database, cache, blocking);
    auto r = cover(covers, uid(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status(), 404);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(fmt::format(
                                         "Failed to load cover image for project {} from asset",
                                         uid(1).to_hyphenated())));
}

}  // namespace
}  // namespace tavo::engine::cache
