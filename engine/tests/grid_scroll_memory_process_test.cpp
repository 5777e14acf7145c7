// A scroll through a shoot's grid as the window makes it: the engine program scans a folder
// of large JPEGs, then every photo's thumbnail is asked for once. The thumbnails are made from
// each photo's preview, which for a JPEG is the whole file; what the engine still holds
// afterwards, as the operating system counts it, stays within the preview cache's byte budget
// and some room, not one whole file for each of the last hundred photos.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "engine/tests/process_bounds.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::engine::grid_scroll_memory_process_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::tavo::engine::http::testing::Client;
using Json = nlohmann::json;

// 48 photos of 8 MB: 384 MB of previews if a hundred whole files were kept, three times the
// budget.
constexpr int kPhotos = 48;
constexpr std::size_t kFileBytes = std::size_t{8} << 20;
// Beside the budget: the thumbnails kept, and the freed blocks the sanitizer's allocator
// keeps for a while.
constexpr std::uint64_t kRoom = std::uint64_t{64} << 20;
const std::vector<std::pair<std::string, std::string>> kJsonApi{
    {"Content-Type", "application/vnd.api+json"}};

// A small real photo carried in a file of `bytes`: comment segments of incompressible bytes
// fill it, as a camera's maker notes and large embedded previews would. Every photo's fill
// differs, so that no two files are the same photo.
std::vector<std::uint8_t> large_jpeg(std::size_t bytes, std::uint32_t seed) {
    const auto photo =
        jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(96, 64), 96, 64, 3);
    std::vector<std::uint8_t> out(photo.begin(), photo.begin() + 2);  // SOI
    const auto fill = jaypeg::testing::noise(bytes, seed);
    std::size_t used = 0;
    while (out.size() + photo.size() + 4 < bytes) {
        const std::size_t room = bytes - out.size() - photo.size() - 4;
        const std::size_t length = std::min<std::size_t>(room, 65533);
        out.insert(out.end(), {0xFF, 0xFE, static_cast<std::uint8_t>((length + 2) >> 8),
                               static_cast<std::uint8_t>((length + 2) & 0xFF)});
        out.insert(out.end(), fill.begin() + static_cast<std::ptrdiff_t>(used),
                   fill.begin() + static_cast<std::ptrdiff_t>(used + length));
        used += length;
    }
    out.insert(out.end(), photo.begin() + 2, photo.end());
    return out;
}

class GridScrollMemoryProcessTest : public ::testing::Test {
  protected:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_ =
        fs::temp_directory_path() / ("tavo-grid-scroll-" + base::Uuid::new_v4().to_simple());
};

TEST_F(GridScrollMemoryProcessTest, WhatTheEngineKeepsAfterAScrollStaysWithinThePreviewBudget) {
    const fs::path shoot = dir_ / "shoot";
    fs::create_directories(shoot);
    for (int n = 1; n <= kPhotos; ++n) {
        const auto jpeg = large_jpeg(kFileBytes, static_cast<std::uint32_t>(n));
        std::ofstream(shoot / fmt::format("IMG_{:04}.JPG", n), std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
    }

    testing::EngineChild engine(dir_ / "data");
    engine.add_env(testing::kMeasuredSanitizerOptions);
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();

    const Json body = {
        {"data",
         {{"type", "project"},
          {"id", base::Uuid::new_v4().to_simple()},
          {"attributes",
           {{"name", "Wedding"}, {"path", shoot.string()}, {"generate_previews", true}}}}}};
    const auto created = Client(*port).request("POST", "/projects", kJsonApi, body.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string project = Json::parse(created.body)["data"].value("id", std::string());

    // The scan's end: the project's complete status.
    const auto complete = data::ProjectStatus::COMPLETE.bits();
    const auto failed = data::ProjectStatus::FAILED.bits();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::int64_t status = 0;
    while ((status & complete) != complete && (status & failed) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << engine.log();
        std::this_thread::sleep_for(200ms);
        const auto listed = Client(*port).request("GET", "/projects");
        ASSERT_EQ(listed.status, 200u);
        const auto projects = Json::parse(listed.body);
        for (const auto& p : projects["data"])
            if (p.value("id", "") == project)
                status = p["attributes"].value("status", std::int64_t{0});
    }
    ASSERT_EQ(status & failed, 0) << engine.log();
    const auto assets = Client(*port).request("GET", "/projects/" + project + "/assets");
    ASSERT_EQ(assets.status, 200u) << assets.body;
    std::vector<std::string> ids;
    const auto listing = Json::parse(assets.body);
    for (const auto& a : listing["data"]) ids.push_back(a.value("id", ""));
    ASSERT_EQ(ids.size(), std::size_t{kPhotos});

    const std::uint64_t before = testing::tree_resident_bytes(engine.pid());
    for (const auto& id : ids) {
        const auto thumb = Client(*port).request("GET", "/assets/" + id + "/thumb?_rotate=false");
        ASSERT_EQ(thumb.status, 200u) << id << ": " << thumb.body.substr(0, 300);
    }
    const std::uint64_t after = testing::tree_resident_bytes(engine.pid());
    std::cout << fmt::format("{} thumbnails of {} MB photos: resident {} MB before, {} MB after\n",
                             kPhotos, kFileBytes >> 20, before >> 20, after >> 20);
    EXPECT_LT(after, before + cache::ASSET_DATA_CACHE_BUDGET + kRoom)
        << "before " << (before >> 20) << " MB, after " << (after >> 20) << " MB";
    EXPECT_TRUE(engine.stop()) << engine.log();
}

}  // namespace
}  // namespace tavo::engine::grid_scroll_memory_process_test
