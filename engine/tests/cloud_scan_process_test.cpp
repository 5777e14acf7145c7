// A Cloud project scanned by the engine program, as the desktop drives it: signed in, the
// project created over HTTP on a folder of photos, the scan uploading to a fake cloud
// service on 127.0.0.1 that turns the uploads into results; and the same project on an
// engine that has no cloud service, whose scan says so and sends nothing.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/reply_budget.hpp"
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
using ::tavo::engine::http::testing::read_event;
using Json = nlohmann::json;

constexpr int kPhotos = 5;
constexpr auto kWait = 120s;
const std::vector<std::pair<std::string, std::string>> kJsonApi{
    {"Content-Type", "application/vnd.api+json"}};

class CloudEngine : public ::tavo::engine::testing::EngineChild {
  public:
    CloudEngine(const fs::path& dir, const std::vector<std::string>& extra_args,
                const std::vector<std::string>& env = {})
        : EngineChild(dir) {
        for (const auto& name_value : env) add_env(name_value);
        start(TAVO_ENGINE_BINARY, extra_args);
    }
};

class CloudScanProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-cloud-scan-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "shoot");
        add_photos(kPhotos);
    }
    // Photos IMG_0001.JPG up to IMG_{last}.JPG in the shoot's folder (those there already
    // are written again).
    void add_photos(int last) const {
        for (int n = 1; n <= last; ++n) {
            const auto jpeg =
                jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(96, 64), 96, 64, 3);
            std::ofstream(dir_ / "shoot" / fmt::format("IMG_{:04}.JPG", n), std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg.data()),
                       static_cast<std::streamsize>(jpeg.size()));
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A Cloud project of the photos in `folder` (below the test's folder).
    std::string project_body(const std::string& folder = "shoot") const {
        const Json body = {{"data",
                            {{"type", "project"},
                             {"id", base::Uuid::new_v4().to_simple()},
                             {"attributes",
                              {{"name", "Cloud wedding"},
                               {"path", (dir_ / folder).string()},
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

// Waits until the engine's log holds `what` at least `times` times; whether it did.
bool await_log(const ::tavo::engine::testing::EngineChild& engine, const std::string& what,
               std::size_t times = 1, std::chrono::seconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string log = engine.log();
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        if (n >= times) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// Waits until the engine's log holds a whole line with every one of `parts`; that line, or
// nothing when `timeout` passed first.
std::optional<std::string> await_line(const ::tavo::engine::testing::EngineChild& engine,
                                      const std::vector<std::string>& parts,
                                      std::chrono::seconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string log = engine.log();
        for (std::size_t at = 0, end = log.find('\n'); end != std::string::npos;
             at = end + 1, end = log.find('\n', at)) {
            const std::string_view line = std::string_view(log).substr(at, end - at);
            if (std::ranges::all_of(parts, [&](const std::string& part) {
                    return line.find(part) != std::string_view::npos;
                }))
                return std::string(line);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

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
    // The stream keeps everything it read: up to the project's own event with that status,
    // it holds the events of the scan.
    const auto scanned = [](std::string_view data) {
        const auto document = Json::parse(data, nullptr, false);
        if (!document.is_object()) return false;
        const auto status = document.value(Json::json_pointer("/data/attributes/status"), 0);
        return (status & 0x16e) == 0x16e;
    };
    const std::string stream =
        read_event(events, "project_status_changed", scanned, kWait).value_or("");
    ASSERT_FALSE(stream.empty()) << engine.log();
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

// The image ids of every request of `method` to `path` that `fake` saw, in order.
std::vector<std::string> image_ids(const cloud::testing::FakeCloud& fake, const std::string& method,
                                   const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
        if (r.method != method || r.target != path) continue;
        const Json body = Json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body["data"].is_array()) continue;
        for (const auto& image : body["data"]) out.push_back(image.value("id", std::string()));
    }
    return out;
}

// A photographer deletes the wrong project while it uploads: once the delete has answered,
// not one more request of that project reaches the service or its store.
TEST_F(CloudScanProcessTest, ADeletedProjectSendsNothingMoreOnceTheDeleteHasAnswered) {
    cloud::testing::FakeCloud service;
    cloud::testing::FakeCloud store;
    const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
    // Every photo's upload is held the moment its PUT has been answered, until its scan
    // stops: no confirmation has begun before the delete (one that had would rightly go on),
    // and each upload meets the stop where an answer arriving just after the delete would.
    const std::string held = "cloud_preview_put_answered";

    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {"--cloud-base-url", service.base_url()},
                       {"TAVO_AI_TEST_HOLD=" + held});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    sign_in(*port);
    const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = Json::parse(created.body)["data"].value("id", std::string());
    ASSERT_TRUE(await_log(engine, "held at " + held, kPhotos)) << engine.log();
    EXPECT_EQ(projects.confirmed(), 0u);

    const auto deleted = Client(*port).request("DELETE", "/projects/" + id);
    ASSERT_EQ(deleted.status, 204u) << deleted.body;
    const std::size_t service_seen = service.request_count();
    const std::size_t store_seen = store.request_count();
    // The uploads go on from their hold now: a scan still running would go on from here,
    // with their confirmations, the seal and the result polls.
    ASSERT_TRUE(await_log(engine, "released at " + held, kPhotos)) << engine.log();
    const auto settle = std::chrono::steady_clock::now() + 3s;
    while (service.request_count() == service_seen && store.request_count() == store_seen &&
           std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(engine.stop()) << engine.log();

    const auto after = service.requests();
    for (std::size_t n = service_seen; n < after.size(); ++n)
        ADD_FAILURE() << "after the delete: " << after[n].method << " " << after[n].target;
    EXPECT_EQ(store.request_count(), store_seen);
    EXPECT_EQ(projects.confirmed(), 0u);
    EXPECT_FALSE(projects.sealed_count().has_value());
    EXPECT_EQ(query(data, "SELECT COUNT(*) FROM projects"), 0);
}

// The engine killed in the middle of an upload: at the next start the scan goes on by
// itself, with no client opening the project; no photo confirmed before the kill is
// registered again, and the project is sealed once.
TEST_F(CloudScanProcessTest, AKilledUploadResumesAtTheNextStartWithoutOpeningTheProject) {
    cloud::testing::FakeCloud service;
    cloud::testing::FakeCloud store;
    const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
    store.hold("PUT", 2);
    const std::string images = "/api/cloud-projects/" + cloud_project + "/images/";

    const fs::path data = dir_ / "data";
    std::vector<std::string> confirmed_before;
    std::map<std::string, std::size_t> registered_before;
    std::string cut_photo;  // the photo whose upload the kill cut
    {
        CloudEngine first(data, {"--cloud-base-url", service.base_url()});
        const auto port = first.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << first.log();
        sign_in(*port);
        const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
        ASSERT_EQ(created.status, 201u) << created.body;
        ASSERT_TRUE(store.await_held()) << first.log();
        confirmed_before = image_ids(service, "POST", images + "uploaded");
        // The kill comes after a registration whose upload has not ended.
        ASSERT_GT(projects.registered(), confirmed_before.size());
        ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
        ASSERT_TRUE(first.exited(10000ms));
        registered_before = projects.registrations();
        std::size_t puts = 0;
        for (const auto& r : store.requests()) {
            if (r.method != "PUT" || ++puts != 2) continue;
            const auto from = r.target.find("/store/") + 7;
            cut_photo = r.target.substr(from, r.target.find('?', from) - from);
        }
        ASSERT_FALSE(cut_photo.empty());
    }
    store.release_held();
    ASSERT_EQ(projects.sealed_count(), std::nullopt);

    CloudEngine second(data, {"--cloud-base-url", service.base_url()});
    const auto port = second.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << second.log();
    sign_in(*port);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((query(data, "SELECT status FROM projects") & 0x16e) != 0x16e &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_EQ(query(data, "SELECT status FROM projects") & 0x16e, 0x16e) << second.log();
    EXPECT_NE(second.log().find("Resuming the scan of project"), std::string::npos) << second.log();

    // The photo whose upload the kill cut goes on with the address its registration gave,
    // as do those confirmed before: each registered once. A registration whose answer the
    // kill took before the engine stored it is sent again at the next start (the service
    // registers by the photo's id); no other photo is registered twice.
    const auto registered = image_ids(service, "POST", images);
    const auto registrations = projects.registrations();
    EXPECT_EQ(registrations.size(), static_cast<std::size_t>(kPhotos));
    for (const auto& [photo, times] : registrations) {
        const bool confirmed = std::find(confirmed_before.begin(), confirmed_before.end(), photo) !=
                               confirmed_before.end();
        const bool in_flight =
            registered_before.contains(photo) && !confirmed && photo != cut_photo;
        EXPECT_LE(times, in_flight ? 2u : 1u) << photo << " was registered again";
    }
    for (const auto& photo : confirmed_before) {
        EXPECT_EQ(std::count(registered.begin(), registered.end(), photo), 1)
            << photo << " was registered again";
    }
    EXPECT_EQ(std::count(registered.begin(), registered.end(), cut_photo), 1)
        << "the photo whose upload the kill cut was registered again";
    EXPECT_EQ(projects.confirmed(), static_cast<std::size_t>(kPhotos));
    EXPECT_EQ(projects.sealed_count(), std::optional<std::uint64_t>(kPhotos));
    std::size_t seals = 0;
    for (const auto& r : service.requests())
        seals += r.method == "POST" && r.target == "/api/cloud-projects/" + cloud_project + "/seal";
    EXPECT_EQ(seals, 1u);
    // Only one cloud project was ever made.
    std::size_t creations = 0;
    for (const auto& r : service.requests())
        creations += r.method == "POST" && r.target == "/api/cloud-projects/";
    EXPECT_EQ(creations, 1u);
    EXPECT_TRUE(second.stop()) << second.log();
}

// The resident memory of a process, in bytes (none once it is gone).
std::optional<std::uint64_t> resident_bytes(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        return std::stoull(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

// A service whose results page declares 2 GiB: the engine refuses every such page unread,
// logs why, and its memory never grows by the page.
TEST_F(CloudScanProcessTest, AResultsPageOf2GiBIsRefusedUnreadAndTheLogSaysWhy) {
    cloud::testing::FakeCloud service;
    cloud::testing::FakeCloud store;
    const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
    cloud::testing::FakeReply page =
        cloud::testing::FakeReply::json(200, R"({"data":[)" + std::string(65536, ' '));
    page.huge_length = std::uint64_t{2} << 30;
    service.answer("GET", "/api/cloud-projects/" + cloud_project + "/images/",
                   [page](const cloud::testing::SeenRequest&) { return page; });

    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {"--cloud-base-url", service.base_url()});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    sign_in(*port);
    const auto idle = resident_bytes(engine.pid());
    ASSERT_TRUE(idle);
    const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
    ASSERT_EQ(created.status, 201u) << created.body;

    // Five pages asked for and refused, the memory watched all along.
    std::uint64_t peak = *idle;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (service.huge_replies_ended() < 5 && std::chrono::steady_clock::now() < deadline) {
        peak = std::max(peak, resident_bytes(engine.pid()).value_or(0));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(service.huge_replies_ended(), 5u) << engine.log();
    const auto log = engine.log();
    EXPECT_NE(log.find("reply too large"), std::string::npos) << log;
    EXPECT_LT(peak - *idle, std::uint64_t{100} << 20)
        << "idle " << (*idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
    // Each page was dropped at its head: the service got rid of no more than the sockets
    // hold, never the page.
    EXPECT_LT(service.huge_bytes_sent(), std::uint64_t{64} << 20);
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// A JSON value nested 100,000 deep.
std::string deep_value() { return std::string(100000, '[') + std::string(100000, ']'); }

// A service that answers with a document nested 100,000 deep, at each of the places the
// scan reads one: a results page, a registration, the project's status and an error
// reply. The engine refuses the document, says why, and goes on answering; started again
// on the same project, whose scan resumes by itself, it does the same.
TEST_F(CloudScanProcessTest, AReplyNestedAHundredThousandDeepIsRefusedAtEachPlace) {
    using cloud::testing::FakeReply;
    using cloud::testing::SeenRequest;
    struct Place {
        std::string name;
        std::string method;
        std::string path;  // after /api/cloud-projects/{id}
        FakeReply reply;
        std::string refusal;  // what the log says of it
    };
    const std::string deep = deep_value();
    const std::vector<Place> places = {
        {"results page", "GET", "/images/",
         FakeReply::json(200, R"({"data":[{"type":"images","id":"x","attributes":{"metadata":)" +
                                  deep + "}}]}"),
         "nested too deep"},
        {"registration", "POST", "/images/",
         FakeReply::json(200, R"({"data":[{"type":"images","id":"x","attributes":{"upload-url":)" +
                                  deep + "}}]}"),
         "nested too deep"},
        {"status", "GET", "",
         FakeReply::json(
             200, R"({"data":{"type":"cloud-projects","id":"x","attributes":{"a":)" + deep + "}}}"),
         "nested too deep"},
        {"error reply", "POST", "/images/",
         FakeReply::json(500, R"({"errors":[{"status":"500","meta":{"a":)" + deep + "}}]}"),
         "Register failed"},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        cloud::testing::FakeCloud service;
        cloud::testing::FakeCloud store;
        const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
        cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
        const FakeReply reply = place.reply;
        service.answer(place.method, "/api/cloud-projects/" + cloud_project + place.path,
                       [reply](const SeenRequest&) { return reply; });

        const fs::path data = dir_ / ("data-" + base::Uuid::new_v4().to_simple());
        {
            CloudEngine engine(data, {"--cloud-base-url", service.base_url()});
            const auto port = engine.wait_listening();
            ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
            sign_in(*port);
            const auto created =
                Client(*port).request("POST", "/projects", kJsonApi, project_body());
            ASSERT_EQ(created.status, 201u) << created.body;
            ASSERT_TRUE(await_log(engine, place.refusal)) << engine.log();
            ASSERT_TRUE(engine.running()) << engine.log();
            EXPECT_EQ(Client(*port).request("GET", "/projects").status, 200u);
            EXPECT_TRUE(engine.stop()) << engine.log();
        }
        // The project's scan goes on at the next start, and meets the same reply.
        CloudEngine again(data, {"--cloud-base-url", service.base_url()});
        const auto port = again.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << again.log();
        sign_in(*port);
        if (query(data, "SELECT status FROM projects") & 0x80) {
            // The first run had already failed the project; the restart has nothing to resume.
            EXPECT_EQ(Client(*port).request("GET", "/projects").status, 200u);
        } else {
            ASSERT_TRUE(await_log(again, place.refusal)) << again.log();
            ASSERT_TRUE(again.running()) << again.log();
            EXPECT_EQ(Client(*port).request("GET", "/projects").status, 200u);
        }
        EXPECT_TRUE(again.stop()) << again.log();
    }
}

// The engine killed in the middle of an upload, started again with no one signed in, and
// the sign-in coming 5 s later, against a service that refuses every call without the
// token: the resumed scan waits for the token, then goes on and completes, and not one
// call reached the service without it.
TEST_F(CloudScanProcessTest, AResumedUploadWaitsForTheSignInAndNoCallLeavesWithoutTheToken) {
    cloud::testing::FakeCloud service;
    cloud::testing::FakeCloud store;
    service.require_bearer("tok-1");
    const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
    store.hold("PUT", 2);

    const fs::path data = dir_ / "data";
    std::string id;
    {
        CloudEngine first(data, {"--cloud-base-url", service.base_url()});
        const auto port = first.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << first.log();
        sign_in(*port);
        const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
        ASSERT_EQ(created.status, 201u) << created.body;
        id = Json::parse(created.body)["data"].value("id", std::string());
        ASSERT_TRUE(store.await_held()) << first.log();
        ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
        ASSERT_TRUE(first.exited(10000ms));
    }
    store.release_held();
    const std::size_t seen_before = service.request_count();

    CloudEngine second(data, {"--cloud-base-url", service.base_url()});
    const auto started = std::chrono::steady_clock::now();
    const auto port = second.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << second.log();
    ASSERT_TRUE(await_log(second, "Cloud scan waiting for sign-in")) << second.log();
    // The project says what it waits for, and the projects' list too.
    const auto waiting = [&](const std::string& target) {
        const auto read = Client(*port).request("GET", target);
        EXPECT_EQ(read.status, 200u) << read.body;
        const auto doc = Json::parse(read.body, nullptr, false);
        const auto& body = doc.value("data", Json());
        const auto& one = body.is_array() && !body.empty() ? body[0] : body;
        return one.is_object() &&
               one.value("attributes", Json::object()).value("waiting_for_sign_in", false);
    };
    EXPECT_TRUE(waiting("/projects/" + id));
    EXPECT_TRUE(waiting("/projects"));
    std::this_thread::sleep_until(started + 5s);
    EXPECT_EQ(service.request_count(), seen_before) << "a call left before the sign-in";
    sign_in(*port);

    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((query(data, "SELECT status FROM projects") & 0x16e) != 0x16e &&
           (query(data, "SELECT status FROM projects") & 0x80) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(query(data, "SELECT status FROM projects") & 0x16e, 0x16e) << second.log();
    EXPECT_EQ(query(data, "SELECT status FROM projects") & 0x80, 0) << second.log();
    EXPECT_EQ(service.unauthorized_count(), 0u);
    for (const auto& r : service.requests())
        EXPECT_EQ(r.header("authorization"), "Bearer tok-1") << r.method << " " << r.target;
    EXPECT_EQ(projects.confirmed(), static_cast<std::size_t>(kPhotos));
    EXPECT_EQ(projects.sealed_count(), std::optional<std::uint64_t>(kPhotos));
    for (const auto& [photo, times] : projects.registrations()) EXPECT_LE(times, 2u) << photo;
    EXPECT_FALSE(waiting("/projects/" + id));
    EXPECT_TRUE(second.stop()) << second.log();
}

// A results page of 1,000,000 included records, and ten registration replies of 63 MiB
// at once: each reply kind is held to what it carries, so the engine's memory stays near
// idle while it refuses them.
TEST_F(CloudScanProcessTest, RepliesAreBoundByWhatTheirKindCarries) {
    using cloud::testing::FakeReply;
    using cloud::testing::SeenRequest;
    // Ten photos, so that ten registrations are in flight at once.
    add_photos(10);
    cloud::testing::FakeCloud service;
    cloud::testing::FakeCloud store;
    const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
    std::string page = R"({"data":[],"included":[)";
    for (int n = 0; n < 1000000; ++n) {
        if (n > 0) page += ',';
        page += fmt::format(R"({{"type":"images","id":"{}"}})", n);
    }
    page += "]}";
    const FakeReply listing = FakeReply::json(200, std::move(page));
    const std::string base = "/api/cloud-projects/" + cloud_project;
    service.answer("GET", base + "/images/", [listing](const SeenRequest&) { return listing; });
    FakeReply registration = FakeReply::json(200, R"({"data":[)" + std::string(65536, ' '));
    registration.huge_length = std::uint64_t{63} << 20;
    service.answer("POST", base + "/images/",
                   [registration](const SeenRequest&) { return registration; });

    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {"--cloud-base-url", service.base_url()});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    sign_in(*port);
    const auto idle = resident_bytes(engine.pid());
    ASSERT_TRUE(idle);
    const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
    ASSERT_EQ(created.status, 201u) << created.body;

    const std::string page_refused = "reply too large: more than 16777216 bytes";
    const std::string registration_refused = "reply too large: more than 1048576 bytes";
    std::uint64_t peak = *idle;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((service.huge_replies_ended() < 10 ||
            engine.log().find(page_refused) == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
        peak = std::max(peak, resident_bytes(engine.pid()).value_or(0));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(service.huge_replies_ended(), 10u) << engine.log();
    EXPECT_TRUE(engine.running());
    const auto log = engine.log();
    EXPECT_NE(log.find(page_refused), std::string::npos) << log;
    EXPECT_NE(log.find(registration_refused), std::string::npos) << log;
    EXPECT_LT(peak - *idle, std::uint64_t{150} << 20)
        << "idle " << (*idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// `head`, then pieces made by `piece` joined by commas, then `tail`, as long as the whole
// stays under `bound` bytes.
std::string dense_reply(const std::string& head, const std::string& tail, std::size_t bound,
                        const std::function<std::string(std::size_t)>& piece) {
    std::string text = head;
    for (std::size_t n = 0;; ++n) {
        std::string next = (n > 0 ? "," : "") + piece(n);
        if (text.size() + next.size() + tail.size() >= bound) break;
        text += next;
    }
    return text + tail;
}

// Replies just under the bounds of a results page and of a registration, shaped to make the
// reader build and walk as much as their bytes allow: a relationship under every name,
// identifiers all naming one included record, minimal resources, minimal included records.
// Each is refused as too large in time linear in its length (a quadratic walk took minutes
// a page), the engine's memory stays within 250 MB of idle, and a delete sent while the
// next such reply is being read is answered within a second.
TEST_F(CloudScanProcessTest, RepliesDenseInWhatTheyBuildAreRefusedAndADeleteAnswersMeanwhile) {
    using cloud::testing::FakeReply;
    using cloud::testing::SeenRequest;
    const std::size_t page = (std::size_t{16} << 20) - 4096;
    const std::size_t registration = (std::size_t{1} << 20) - 1024;
    const auto relationship = [](std::size_t n) {
        return fmt::format(R"("r{}":{{"data":{{"type":"t","id":"1"}}}})", n);
    };
    const auto identifier = [](std::size_t) { return std::string(R"({"type":"t","id":"1"})"); };
    const auto resource = [](std::size_t n) {
        return fmt::format(R"({{"type":"images","id":"{}"}})", n);
    };
    const std::string one_image = R"({"data":[{"type":"images","id":"x","relationships":{)";
    const std::string one_record = R"(}}],"included":[{"type":"t","id":"1","attributes":{}}]})";
    const std::string naming =
        R"({"data":[{"type":"images","id":"x","relationships":{"a":{"data":[)";
    const std::string named =
        R"(]}}}],"included":[{"type":"t","id":"1","attributes":{"k":[1,2]}}]})";
    struct Place {
        std::string name;
        std::string method;
        std::string body;
    };
    const std::vector<Place> places = {
        {"results page, a relationship under every name", "GET",
         dense_reply(one_image, one_record, page, relationship)},
        {"results page, identifiers naming one record", "GET",
         dense_reply(naming, named, page, identifier)},
        {"results page, minimal resources", "GET",
         dense_reply(R"({"data":[)", "]}", page, resource)},
        {"results page, minimal included records", "GET",
         dense_reply(R"({"data":[],"included":[)", "]}", page, resource)},
        {"registration, a relationship under every name", "POST",
         dense_reply(one_image, one_record, registration, relationship)},
        {"registration, identifiers naming one record", "POST",
         dense_reply(naming, named, registration, identifier)},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        cloud::testing::FakeCloud service;
        cloud::testing::FakeCloud store;
        const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
        cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
        auto served = std::make_shared<std::atomic<std::size_t>>(0);
        const FakeReply reply = FakeReply::json(200, place.body);
        service.answer(place.method, "/api/cloud-projects/" + cloud_project + "/images/",
                       [reply, served](const SeenRequest&) {
                           ++*served;
                           return reply;
                       });

        const fs::path data = dir_ / ("data-" + base::Uuid::new_v4().to_simple());
        CloudEngine engine(data, {"--cloud-base-url", service.base_url()});
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
        sign_in(*port);
        const auto idle = resident_bytes(engine.pid());
        ASSERT_TRUE(idle);
        const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
        ASSERT_EQ(created.status, 201u) << created.body;
        const std::string id = Json::parse(created.body)["data"].value("id", std::string());

        // The first such reply, from its serving to its refusal, the memory watched.
        std::uint64_t peak = *idle;
        const auto watch = [&](const std::function<bool()>& done, std::chrono::seconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                peak = std::max(peak, resident_bytes(engine.pid()).value_or(0));
                std::this_thread::sleep_for(10ms);
            }
            return done();
        };
        ASSERT_TRUE(watch([&] { return served->load() >= 1; }, kWait)) << engine.log();
        const auto first_served = std::chrono::steady_clock::now();
        const std::string refused = "reply too large: it would";
        ASSERT_TRUE(watch([&] { return engine.log().find(refused) != std::string::npos; }, kWait))
            << engine.log();
        const auto took = std::chrono::steady_clock::now() - first_served;
        const auto ms = [](auto d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        RecordProperty(place.name + ": refused after ms", static_cast<int>(ms(took)));
        // Under the sanitizers reading is about ten times slower than in a release build.
        EXPECT_LT(took, 20s) << "refused after "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
        EXPECT_LT(peak - *idle, std::uint64_t{250} << 20)
            << "idle " << (*idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";

        // The next such reply, and a delete while the engine reads it.
        const std::size_t before = served->load();
        ASSERT_TRUE(watch([&] { return served->load() > before; }, kWait)) << engine.log();
        std::this_thread::sleep_for(100ms);
        const auto asked = std::chrono::steady_clock::now();
        const auto deleted = Client(*port).request("DELETE", "/projects/" + id);
        const auto answered = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(deleted.status, 204u) << deleted.body;
        RecordProperty(place.name + ": delete answered after ms", static_cast<int>(ms(answered)));
        RecordProperty(place.name + ": peak MiB above idle",
                       static_cast<int>((peak - *idle) >> 20));
        EXPECT_LT(answered, 1s)
            << "the delete took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms";
        EXPECT_LT(peak - *idle, std::uint64_t{250} << 20)
            << "idle " << (*idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
        EXPECT_TRUE(engine.running()) << engine.log();
        EXPECT_TRUE(engine.stop()) << engine.log();
    }
}

// A token that expires in the middle of an upload of 50 photos: the service refuses the old
// token from then on. The project says it waits for the sign-in instead of failing, and once
// the photographer signs in again every photo is registered and confirmed once, the project
// sealed and assessed.
TEST_F(CloudScanProcessTest, ATokenExpiredMidUploadWaitsForTheSignInAndTheUploadGoesOn) {
    constexpr int kMany = 50;
    add_photos(kMany);
    cloud::testing::FakeCloud service;
    cloud::testing::FakeCloud store;
    service.require_bearer("tok-1");
    const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
    // The 21st upload is held while the token expires.
    store.hold("PUT", 20);

    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {"--cloud-base-url", service.base_url()});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    sign_in(*port);
    const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = Json::parse(created.body)["data"].value("id", std::string());
    ASSERT_TRUE(store.await_held()) << engine.log();
    service.require_bearer("tok-2");
    store.release_held();

    const auto waiting = [&] {
        const auto read = Client(*port).request("GET", "/projects/" + id);
        const auto doc = Json::parse(read.body, nullptr, false);
        if (!doc.is_object()) return false;
        return doc.value("data", Json::object())
            .value("attributes", Json::object())
            .value("waiting_for_sign_in", false);
    };
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!waiting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(waiting()) << engine.log();
    EXPECT_GT(service.unauthorized_count(), 0u);
    EXPECT_EQ(query(data, "SELECT status FROM projects") & 0x80, 0) << engine.log();

    const Json body = {{"meta", {{"token", "tok-2"}, {"version", "2"}, {"userId", "u-1"}}}};
    ASSERT_LT(Client(*port).request("POST", "/auth/meta", kJsonApi, body.dump()).status, 300u);
    while ((query(data, "SELECT status FROM projects") & 0x16e) != 0x16e &&
           (query(data, "SELECT status FROM projects") & 0x80) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(query(data, "SELECT status FROM projects") & 0x16e, 0x16e) << engine.log();
    EXPECT_EQ(query(data, "SELECT status FROM projects") & 0x80, 0) << engine.log();
    EXPECT_FALSE(waiting());
    EXPECT_EQ(projects.confirmed(), static_cast<std::size_t>(kMany));
    EXPECT_EQ(projects.sealed_count(), std::optional<std::uint64_t>(kMany));
    const auto registrations = projects.registrations();
    EXPECT_EQ(registrations.size(), static_cast<std::size_t>(kMany));
    for (const auto& [photo, times] : registrations) EXPECT_EQ(times, 1u) << photo;
    // Each photo's confirmation was taken once: those the service refused for their token
    // are not taken, whenever they came (one sent as the token expired arrives either side of
    // the test's look at the count).
    std::map<std::string, std::size_t> confirmations;
    for (const auto& r : service.requests()) {
        if (r.method != "POST" || !r.target.ends_with("/images/uploaded")) continue;
        if (r.status < 200 || r.status >= 300) continue;
        const auto doc = Json::parse(r.body, nullptr, false);
        if (!doc.is_object()) continue;
        for (const auto& image : doc.value("data", Json::array()))
            ++confirmations[image.value("id", std::string())];
    }
    EXPECT_EQ(confirmations.size(), static_cast<std::size_t>(kMany));
    for (const auto& [photo, times] : confirmations) EXPECT_EQ(times, 1u) << photo;
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// Four style listings at once, each reading a listing of 7.7 MB that names one included
// record 350,000 times: every reply's share of the budget covers what it may build, so the
// four never hold more than the budget together, and each is answered.
TEST_F(CloudScanProcessTest, FourDenseStyleListingsAtOnceStayWithinTheReplyBudget) {
    using cloud::testing::FakeReply;
    cloud::testing::FakeCloud cloud;
    const std::string account = "0b7e1f52-65a4-4d0c-9a6e-2f1d3c4b5a69";
    const std::string select = "5d2c8e0a-1b3f-4a6d-8c9e-7f0a1b2c3d4e";
    const std::string style = "8a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
    cloud.on("GET", "/api/accounts/" + account + "/relationships/products",
             FakeReply::json(200, R"({"data":[{"type":"products","id":")" + select +
                                      R"(","attributes":{"name":"select"}}]})"));
    std::string listing =
        R"({"data":[{"type":"projects","id":")" + style +
        R"(","attributes":{"version-id":"11111111-2222-4333-8444-555555555555",)"
        R"("created-at":"2025-03-01T10:00:00Z","name":"Golden hour","locked":false,)"
        R"("allow-corrections":true},"relationships":{"sharelinks":{"data":[)";
    for (int n = 0; n < 350000; ++n) {
        if (n > 0) listing += ',';
        listing += R"({"type":"s","id":"1"})";
    }
    listing += R"(]}}}],"included":[{"type":"s","id":"1","attributes":{}}]})";
    ASSERT_GT(listing.size(), std::size_t{7} << 20);
    cloud.on("GET", "/api/select/" + select + "/relationships/projects",
             FakeReply::json(200, std::move(listing)));

    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {"--edit-services-base-url", cloud.base_url() + "/"});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    const auto idle = resident_bytes(engine.pid());
    ASSERT_TRUE(idle);
    const std::vector<std::pair<std::string, std::string>> both = {
        {"Authorization", "Bearer tk-0c3e5d8b91f24a67"}, {"TavoCore-Account-Id", account}};
    std::atomic<int> answered{0};
    std::vector<std::thread> listings;
    std::vector<unsigned> statuses(4, 0);
    for (int n = 0; n < 4; ++n) {
        listings.emplace_back([&, n] {
            statuses[static_cast<std::size_t>(n)] =
                Client(*port).request("GET", "/edit/style", both).status;
            ++answered;
        });
    }
    std::uint64_t peak = *idle;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (answered.load() < 4 && std::chrono::steady_clock::now() < deadline) {
        peak = std::max(peak, resident_bytes(engine.pid()).value_or(0));
        std::this_thread::sleep_for(10ms);
    }
    for (auto& t : listings) t.join();
    // Refused as too large, each is the service's fault: a bad gateway.
    for (const auto status : statuses) EXPECT_EQ(status, 502u);
    EXPECT_NE(engine.log().find("reply too large"), std::string::npos) << engine.log();
    EXPECT_LT(peak - *idle, std::uint64_t{250} << 20)
        << "idle " << (*idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// One photo whose upload the store always refuses: the others go up and are confirmed,
// and the project's error names the photo that did not.
TEST_F(CloudScanProcessTest, APhotoThatCannotBeUploadedIsNamedAndTheOthersGoOn) {
    cloud::testing::FakeCloud service;
    cloud::testing::FakeCloud store;
    const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
    projects.break_uploads_of("IMG_0002.JPG");

    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {"--cloud-base-url", service.base_url()});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    sign_in(*port);
    const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
    ASSERT_EQ(created.status, 201u) << created.body;

    // The project's error, as the engine sends it to its clients.
    const std::string error_line = "SSE: Sending error: Failed inference: ";
    ASSERT_TRUE(await_log(engine, error_line)) << engine.log();
    const auto log = engine.log();
    const auto failed = log.find(error_line);
    const auto line_end = log.find('\n', failed);
    const std::string line = log.substr(failed, line_end - failed);
    EXPECT_NE(line.find("IMG_0002.JPG"), std::string::npos) << line;
    EXPECT_NE(line.find("1 of 5 photos could not be uploaded"), std::string::npos) << line;
    EXPECT_EQ(projects.confirmed(), static_cast<std::size_t>(kPhotos - 1));
    EXPECT_EQ(query(data, "SELECT COUNT(*) FROM assets WHERE status & 16"), kPhotos - 1);
    EXPECT_EQ(line.find("X-Sig=signed"), std::string::npos) << line;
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

    // The scan fails, the project is marked failed, and the failure goes out to the clients
    // with its reason (the error sent is logged whole). The FAILED bit is stored before that
    // announcement, so the announcement is what the test waits for.
    const auto announced = await_line(
        engine,
        {"SSE: Sending error: ", "No cloud service is configured (set TAVO_AI_AWS_ENVIRO)"});
    ASSERT_TRUE(announced) << engine.log();
    EXPECT_EQ(query(data, "SELECT status FROM projects") & 0x80, 0x80) << engine.log();
    EXPECT_TRUE(await_line(engine, {"Scan failed for project"}, 0s)) << engine.log();
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_EQ(query(data, "SELECT COUNT(*) FROM assets WHERE status & 16"), 0);
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// The accounts and style-listing routes of the edit services on `cloud`, the listing
// answered by `listing`; the headers a style listing is asked with.
const std::string kAccount = "0b7e1f52-65a4-4d0c-9a6e-2f1d3c4b5a69";
const std::string kSelect = "5d2c8e0a-1b3f-4a6d-8c9e-7f0a1b2c3d4e";
const std::string kStyle = "8a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
const std::string kListingPath = "/api/select/" + kSelect + "/relationships/projects";
const std::vector<std::pair<std::string, std::string>> kStyleHeaders = {
    {"Authorization", "Bearer tk-0c3e5d8b91f24a67"}, {"TavoCore-Account-Id", kAccount}};
// One style of the listing, its relationships left open for what follows.
const std::string kListingHead =
    R"({"data":[{"type":"projects","id":")" + kStyle +
    R"(","attributes":{"version-id":"11111111-2222-4333-8444-555555555555",)"
    R"("created-at":"2025-03-01T10:00:00Z","name":"Golden hour","locked":false,)"
    R"("allow-corrections":true})";

void serve_style_listing(cloud::testing::FakeCloud& cloud, std::string listing) {
    using cloud::testing::FakeReply;
    cloud.on("GET", "/api/accounts/" + kAccount + "/relationships/products",
             FakeReply::json(200, R"({"data":[{"type":"products","id":")" + kSelect +
                                      R"(","attributes":{"name":"select"}}]})"));
    cloud.on("GET", kListingPath, FakeReply::json(200, std::move(listing)));
    for (const char* related : {"sharelinks", "asset_locations"}) {
        cloud.on("GET", "/api/select/projects/" + kStyle + "/relationships/" + related,
                 FakeReply::json(200, R"({"data":[]})"));
    }
}

// A results page whose body trickles (declaring 15 MB, then the same chunked, each ended by
// the engine as a stall and asked again) holds no other call: the project's own uploads are
// all confirmed meanwhile, and a style listing asked while a trickle is under way is
// answered within seconds.
TEST_F(CloudScanProcessTest, ATricklingReplyHoldsNoOtherCall) {
    using cloud::testing::FakeReply;
    using cloud::testing::SeenRequest;
    constexpr int kMany = 20;
    add_photos(kMany);
    cloud::testing::FakeCloud service;
    cloud::testing::FakeCloud store;
    const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
    FakeReply declared = FakeReply::json(200, std::string(1024, ' '));
    declared.huge_length = std::uint64_t{15} << 20;
    declared.trickle_every = 200ms;  // 5 KiB a second
    FakeReply chunked = declared;
    chunked.chunked = true;
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    service.answer("GET", "/api/cloud-projects/" + cloud_project + "/images/",
                   [declared, chunked, served](const SeenRequest&) {
                       return (*served)++ % 2 == 0 ? declared : chunked;
                   });
    serve_style_listing(service, kListingHead + "}]}");

    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {"--cloud-base-url", service.base_url(), "--edit-services-base-url",
                              service.base_url() + "/"});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    sign_in(*port);
    const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
    ASSERT_EQ(created.status, 201u) << created.body;

    const auto under_way = [&] { return service.huge_replies_ended() < served->load(); };
    const auto until = [](const std::function<bool()>& done, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return done();
    };
    ASSERT_TRUE(until([&] { return served->load() >= 1; }, 60s)) << engine.log();
    // Each photo is registered, uploaded and confirmed while the first page trickles.
    EXPECT_TRUE(until([&] { return projects.confirmed() == static_cast<std::size_t>(kMany); }, 30s))
        << projects.confirmed() << " of " << kMany << " confirmed\n"
        << engine.log();
    for (std::size_t trickle = 1; trickle <= 2; ++trickle) {
        SCOPED_TRACE(trickle == 1 ? "declared" : "chunked");
        ASSERT_TRUE(until([&] { return served->load() >= trickle && under_way(); }, 60s))
            << engine.log();
        const auto asked = std::chrono::steady_clock::now();
        const auto listing = Client(*port).request("GET", "/edit/style", kStyleHeaders);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(listing.status, 200u) << listing.body;
        EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
        EXPECT_TRUE(under_way());
    }
    // A trickle is ended as a stall, and the page asked again.
    EXPECT_TRUE(await_log(engine, "reply stalled", 1, 60s)) << engine.log();
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// Five replies to the project's creation lost on the way: the service may have made a
// project of each, and it has no call that lists them, so the engine sends the creation
// once more only, says that a project may have been left on the service, and the scan
// fails. At most two projects are made on the service for the one local project.
TEST_F(CloudScanProcessTest, LostCreateRepliesLeaveAtMostTwoProjectsOnTheService) {
    using cloud::testing::FakeReply;
    cloud::testing::FakeCloud service;
    FakeReply lost = FakeReply::json(201, "{}");
    lost.hang_up = true;
    const std::string made = R"({"data":{"type":"cloud-projects","id":")" +
                             base::Uuid::new_v4().to_hyphenated() +
                             R"(","attributes":{"name":"Cloud wedding","status":"pending"}}})";
    service.on("POST", "/api/cloud-projects/",
               {lost, lost, lost, lost, lost, FakeReply::json(201, made)});

    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {"--cloud-base-url", service.base_url()});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    sign_in(*port);
    const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
    ASSERT_EQ(created.status, 201u) << created.body;

    ASSERT_TRUE(
        await_line(engine, {"SSE: Sending error: ", "creating the cloud project (2 attempts)"}))
        << engine.log();
    std::size_t creations = 0;
    for (const auto& r : service.requests())
        creations += r.method == "POST" && r.target == "/api/cloud-projects/";
    EXPECT_EQ(creations, 2u) << engine.log();
    const std::string warning = "may be left with a cloud project this engine does not know";
    EXPECT_TRUE(await_log(engine, warning, 1, 0s)) << engine.log();
    EXPECT_FALSE(await_log(engine, warning, 2, 0s)) << engine.log();
    EXPECT_EQ(query(data, "SELECT status FROM projects") & 0x80, 0x80) << engine.log();
    EXPECT_EQ(query(data, "SELECT COUNT(*) FROM projects WHERE cloud_project_id IS NOT NULL"), 0);
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// Whether the engine's reader takes `text` whole within one reply's share of the budget:
// its bytes, and everything reading them builds, as the engine reads a reply.
bool within_share(const std::string& text) {
    namespace jsonapi = ::tavo::cloud::jsonapi;
    ::tavo::cloud::ReplyBudget budget(::tavo::cloud::kReplyBudgetBytes);
    auto share = budget.open();
    if (!share.grow_blocking(text.size()).ok()) return false;
    auto meter = jsonapi::BuildMeter::for_reply(text.size());
    meter.draw_from(&share);
    auto document = jsonapi::parse_document(text, meter);
    if (!document.ok()) return false;
    share.shrink_to(share.bytes() - std::min<std::uint64_t>(share.bytes(), text.size()));
    auto* data = std::get_if<jsonapi::DataDocument>(&*document);
    return data != nullptr && jsonapi::take_resource_objects(*data, meter).ok();
}

// `head`, `count` pieces made by `piece` joined by commas, then `tail`.
std::string reply_of(const std::string& head, const std::string& tail, std::size_t count,
                     const std::function<std::string(std::size_t)>& piece) {
    std::string text = head;
    for (std::size_t n = 0; n < count; ++n) {
        if (n > 0) text += ',';
        text += piece(n);
    }
    return text + tail;
}

// The largest such reply the reader takes whole: within a thousandth of the first that it
// refuses.
std::string largest_taken(const std::string& head, const std::string& tail,
                          const std::function<std::string(std::size_t)>& piece) {
    std::size_t taken = 0;
    std::size_t refused = 64;
    while (within_share(reply_of(head, tail, refused, piece))) {
        taken = refused;
        refused *= 2;
    }
    while (refused - taken > std::max<std::size_t>(1, refused / 1000)) {
        const std::size_t mid = taken + (refused - taken) / 2;
        (within_share(reply_of(head, tail, mid, piece)) ? taken : refused) = mid;
    }
    return reply_of(head, tail, taken, piece);
}

// Results pages and style listings shaped to build as much as the reader allows, each as
// large as it still takes whole (a relationship under every name, identifiers all naming
// one record, identifiers long enough to pass the multiple and as many as one reply's share
// takes, included records), and one of 16 MB with 14-character relationship names, which a
// count of the reader's value alone let through by a hair: the engine reading each again
// and again, two listings at once, stays within 250 MB of its idle size.
TEST_F(CloudScanProcessTest, RepliesTunedToTheirShareStayWithin250MBAboveIdle) {
    using cloud::testing::FakeReply;
    using cloud::testing::SeenRequest;
    const auto relationship = [](std::size_t n) {
        return fmt::format(R"("r{:013}":{{"data":{{"type":"t","id":"1"}}}})", n);
    };
    const auto identifier = [](std::size_t) { return std::string(R"({"type":"t","id":"1"})"); };
    // Identifiers long enough that what they build stays under the multiple: the reply is
    // then bounded by its share alone.
    const auto long_identifier = [](std::size_t n) {
        return fmt::format(R"({{"type":"t","id":"{:064}"}})", n);
    };
    const auto record = [](std::size_t n) {
        return fmt::format(R"({{"type":"images","id":"{}"}})", n);
    };
    const std::string one_record = R"(],"included":[{"type":"t","id":"1","attributes":{}}]})";
    const std::string page_image = R"({"data":[{"type":"images","id":"x","relationships":{)";
    const std::string listing_style = kListingHead + R"(,"relationships":{)";
    const std::string naming = R"("a":{"data":[)";
    struct Shape {
        std::string name;
        std::string page;
        std::string listing;
    };
    // Twenty bytes a relationship, each an object member of the reader's value (eight times
    // its bytes) and a relationship record besides.
    const auto bare_relationship = [](std::size_t n) { return fmt::format(R"("{:014}":{{}})", n); };
    std::string sixteen = page_image;
    for (std::size_t n = 0; sixteen.size() < (std::size_t{16} << 20) - 4096; ++n)
        sixteen += (n > 0 ? "," : "") + bare_relationship(n);
    const std::vector<Shape> shapes = {
        {"a relationship under every name",
         largest_taken(page_image, "}}" + one_record, relationship),
         largest_taken(listing_style, "}}" + one_record, relationship)},
        {"identifiers naming one record",
         largest_taken(page_image + naming, "]}}}" + one_record, identifier),
         largest_taken(listing_style + naming, "]}}}" + one_record, identifier)},
        {"identifiers long enough to pass the multiple, as many as the share takes",
         largest_taken(page_image + naming, "]}}}" + one_record, long_identifier),
         largest_taken(listing_style + naming, "]}}}" + one_record, long_identifier)},
        {"included records", largest_taken(R"({"data":[],"included":[)", "]}", record),
         largest_taken(kListingHead + R"(}],"included":[)", "]}", record)},
        {"16 MB of relationships with 14-character names", sixteen + "}}" + one_record,
         listing_style + sixteen.substr(page_image.size()) + "}}" + one_record},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        RecordProperty(shape.name + ": page bytes", static_cast<int>(shape.page.size()));
        cloud::testing::FakeCloud service;
        cloud::testing::FakeCloud store;
        const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
        cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
        auto served = std::make_shared<std::atomic<std::size_t>>(0);
        const FakeReply page = FakeReply::json(200, shape.page);
        service.answer("GET", "/api/cloud-projects/" + cloud_project + "/images/",
                       [page, served](const SeenRequest&) {
                           ++*served;
                           return page;
                       });
        serve_style_listing(service, shape.listing);

        const fs::path data = dir_ / ("data-" + base::Uuid::new_v4().to_simple());
        // The sanitizer keeps freed blocks resident for a while (256 MB of them by default):
        // what this measures is what the engine holds, so its quarantine is kept small.
        CloudEngine engine(data,
                           {"--cloud-base-url", service.base_url(), "--edit-services-base-url",
                            service.base_url() + "/"},
                           {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=8"});
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
        sign_in(*port);
        const auto idle = resident_bytes(engine.pid());
        ASSERT_TRUE(idle);
        const auto created = Client(*port).request("POST", "/projects", kJsonApi, project_body());
        ASSERT_EQ(created.status, 201u) << created.body;
        std::atomic<int> answered{0};
        std::vector<std::thread> listings;
        for (int n = 0; n < 2; ++n) {
            listings.emplace_back([&] {
                (void)Client(*port).request("GET", "/edit/style", kStyleHeaders);
                ++answered;
            });
        }
        std::uint64_t peak = *idle;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while ((answered.load() < 2 || served->load() < 3) &&
               std::chrono::steady_clock::now() < deadline) {
            peak = std::max(peak, resident_bytes(engine.pid()).value_or(0));
            std::this_thread::sleep_for(10ms);
        }
        for (auto& t : listings) t.join();
        EXPECT_GE(served->load(), 3u) << engine.log();
        RecordProperty(shape.name + ": peak MiB above idle",
                       static_cast<int>((peak - *idle) >> 20));
        EXPECT_LT(peak - *idle, std::uint64_t{250} << 20)
            << "idle " << (*idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
        EXPECT_TRUE(engine.running()) << engine.log();
        EXPECT_TRUE(engine.stop()) << engine.log();
    }
}

// A project opened while another's cloud scan uploads: the runner sets that scan aside for
// the newer one and says so; the scan set aside ends as the cancellation it is, with no
// failure logged for it.
TEST_F(CloudScanProcessTest, AScanSetAsideForANewerProjectIsLoggedAsSuch) {
    cloud::testing::FakeCloud service;
    cloud::testing::FakeCloud store;
    const std::string cloud_project = base::Uuid::new_v4().to_hyphenated();
    cloud::testing::FakeCloudProjects projects(service, store, cloud_project, 2);
    // The first upload is held: the first project's scan is under way, uploading and
    // polling for results at once.
    store.hold("PUT", 0);
    fs::create_directories(dir_ / "second");
    fs::copy_file(dir_ / "shoot" / "IMG_0001.JPG", dir_ / "second" / "IMG_0001.JPG");

    const fs::path data = dir_ / "data";
    CloudEngine engine(data, {"--cloud-base-url", service.base_url()});
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    sign_in(*port);
    const auto first = Client(*port).request("POST", "/projects", kJsonApi, project_body());
    ASSERT_EQ(first.status, 201u) << first.body;
    ASSERT_TRUE(store.await_held()) << engine.log();
    const auto second =
        Client(*port).request("POST", "/projects", kJsonApi, project_body("second"));
    ASSERT_EQ(second.status, 201u) << second.body;
    ASSERT_TRUE(await_log(engine, "Interrupting current scan for")) << engine.log();
    store.release_held();
    // The second project's scan runs to its end (the fake serves one cloud project, whose
    // seal it refuses for the second), and the first is taken up again after it.
    ASSERT_TRUE(await_log(engine, "Resuming existing cloud project")) << engine.log();
    std::this_thread::sleep_for(1s);
    const auto log = engine.log();
    EXPECT_NE(log.find("Interrupting the scan of project"), std::string::npos) << log;
    EXPECT_EQ(log.find("multiple exceptions"), std::string::npos) << log;
    EXPECT_EQ(log.find("Task 'project scan' failed"), std::string::npos) << log;
    EXPECT_TRUE(engine.stop()) << engine.log();
}

}  // namespace
}  // namespace tavo::engine::cloud_scan_process_test
