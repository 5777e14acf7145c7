#include "engine/cache/disk_preview_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "query/tests/test_db.hpp"

namespace tavo::engine::cache {
namespace {

using query::testing::lit;
using query::testing::TestDb;

class DiskPreviewCacheTest : public ::testing::Test {
  protected:
    DiskPreviewCacheTest() : engine(main.pool()) {
        folder = dir.path() / "covers";
        std::filesystem::create_directories(folder);
    }
    base::Result<void> write(DiskPreviewCache& cache, const std::string& name, std::size_t size) {
        std::vector<std::uint8_t> bytes(size, 0x5A);
        return cache.write_image_blocking((folder / name).string(), bytes, name, engine);
    }

    TestDb main;
    db::EngineDatabase engine;
    ::tavo::db::testing::TempDir dir;
    std::filesystem::path folder;
};

TEST_F(DiskPreviewCacheTest, OldestFilesGoFirstAndTheirRowsWithThem) {
    DiskPreviewCache cache(folder, 250);
    ASSERT_TRUE(write(cache, "a.jpg", 100).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(write(cache, "b.jpg", 100).ok());
    EXPECT_EQ(cache.total_bytes(), 200u);
    main.project(1);
    main.asset(2, 1);
    main.exec(fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 2)",
                          lit(3), lit(2), (folder / "a.jpg").string()));

    ASSERT_TRUE(write(cache, "c.jpg", 100).ok());
    EXPECT_FALSE(std::filesystem::exists(folder / "a.jpg"));
    EXPECT_TRUE(std::filesystem::exists(folder / "b.jpg"));
    EXPECT_EQ(std::filesystem::file_size(folder / "c.jpg"), 100u);
    EXPECT_EQ(cache.total_bytes(), 200u);
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM files"), 0);

    // A cache made over the folder starts from what is there.
    DiskPreviewCache reopened(folder, 250);
    EXPECT_EQ(reopened.total_bytes(), 200u);
}

TEST_F(DiskPreviewCacheTest, RefusedWrites) {
    DiskPreviewCache cache(folder, 100);
    auto r = write(cache, "big.jpg", 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "generated image was bigger than the cache target! size: 100, target: 100");
    r = cache.write_image_blocking((dir.path() / "elsewhere.jpg").string(),
                                   std::vector<std::uint8_t>(10), "x", engine);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt::format("cache path '{}' is not an ancestor of output_path '{}'", folder.string(),
                          (dir.path() / "elsewhere.jpg").string()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.jpg"));
    // A file in a folder below the cache folder is fine; the folder is created.
    ASSERT_TRUE(write(cache, "sub/x.jpg", 10).ok());
    EXPECT_TRUE(std::filesystem::exists(folder / "sub" / "x.jpg"));
}

}  // namespace
}  // namespace tavo::engine::cache
