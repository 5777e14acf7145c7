// A Cloud project scanned by the engine program, as the desktop drives it: signed in, the
// project created over HTTP on a folder of photos, the scan uploading to a fake cloud
// service on 127.0.0.1 that turns the uploads into results; and the same project on an
// engine that has no cloud service, whose scan says so and sends nothing.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/fake_cloud_project.hpp"
#include "db/sqlite.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::engine::cloud_scan_process_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::tavo::engine::http::testing::Client;
using ::tavo::engine::http::testing::raw_request;
using Json = nlohmann::json;

constexpr int kPhotos = 5;
constexpr auto kWait = 120s;
const std::vector<std::pair<std::string, std::string>> kJsonApi{
    {"Content-Type", "application/vnd.api+json"}};

class CloudEngine : public ::tavo::engine::testing::EngineChild {
  public:
    CloudEngine(const fs::path& dir, const std::vector<std::string>& extra_args)
        : EngineChild(dir) {
        start(TAVO_ENGINE_BINARY, extra_args);
    }
};

class CloudScanProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-cloud-scan-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "shoot");
        for (int n = 1; n <= kPhotos; ++n) {
            const auto jpeg =
                jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(96, 64), 96, 64, 3);
            std::ofstream(dir_ / "shoot" / fmt::format("IMG_{:04}.JPG", n), std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg.data()),
                       static_cast<std::streamsize>(jpeg.size()));
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string project_body() const {
        const Json body = {{"data",
                            {{"type", "project"},
                             {"id", base::Uuid::new_v4().to_simple()},
                             {"attributes",
                              {{"name", "Cloud wedding"},
                               {"path", (dir_ / "shoot").string()},
                               {"project_type", "cloud"},
                               {"generate_previews", false}}}}}};
        return body.dump();
    }
    static void sign_in(std::uint16_t port) {
        const Json body = {{"meta", {{"token", "tok-1"}, {"version", "1"}, {"userId", "u-1"}}}};
        const auto reply = Client(port).request("POST", "/auth/meta", kJsonApi, body.dump());
        ASSERT_LT(reply.status, 300u) << reply.body;
    }
    std::int64_t query(const fs::path& data, const std::string& sql) const {
        auto conn =
            ::tavo::db::Connection::open((data / "db" / "data.db").string(), SQLITE_OPEN_READONLY);
        if (!conn.ok()) return -1;
        auto value = conn->query_int(sql);
        return value.ok() ? *value : -1;
    }

    fs::path dir_;
};

TEST_F(CloudScanProcessTest, ACloudProjectIsUploadedSealedAndAssessedFromItsCloudResults) {
    cloud::testing::FakeCloud service;
    cloud::testing::FakeCloud store;
    const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);

    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {"--cloud-base-url", service.base_url()});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    sign_in(*port);

    Client events(*port);
    events.write(raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));

    const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = Json::parse(created.body)["data"].value("id", std::string());

    // The scan ends with every assessment stage and PEOPLE on the project.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (query(data, "SELECT status FROM projects") != 0x16e &&
           query(data, "SELECT status FROM projects") != 0x16f &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_EQ(query(data, "SELECT status FROM projects") & 0x16e, 0x16e) << engine.log();
    // The stream keeps everything it read; the events of the scan are in by now.
    (void)events.read_until("no such event", 1s);
    const std::string stream = events.read_until("event:", 1s).value_or("");
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = stream.find(what); at != std::string::npos; at = stream.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("event:asset_status_changed"), static_cast<std::size_t>(kPhotos))
        << engine.log();
    EXPECT_GE(count("event:scene_ready"), 1u);

    EXPECT_EQ(projects.registered(), static_cast<std::size_t>(kPhotos));
    EXPECT_EQ(projects.confirmed(), static_cast<std::size_t>(kPhotos));
    EXPECT_EQ(projects.sealed_count(), std::optional<std::uint64_t>(kPhotos));
    for (const auto& put : store.requests()) {
        EXPECT_EQ(put.header("if-none-match"), "*");
        EXPECT_FALSE(put.has_header("authorization"));
    }
    EXPECT_EQ(query(data, "SELECT COUNT(*) FROM assets WHERE status = 22"), kPhotos);  // 0x10|6
    EXPECT_EQ(query(data, "SELECT COUNT(DISTINCT asset_id) FROM faces"), kPhotos);
    EXPECT_EQ(query(data, "SELECT COUNT(*) FROM scenes"), kPhotos);
    EXPECT_EQ(query(data, "SELECT COUNT(*) FROM projects WHERE cloud_project_id IS NOT NULL"), 1);

    const auto assets = Client(*port).request("GET", "/projects/" + id + "/assets");
    ASSERT_EQ(assets.status, 200u) << assets.body;
    EXPECT_EQ(Json::parse(assets.body)["data"].size(), static_cast<std::size_t>(kPhotos));
    // No signed address reached the engine's log.
    EXPECT_EQ(engine.log().find("X-Sig=signed"), std::string::npos);
    EXPECT_TRUE(engine.stop()) << engine.log();
}

TEST_F(CloudScanProcessTest, WithoutACloudServiceTheScanFailsAndSendsNothing) {
    cloud::testing::FakeCloud service;
    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    sign_in(*port);

    Client events(*port);
    events.write(raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));
    const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
    ASSERT_EQ(created.status, 201u) << created.body;

    // The scan fails with the reason, and the project is marked failed.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((query(data, "SELECT status FROM projects") & 0x80) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(query(data, "SELECT status FROM projects") & 0x80, 0x80) << engine.log();
    const auto log = engine.log();
    const auto failed = log.find("Scan failed for project");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("No cloud service is configured (set TAVO_AI_AWS_ENVIRO)", failed),
              std::string::npos)
        << log;
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_EQ(query(data, "SELECT COUNT(*) FROM assets WHERE status & 16"), 0);
    EXPECT_TRUE(engine.stop()) << engine.log();
}

}  // namespace
}  // namespace tavo::engine::cloud_scan_process_test
