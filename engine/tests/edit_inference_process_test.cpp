// Edit inference over HTTP against the engine program: generated levelling and
// cluster-embedding networks in --models-dir, a generated packed style in the edit
// workspace's model cache, the stand-in DNG converter, and a folder of generated DNGs. The
// event stream and exiftool's reading of the sidecars are what a client sees.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/edit_fixtures.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "xmp/tests/test_support.hpp"
#include "xmp/tests/xmp_oracle.hpp"

namespace tavo::engine::edit_inference_process_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using Json = nlohmann::json;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Waits until the stream holds `n` copies of `needle`; the stream read so far, or nothing.
std::optional<std::string> read_count(Client& stream, std::string_view needle, std::size_t n,
                                      std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto data = stream.read_until(needle, 1ms);
        if (data && count_of(*data, std::string(needle)) >= n) return data;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        (void)stream.read_until("\x01 not in any stream", 200ms);
    }
}

class EditInferenceProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-edit-infer-" + base::Uuid::new_v4().to_simple());
        // The program in a folder of its own, so that the generated networks lie beside it
        // where the engine looks for its bundled models.
        program_ = engine::testing::program_with_edit_models(dir_ / "bin", TAVO_ENGINE_BINARY,
                                                             TAVO_TEST_MODELS_DIR)
                       .string();
        engine::testing::write_packed_style(dir_ / "edit", style_, sharelink_,
                                            TAVO_TEST_MODELS_DIR);

        child_ = std::make_unique<engine::testing::EngineChild>(dir_);
        ASSERT_TRUE(child_->start(program_, {"--dng-converter", TAVO_DNG_CONVERT_BINARY}));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    void TearDown() override {
        child_.reset();
        fs::remove_all(dir_);
    }

    // `count` generated DNGs in a folder of their own.
    std::vector<fs::path> shoot(const std::string& folder, int count) {
        const fs::path dir = dir_ / folder;
        fs::create_directories(dir);
        std::vector<fs::path> photos;
        for (int n = 1; n <= count; ++n) {
            libraw::testing::DngLayout layout;
            layout.raw_width = 320;
            layout.raw_height = 240;
            jaypeg::PixelImage preview{
                std::vector<std::uint8_t>(300 * 200 * 3, static_cast<std::uint8_t>(40 + n % 150)),
                std::nullopt, 300, 200, 3};
            layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 85).into_result();
            layout.jpeg_width = 300;
            layout.jpeg_height = 200;
            layout.date_time_original = fmt::format("2023:08:15 12:{:02}:{:02}", n / 60, n % 60);
            photos.push_back(dir / fmt::format("IMG_{:04}.dng", n));
            libraw::testing::write_file(photos.back(), libraw::testing::make_dng(layout).bytes);
        }
        return photos;
    }

    http::testing::Response post(const std::string& target, const std::string& body) {
        Client client(*port_);
        return client.request("POST", target,
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                              body);
    }

    Json request(const std::vector<fs::path>& photos, const Json& style_keys) {
        Json body = style_keys;
        body["files"] = Json::array();
        for (const auto& p : photos) body["files"].push_back(p.string());
        body["online"] = false;
        return body;
    }

    std::unique_ptr<Client> events() {
        auto events = std::make_unique<Client>(*port_);
        events->write(
            raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port_)}}, ""));
        EXPECT_TRUE(events->read_until("\r\n\r\n", 10s));
        return events;
    }

    fs::path dir_;
    std::string program_;
    base::Uuid style_ = base::Uuid::new_v4();
    base::Uuid sharelink_ = base::Uuid::new_v4();
    std::unique_ptr<engine::testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
};

TEST_F(EditInferenceProcessTest, SidecarsAndSnapshotsWrittenWithTheirEvents) {
    const auto photos = shoot("shoot", 3);
    const std::string foreign = xmp::testing::xmp_doc("xmp:Rating=\"4\" crs:Temperature=\"3000\"");
    xmp::testing::write_file(fs::path(photos[0]).replace_extension("xmp"), foreign);
    auto stream = events();

    const Json style = {{"style_id", style_.to_hyphenated()},
                        {"sharelink_id", sharelink_.to_hyphenated()},
                        {"camera_raw", true}};
    const auto started = post("/edit/infer", request(photos, style).dump());
    ASSERT_EQ(started.status, 202u) << started.body;
    EXPECT_TRUE(started.body.empty());
    const auto seen = stream->read_until("event:edit_inference_completed", 120s);
    ASSERT_TRUE(seen) << child_->log();
    EXPECT_EQ(count_of(*seen, "event:edit_inference_increment"), 3u) << *seen << child_->log();
    const auto completed = seen->substr(seen->rfind("event:edit_inference_completed"));
    std::this_thread::sleep_for(200ms);
    for (const auto& photo : photos) {
        SCOPED_TRACE(photo.string());
        auto tags = xmp::testing::exiftool_read(fs::path(photo).replace_extension("xmp"),
                                                xmp::testing::ExiftoolForm::Structures);
        EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
        EXPECT_EQ(tags["XMP-crs:Tint"], 150);
        EXPECT_EQ(tags["XMP-tavo_core:StyleId"], style_.to_hyphenated());
    }
    EXPECT_EQ(xmp::testing::read_file(photos[0].parent_path() / "IMG_0001.backup.xmp"), foreign);

    // A snapshot on top keeps the camera-raw values.
    Json snapshot = {{"style_id", style_.to_hyphenated()},
                     {"sharelink_id", sharelink_.to_hyphenated()},
                     {"snapshot_info", {{"name", "Wedding"}}}};
    ASSERT_EQ(post("/edit/infer", request(photos, snapshot).dump()).status, 202u);
    ASSERT_TRUE(read_count(*stream, "event:edit_inference_completed", 2, 120s)) << child_->log();
    std::this_thread::sleep_for(200ms);
    for (const auto& photo : photos) {
        SCOPED_TRACE(photo.string());
        auto tags = xmp::testing::exiftool_read(fs::path(photo).replace_extension("xmp"),
                                                xmp::testing::ExiftoolForm::Structures);
        ASSERT_TRUE(tags["XMP-crss:SavedSettings"].is_array()) << tags.dump(1);
        EXPECT_EQ(tags["XMP-crss:SavedSettings"][0].value("Name", ""), "Wedding (via TavoCore )");
        EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
    }
    (void)completed;
}

TEST_F(EditInferenceProcessTest, ACancelledRunWritesNothingAndEmptyStylesAreRefused) {
    const auto photos = shoot("many", 60);
    auto stream = events();
    const Json style = {{"style_id", style_.to_hyphenated()},
                        {"sharelink_id", sharelink_.to_hyphenated()}};
    ASSERT_EQ(post("/edit/infer", request(photos, style).dump()).status, 202u);
    const auto cancelled = post("/edit/cancel_inference", "");
    EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
    EXPECT_EQ(post("/edit/cancel_inference", "").status, 404u);
    const auto seen = stream->read_until("event:edit_inference_completed", 300s);
    ASSERT_TRUE(seen) << child_->log();
    const auto tail = seen->substr(seen->rfind("event:edit_inference_completed"));
    const auto frame_end = stream->read_until("\n\n", 5s);
    EXPECT_EQ(count_of(*seen, "event:edit_inference_progress"), 0u);
    for (const auto& photo : photos)
        EXPECT_FALSE(fs::exists(fs::path(photo).replace_extension("xmp"))) << photo;

    const auto empty = post("/edit/infer", R"({"files":[],"online":false,"styles":[]})");
    EXPECT_EQ(empty.status, 400u) << empty.body;
    EXPECT_NE(empty.body.find("Failed to start edit parameter inference task"), std::string::npos)
        << empty.body;
    EXPECT_NE(empty.body.find("No styles provided for edit inference"), std::string::npos)
        << empty.body;
    (void)tail;
    (void)frame_end;
}

}  // namespace
}  // namespace tavo::engine::edit_inference_process_test
