// Styled previews as the front-end meets them on the engine program: a project whose
// primary style is a user style with its packed model in the edit workspace's model
// cache, one generated DNG "RAW" photo, the stand-in DNG converter. The first styled
// preview GET answers 202, the styled-render loop renders it and "/events" brings
// "asset_preview_generated" with the style, and the next GET serves the styled JPEG. With
// a converter that always fails, the client's request is asked again after 2, 4, 8 and
// 16 s, and then no more. A scan of six such photos with the AutoPreEdit settings on gives
// every photo its final pre-edit XMP, its styled JPEG and its styled file row.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "data/pre_edit_style.hpp"
#include "db/sqlite.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/edit_fixtures.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "xmp/tests/test_support.hpp"

namespace tavo::engine::styled_render_process_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::tavo::engine::http::testing::Client;
using ::tavo::engine::http::testing::raw_request;
using ::tavo::engine::http::testing::read_event;

template <typename F>
bool within(std::chrono::seconds limit, F condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::string blob(const base::Uuid& id) { return "X'" + id.to_simple() + "'"; }

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

class StyledRenderProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-styled-" + base::Uuid::new_v4().to_simple());
        // The program in a folder of its own, its bundled models beside it: the rotation
        // model the packed style needs and the cluster embedding of the post-processor; and
        // the user style's trained model, in the cache where its loader looks for it.
        program_ = testing::program_with_edit_models(dir_ / "bin", TAVO_ENGINE_BINARY,
                                                     TAVO_TEST_MODELS_DIR);
        testing::write_packed_style(dir_ / "edit", style_, sharelink_, TAVO_TEST_MODELS_DIR);

        // One RAW photo with a small embedded preview.
        fs::create_directories(dir_ / "shoot");
        raw_ = dir_ / "shoot" / "IMG_0001.dng";
        libraw::testing::DngLayout layout;
        layout.raw_width = 640;
        layout.raw_height = 480;
        jaypeg::PixelImage preview{std::vector<std::uint8_t>(640 * 480 * 3, 90), std::nullopt, 640,
                                   480, 3};
        layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 85).into_result();
        layout.jpeg_width = 640;
        layout.jpeg_height = 480;
        libraw::testing::write_file(raw_, libraw::testing::make_dng(layout).bytes);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts the engine with `converter` and records the project, its photo and the RAW
    // file in its database.
    std::optional<std::uint16_t> start(testing::EngineChild& engine, const fs::path& converter) {
        if (!engine.start(program_.string(), {"--dng-converter", converter.string()}))
            return std::nullopt;
        auto port = engine.wait_listening();
        if (!port) return std::nullopt;
        auto conn = ::tavo::db::Connection::open((dir_ / "db" / "data.db").string());
        if (!conn.ok()) return std::nullopt;
        const std::string style = data::PreEditStyle{style_, sharelink_}.to_stored_text();
        for (const auto& sql : {
                 fmt::format("INSERT INTO projects (id, status, created_at, name, path, "
                             "primary_style, warm_styles) VALUES ({}, 111, '2024-01-01 10:00:00', "
                             "'Shoot', '{}', '{}', '[]')",
                             blob(project_), (dir_ / "shoot").string(), style),
                 fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES ({}, {}, "
                             "0, '{}')",
                             blob(asset_), blob(project_), (dir_ / "shoot" / "IMG_0001").string()),
                 fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', "
                             "1)",
                             blob(base::Uuid::new_v4()), blob(asset_), raw_.string()),
             }) {
            if (!conn->exec(sql).ok()) return std::nullopt;
        }
        return port;
    }
    [[nodiscard]] std::string preview_target() const {
        return fmt::format("/projects/{}/assets/{}/preview?style_id={}", project_.to_hyphenated(),
                           asset_.to_hyphenated(), style_.to_hyphenated());
    }

    fs::path dir_;
    fs::path program_;
    fs::path raw_;
    base::Uuid project_ = base::Uuid::new_v4();
    base::Uuid asset_ = base::Uuid::new_v4();
    base::Uuid style_ = base::Uuid::new_v4();
    base::Uuid sharelink_ = base::Uuid::new_v4();
};

TEST_F(StyledRenderProcessTest, TheFirstGetIsAcceptedTheRenderAnnouncedAndTheNextGetServesIt) {
    testing::EngineChild engine(dir_);
    const auto port = start(engine, TAVO_DNG_CONVERT_BINARY);
    ASSERT_TRUE(port) << engine.log();
    Client events(*port);
    events.write(raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));

    const auto first = Client(*port).request("GET", preview_target());
    EXPECT_EQ(first.status, 202u) << first.body;
    EXPECT_NE(first.body.find("styled render for asset " + asset_.to_hyphenated() +
                              " is still being generated"),
              std::string::npos)
        << first.body;

    // The styled preview's own event, naming the photo and the style: the project's status
    // names its primary style too, and can come first.
    const auto style = fmt::format(R"("style_id":"{}")", style_.to_hyphenated());
    const auto photo = fmt::format(R"("id":"{}")", asset_.to_simple());
    const auto announced = read_event(
        events, "asset_preview_generated",
        [&](std::string_view data) {
            return data.find(style) != std::string_view::npos &&
                   data.find(photo) != std::string_view::npos;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(announced) << engine.log();

    const auto second = Client(*port).request("GET", preview_target());
    EXPECT_EQ(second.status, 200u) << second.body;
    EXPECT_EQ(second.header("content-type"), "image/jpeg");
    ASSERT_GE(second.body.size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>(second.body[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(second.body[1]), 0xD8);

    // The render announces its preview before it logs its timings: the line is waited for,
    // since on a busy machine the event and the second GET can come before it is written.
    const std::string ready = "tentative pre-edit ready: asset=" + asset_.to_hyphenated() +
                              " style=" + style_.to_hyphenated() + " lane=interactive total_ms=";
    std::string log = engine.log();
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         log.find(ready) == std::string::npos && std::chrono::steady_clock::now() < deadline;
         log = engine.log()) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(log.find(ready), std::string::npos) << log;
    EXPECT_NE(log.find("model_source=loaded"), std::string::npos) << log;
    EXPECT_NE(log.find("edit model for style " + style_.to_hyphenated() + " loaded in "),
              std::string::npos)
        << log;
    EXPECT_TRUE(engine.stop()) << engine.log();
}

TEST_F(StyledRenderProcessTest, AFailingConverterIsAskedAgainAfterTwoFourEightAndSixteenSeconds) {
    const fs::path broken = dir_ / "broken-converter";
    std::ofstream(broken) << "#!/bin/sh\necho 'conversion failed' >&2\nexit 3\n";
    fs::permissions(broken, fs::perms::owner_all);
    testing::EngineChild engine(dir_);
    const auto port = start(engine, broken);
    ASSERT_TRUE(port) << engine.log();

    const auto first = Client(*port).request("GET", preview_target());
    EXPECT_EQ(first.status, 202u) << first.body;
    const auto line = [&](int failures, int seconds) {
        return fmt::format(
            "styled render of asset {} style {} failed {} time(s); asking again in "
            "{} s",
            asset_.to_hyphenated(), style_.to_hyphenated(), failures, seconds);
    };
    ASSERT_TRUE(within(90s, [&] { return engine.log().find(line(4, 16)) != std::string::npos; }))
        << engine.log();
    // The fifth failure, 16 s later, asks no more.
    ASSERT_TRUE(within(60s, [&] {
        return occurrences(engine.log(),
                           "Tentative pre-edit failed for asset " + asset_.to_hyphenated()) >= 5;
    })) << engine.log();
    std::this_thread::sleep_for(1s);
    const auto log = engine.log();
    for (const auto& [failures, seconds] : {std::pair{1, 2}, {2, 4}, {3, 8}, {4, 16}})
        EXPECT_EQ(occurrences(log, line(failures, seconds)), 1u) << log;
    EXPECT_EQ(log.find("failed 5 time(s)"), std::string::npos) << log;
    // Nothing was rendered.
    EXPECT_EQ(Client(*port).request("GET", preview_target()).status, 202u);
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// A scan of six RAW photos in a project with a primary style: with the pre-edit payload
// every photo gets its final XMP, its styled JPEG and its styled file row, and the
// pre-edit progress reaches the six; without it no XMP is written and nothing rendered.
TEST_F(StyledRenderProcessTest, AScanPreEditsEveryRawPhotoOfTheProject) {
    for (int n = 2; n <= 6; ++n)
        fs::copy_file(raw_, dir_ / "shoot" / fmt::format("IMG_{:04}.dng", n));
    struct Case {
        const char* name;
        bool payload;
    };
    for (const Case& c : {Case{"with the payload", true}, Case{"without it", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "db");
        fs::remove_all(dir_ / "edit" / "auto-pre-edit");
        testing::EngineChild engine(dir_);
        std::vector<std::string> args{"--dng-converter", TAVO_DNG_CONVERT_BINARY};
        if (c.payload) {
            args.insert(args.end(), {"--feature-flag",
                                     R"({"autoPreEdit":{"finalPass":true,"streaming":true}})"});
        }
        ASSERT_TRUE(engine.start(program_.string(), args));
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << engine.log();
        Client events(*port);
        events.write(
            raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
        ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));
        const nlohmann::json body = {{"data",
                                      {{"type", "project"},
                                       {"id", base::Uuid::new_v4().to_simple()},
                                       {"attributes",
                                        {{"name", "Shoot"},
                                         {"path", (dir_ / "shoot").string()},
                                         {"generate_previews", true},
                                         {"primary_style",
                                          {{"style_id", style_.to_hyphenated()},
                                           {"model_id", sharelink_.to_hyphenated()}}}}}}}};
        const auto created = Client(*port).request(
            "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
        ASSERT_EQ(created.status, 201u) << created.body;
        const auto id = base::Uuid::parse(
            nlohmann::json::parse(created.body)["data"].value("id", std::string()));
        ASSERT_TRUE(id.ok()) << created.body;
        const auto query = [&](const std::string& sql) -> std::int64_t {
            auto conn = ::tavo::db::Connection::open((dir_ / "db" / "data.db").string(),
                                                     SQLITE_OPEN_READONLY);
            if (!conn.ok()) return -1;
            auto value = conn->query_int(sql);
            return value.ok() ? *value : -1;
        };
        const std::string ended =
            c.payload ? "Auto pre-edit processing complete for project " + id->to_hyphenated()
                      : "Auto pre-edit final pass disabled for project " + id->to_hyphenated();
        ASSERT_TRUE(within(300s, [&] { return engine.log().find(ended) != std::string::npos; }))
            << engine.log();
        const fs::path style_dir =
            dir_ / "edit" / "auto-pre-edit" / id->to_simple() / style_.to_simple();
        std::size_t xmps = 0;
        std::size_t jpegs = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(style_dir, ec)) {
            if (entry.path().extension() == ".xmp" &&
                entry.path().stem().extension().empty())  // not "<asset>.live.xmp"
                ++xmps;
            if (entry.path().extension() == ".jpg" &&
                entry.path().stem().extension() != ".reference")
                ++jpegs;
        }
        const std::size_t expected = c.payload ? 6u : 0u;
        EXPECT_EQ(xmps, expected) << engine.log();
        EXPECT_EQ(jpegs, expected) << engine.log();
        EXPECT_EQ(query("SELECT COUNT(*) FROM files WHERE style_id IS NOT NULL"),
                  static_cast<std::int64_t>(expected))
            << engine.log();
        if (c.payload) {
            // The stage's last count is the whole project.
            const auto counted = read_event(
                events, "project_status_changed",
                [](std::string_view data) {
                    return data.find(R"("pre_edit_processed":6)") != std::string_view::npos;
                },
                30s);
            EXPECT_TRUE(counted) << engine.log();
            if (counted) EXPECT_NE(counted->find(R"("pre_edit_total":6)"), std::string::npos);
        }
        EXPECT_TRUE(engine.stop()) << engine.log();
    }
}

}  // namespace
}  // namespace tavo::engine::styled_render_process_test
