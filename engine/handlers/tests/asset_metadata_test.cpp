// GET /assets/{id}/metadata on a real operator over a temporary database and real files:
// what is answered, and when the photo's row and its files' times are written (counted by
// triggers), down to the nanosecond of a file's modification time.

#include "engine/handlers/asset_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/handlers/assets.hpp"
#include "engine/handlers/tests/assets_routes_fixture.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "exif/tests/exif_builder.hpp"
#include "image/util.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::assets {
namespace {

using nlohmann::json;
using query::testing::lit;
using query::testing::uid;

std::vector<std::uint8_t> jpeg_with_orientation(std::uint16_t orientation) {
    image::Rgb8Image pixels;
    pixels.width = 8;
    pixels.height = 8;
    pixels.pixels.assign(8 * 8 * 3, 50);
    exif::testing::TiffBuilder exif;
    exif.short_(exif::testing::TiffBuilder::Ifd::Ifd0, 274, {orientation});
    return exif::testing::insert_exif_into_jpeg(*image::encode_jpeg(std::move(pixels), 83),
                                                exif.build());
}

void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class AssetMetadataTest : public testing::AssetsRoutesFixture {
  protected:
    AssetMetadataTest() {
        build_tree(route_context());
        main.project(1);
        main.exec("CREATE TABLE writes (tbl TEXT)");
        main.exec(
            "CREATE TRIGGER asset_written AFTER UPDATE ON assets BEGIN "
            "INSERT INTO writes VALUES ('assets'); END");
        main.exec(
            "CREATE TRIGGER file_written AFTER UPDATE ON files BEGIN "
            "INSERT INTO writes VALUES ('files'); END");
    }

    // Photo n with one JPEG file of orientation 6, picked and shown before the refresh.
    std::filesystem::path photo(int n, bool on_disk) {
        const auto path = dir.path() / fmt::format("IMG_{}.JPG", n);
        if (on_disk) {
            const auto bytes = jpeg_with_orientation(6);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
        main.asset(n, 1, path.string(), ", tagged, hide", ", 1, 0");
        main.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 2)",
                        lit(n + 100), lit(n), path.string()));
        return path;
    }

    http::Reply get(int n) {
        http::Request request("GET", "/assets/" + uid(n).to_hyphenated() + "/metadata", {});
        return reply_to(request);
    }
    // The rows written since the last call, as "assets"/"files" entries.
    std::int64_t writes() {
        const auto n = main.integer("SELECT count(*) FROM writes");
        main.exec("DELETE FROM writes");
        return n;
    }
    std::string file_modified(int n) {
        return main.text("SELECT coalesce(modified, 'NULL') FROM files WHERE id = " + lit(n + 100));
    }

    ::tavo::db::testing::TempDir dir;
};

TEST_F(AssetMetadataTest, WritesOnlyWhenAFileChanged) {
    const auto path = photo(10, true);
    set_mtime(path, 1'700'000'000, 123'456'789);

    const auto first = get(10);
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(first.header("content-type"), "application/vnd.api+json");
    const json doc = json::parse(first.body);
    EXPECT_EQ(doc.at("data").at("type"), "metadata");
    EXPECT_EQ(doc.size(), 1u);
    // No stored time yet: the photo's row and its file's time are written.
    EXPECT_EQ(writes(), 2);
    EXPECT_EQ(main.integer("SELECT rotation FROM assets WHERE id = " + lit(10)), 6);
    // No pick state in the file: both flags are cleared.
    EXPECT_EQ(main.integer("SELECT count(*) FROM assets WHERE tagged IS NULL AND hide IS NULL"), 1);
    const std::string stored = file_modified(10);
    EXPECT_NE(stored, "NULL");
    EXPECT_NE(stored.find("123456789"), std::string::npos) << stored;

    // Unchanged: nothing is written, again and again.
    ASSERT_EQ(get(10).status, 200u);
    ASSERT_EQ(get(10).status, 200u);
    EXPECT_EQ(writes(), 0);

    // One nanosecond later is a change; the request after it writes nothing.
    set_mtime(path, 1'700'000'000, 123'456'790);
    ASSERT_EQ(get(10).status, 200u);
    EXPECT_EQ(writes(), 2);
    ASSERT_EQ(get(10).status, 200u);
    EXPECT_EQ(writes(), 0);
}

TEST_F(AssetMetadataTest, MissingFiles) {
    // Missing with a stored time: the stored time stays and nothing is written.
    photo(11, false);
    main.exec("UPDATE files SET modified = '2024-01-02 03:04:05' WHERE id = " + lit(111));
    writes();
    ASSERT_EQ(get(11).status, 200u);
    EXPECT_EQ(writes(), 0);

    // Missing and never recorded: counted as changed on every request.
    photo(12, false);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(get(12).status, 200u);
        EXPECT_EQ(writes(), 2) << i;
        EXPECT_EQ(file_modified(12), "NULL");
    }
}

TEST_F(AssetMetadataTest, ErrorsAndAFailedFileWriteKeepsTheAssetRow) {
    const auto unknown = get(99);
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(json::parse(unknown.body).at("errors").at(0).at("detail"),
              "Failed to fetch data for asset " + uid(99).to_hyphenated());

    photo(10, true);
    main.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON files BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END");
    const auto failed = get(10);
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(json::parse(failed.body).at("errors").at(0).at("detail"),
              "Failed to persist new metadata for asset " + uid(10).to_hyphenated());
    // The photo's row was written on its own before the file rows, and stays written.
    EXPECT_EQ(main.integer("SELECT rotation FROM assets WHERE id = " + lit(10)), 6);
    EXPECT_EQ(file_modified(10), "NULL");
}

}  // namespace
}  // namespace tavo::engine::handlers::assets
