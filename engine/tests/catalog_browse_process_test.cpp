// Browsing a generated catalog through the engine program as the front-end does: the index is
// built over HTTP, then the catalog's folders and collections are listed (one catalog and
// several), and the thumbnails of a folder and of a collection come back as an image list
// buffer whose JPEGs decode, drawn from the editor's own preview pyramid beside the catalog.
// A catalog that was never indexed has no thumbnails.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/operators/image_list_buffer.hpp"
#include "engine/tests/catalog_previews.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/decompressor.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;
using testing::write_preview_cache;

class CatalogBrowseProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-browse-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "shoot");
        fs::create_directories(dir_ / "other");
        catalog_ = rurerizivo::testing::write_wedding_catalog(dir_ / "shoot");
        unindexed_ = rurerizivo::testing::write_wedding_catalog(dir_ / "other");
        write_preview_cache(dir_ / "shoot");
        child_ = std::make_unique<testing::EngineChild>(dir_);
        ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    void TearDown() override {
        child_.reset();
        fs::remove_all(dir_);
    }

    http::testing::Response post(const std::string& target, const json& body) {
        Client client(*port_);
        return client.request("POST", target, {{"Content-Type", "application/json"}}, body.dump());
    }

    // Asks the engine to index the catalog and waits for the index file it writes.
    void build_index(const fs::path& catalog) {
        const json filter = json::object();
        const auto r = post("/edit/lrcat/build_index",
                            {{"lrcat_path", catalog.string()},
                             {"index_batch_id", "batch"},
                             {"index_id", "index"},
                             {"requested_at", 1.5},
                             {"catalogs_image_count_filter_options", filter},
                             {"catalogs_available_image_count_filter_options", filter},
                             {"catalogs_edited_image_count_filter_options", filter},
                             {"catalogs_exports_and_edited_image_count_filter_options", filter}});
        ASSERT_EQ(r.status, 202u) << r.body;
        const fs::path index =
            rurerizivo::lrcat_index_folder(dir_ / "edit" / "derived-data", catalog) / "index.db";
        for (int i = 0; i < 600 && !fs::exists(index); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(index)) << child_->log();
    }

    // id -> number_of_filtered_images of a listing.
    static std::map<std::int64_t, std::uint64_t> counts(const json& entries) {
        std::map<std::int64_t, std::uint64_t> out;
        for (const auto& e : entries) {
            EXPECT_TRUE(e.at("exists").get<bool>()) << e;
            out[e.at("id").get<std::int64_t>()] = e.at("number_of_filtered_images");
        }
        return out;
    }

    fs::path dir_;
    fs::path catalog_;
    fs::path unindexed_;
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
};

TEST_F(CatalogBrowseProcessTest, FoldersCollectionsAndThumbnailsOfAnIndexedCatalog) {
    // Before its index is built a catalog lists nothing, and has no thumbnails.
    auto r = post("/edit/lrcat/folders", {{"lrcat_path", catalog_.string()}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, "[]");
    ASSERT_NO_FATAL_FAILURE(build_index(catalog_));

    r = post("/edit/lrcat/folders", {{"lrcat_path", catalog_.string()}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    const auto folders = json::parse(r.body);
    EXPECT_EQ(counts(folders), (std::map<std::int64_t, std::uint64_t>{{10, 2}, {11, 1}})) << r.body;
    for (const auto& f : folders) {
        const std::string path = f.at("absolute_path");
        EXPECT_EQ(path, (dir_ / "shoot" / "Wedding").string() +
                            (f.at("id") == 10 ? "/Ceremony/" : "/Party/"));
    }

    r = post("/edit/lrcat/collections",
             {{"lrcat_path", catalog_.string()}, {"filters", json::object()}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto collections = json::parse(r.body);
    EXPECT_EQ(counts(collections)[20], 1u) << r.body;
    for (const auto& c : collections) {
        if (c.at("id") == 20) EXPECT_EQ(c.at("name"), "Favourites");
    }

    // Several catalogs at once: each requested path is a key, the one without an index or file
    // maps to an empty list, and a path named twice is one key.
    const std::string missing = (dir_ / "none.lrcat").string();
    r = post("/edit/lrcat/folders/bulk",
             {{"lrcat_paths", {catalog_.string(), missing, catalog_.string()}},
              {"filters", json::object()}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto bulk = json::parse(r.body);
    ASSERT_EQ(bulk.size(), 2u) << r.body;
    EXPECT_EQ(bulk.at(missing), json::array());
    EXPECT_EQ(counts(bulk.at(catalog_.string())), counts(folders));
    r = post(
        "/edit/lrcat/collections/bulk",
        {{"lrcat_paths", {catalog_.string()}}, {"filters", json::object()}, {"style_id", nullptr}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body).at(catalog_.string()), collections);

    // The folder's thumbnail with the default sizes: one JPEG of 846 pixels, drawn from the
    // pyramid level of 1024 pixels.
    r = post("/edit/lrcat/folders/thumbnail",
             {{"lrcat_path", catalog_.string()}, {"folder_ids", {10, 11}}});
    ASSERT_EQ(r.status, 200u) << r.body << child_->log();
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    auto images = operators::read_image_list_buffer(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()));
    ASSERT_TRUE(images.ok()) << images.error().chain();
    ASSERT_EQ(images->size(), 1u);
    auto header = jaypeg::Decompressor().read_header(images->front());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 846u);
    EXPECT_TRUE(jaypeg::Decompressor().decompress(images->front(), 1, false));

    // The collection's, at the sizes asked for.
    r = post("/edit/lrcat/collections/thumbnail",
             {{"collection_id", 20},
              {"lrcat_path", catalog_.string()},
              {"spec", {{"large_size", 300}, {"small_size", 100}, {"multi_item_threshold", 1}}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    images = operators::read_image_list_buffer(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()));
    ASSERT_TRUE(images.ok()) << images.error().chain();
    ASSERT_EQ(images->size(), 1u);
    header = jaypeg::Decompressor().read_header(images->front());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 300u);

    // Sizes that are present must be whole; a folder without an edited colour image, and a
    // catalog that was never indexed, have no thumbnails.
    r = post("/edit/lrcat/folders/thumbnail",
             {{"lrcat_path", catalog_.string()}, {"folder_ids", json::array()}, {"spec", nullptr}});
    EXPECT_EQ(r.status, 400u) << r.body;
    r = post("/edit/lrcat/folders/thumbnail",
             {{"lrcat_path", catalog_.string()}, {"folder_ids", {11}}});
    ASSERT_EQ(r.status, 404u) << r.body;
    EXPECT_EQ(json::parse(r.body).at("errors").at(1).at("detail"),
              "No suitable images found for thumbnails")
        << r.body;
    r = post("/edit/lrcat/folders/thumbnail",
             {{"lrcat_path", unindexed_.string()}, {"folder_ids", {10}}});
    ASSERT_EQ(r.status, 404u) << r.body;
    const auto errors = json::parse(r.body).at("errors");
    ASSERT_GE(errors.size(), 3u) << r.body;
    EXPECT_EQ(errors[0].at("detail"), "No suitable catalog thumbnails found");
    EXPECT_EQ(errors[1].at("detail"), "Failed to get thumbnail source files");
    EXPECT_EQ(errors[2].at("detail"),
              "Failed to open lrcat index file, ensure the index has been built");
}

}  // namespace
}  // namespace tavo::engine
