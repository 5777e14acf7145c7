// The engine program itself, run as a child process with a data folder of its own: the
// desktop's origin against the real route tree, and the shutdown with clients holding a
// websocket, an event stream, a half-sent body and a half-sent header.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/tests/held_port.hpp"
#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "db/safe_migrate.hpp"
#include "db/sqlite.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "zivivuzev/plugin_files.hpp"

extern char** environ;

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using http::testing::WsClient;

constexpr const char* kFrontEnd = "tavo://app";
// Generous bounds for a sanitizer build on a busy machine; each failure says what it
// waited for.
constexpr auto kExitTimeout = 30s;

// The engine program started at once with the test's data folder and `extra_args`.
class EngineProcess : public testing::EngineChild {
  public:
    explicit EngineProcess(const fs::path& dir, const std::vector<std::string>& extra_args = {})
        : EngineChild(dir) {
        start(TAVO_ENGINE_BINARY, extra_args);
    }
};

class EngineProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-engine-" + base::Uuid::new_v4().to_simple());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string host(std::uint16_t port) const { return fmt::format("127.0.0.1:{}", port); }

    fs::path dir_;
};

TEST_F(EngineProcessTest, TheRouteTreeServesTheDesktopOriginAndNoOther) {
    EngineProcess engine(dir_);
    ASSERT_GT(engine.pid(), 0);
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.output() << engine.errors();

    struct Case {
        std::string name;
        std::string origin;
        unsigned status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {"desktop", kFrontEnd, 200, ""},
             {"foreign page", "https://evil.example", 403,
              "CORS request forbidden: origin not allowed"},
             {"look-alike", "tavo://app.evil", 403, "CORS request forbidden: origin not allowed"},
         }) {
        Client client(*port);
        const auto preflight = client.request("OPTIONS", "/feature_flags",
                                              {{"Origin", c.origin},
                                               {"Access-Control-Request-Method", "POST"},
                                               {"Access-Control-Request-Headers", "content-type"}});
        EXPECT_EQ(preflight.status, c.status) << c.name;
        EXPECT_EQ(preflight.body, c.body) << c.name;
        EXPECT_EQ(preflight.header("access-control-allow-origin"),
                  c.status == 200 ? std::optional<std::string>(c.origin) : std::nullopt)
            << c.name;

        // The websocket upgrade from the same origin.
        Client upgrade(*port);
        upgrade.write(raw_request("GET", "/analytics_ws",
                                  {{"Host", host(*port)},
                                   {"Origin", c.origin},
                                   {"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                                  ""));
        const auto head = upgrade.read_until("\r\n\r\n", 10s);
        ASSERT_TRUE(head) << c.name;
        const auto expected = c.status == 200 ? "HTTP/1.1 101" : "HTTP/1.1 403";
        EXPECT_TRUE(head->starts_with(expected)) << c.name << ":\n" << *head;
    }

    ::kill(engine.pid(), SIGTERM);
    ASSERT_TRUE(engine.exited(kExitTimeout)) << "the engine did not end after SIGTERM";
}

TEST_F(EngineProcessTest, StartsWithoutACloudServiceAndWithTheOneItIsGiven) {
    const std::string unconfigured = "No cloud service is configured (set TAVO_AI_AWS_ENVIRO)";
    auto occurrences = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    {
        EngineProcess engine(dir_ / "none");
        ASSERT_TRUE(engine.wait_listening()) << engine.log();
        EXPECT_EQ(occurrences(engine.log(), unconfigured), 1u) << engine.log();
        EXPECT_TRUE(engine.stop()) << engine.log();
    }
    cloud::testing::FakeCloud fake;
    EngineProcess engine(dir_ / "fake", {"--cloud-base-url", fake.base_url()});
    ASSERT_TRUE(engine.wait_listening()) << engine.log();
    EXPECT_EQ(occurrences(engine.log(), unconfigured), 0u) << engine.log();
    EXPECT_TRUE(engine.stop()) << engine.log();
}

TEST_F(EngineProcessTest, AnInterruptShutsDownGracefullyWithCrashReportingOn) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        // Reports would go to a local port where nothing listens.
        static const std::uint16_t nobody = base::testing::held_loopback_port();
        EngineProcess engine(
            dir_ / std::to_string(signal),
            {"--crash-report-endpoint", fmt::format("http://key@127.0.0.1:{}/1", nobody)});
        ASSERT_GT(engine.pid(), 0);
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.output() << engine.errors();
        Client idle(*port);
        EXPECT_EQ(idle.request("GET", "/capabilities").status, 200u);

        ASSERT_EQ(::kill(engine.pid(), signal), 0);
        ASSERT_TRUE(engine.exited(kExitTimeout)) << engine.output();
        ASSERT_TRUE(WIFEXITED(*engine.status()))
            << "ended by signal " << WTERMSIG(*engine.status());
        EXPECT_EQ(WEXITSTATUS(*engine.status()), 0) << engine.errors();
        EXPECT_NE(engine.output().find("shutting down gracefully"), std::string::npos)
            << engine.output();
    }
}

TEST_F(EngineProcessTest, AnInterruptEndsTheEngineWhateverClientsHoldOpen) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        const auto dir = dir_ / std::to_string(signal);
        EngineProcess engine(dir);
        ASSERT_GT(engine.pid(), 0);
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.output() << engine.errors();

        // The desktop's analytics websocket, held open.
        WsClient analytics(*port, "/analytics_ws", {{"Origin", kFrontEnd}});
        ASSERT_EQ(analytics.handshake().status, 101u);
        // An event stream, its head received.
        Client events(*port);
        events.write(raw_request("GET", "/events", {{"Host", host(*port)}}, ""));
        const auto events_head = events.read_until("\r\n\r\n", 10s);
        ASSERT_TRUE(events_head && events_head->starts_with("HTTP/1.1 200")) << *events_head;
        // A body announced at 1000 bytes of which 10 came.
        Client half_body(*port);
        half_body.write(raw_request("POST", "/feature_flags",
                                    {{"Host", host(*port)},
                                     {"content-type", "application/json"},
                                     {"content-length", "1000"}},
                                    R"({"flags":[)"));
        // A header that never ends.
        Client half_header(*port);
        half_header.write("GET /capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        // A request in flight answered before the interrupt, on a connection kept alive.
        Client idle(*port);
        EXPECT_EQ(idle.request("GET", "/capabilities").status, 200u);

        ASSERT_EQ(::kill(engine.pid(), signal), 0);
        ASSERT_TRUE(engine.exited(kExitTimeout))
            << "the engine was still running " << kExitTimeout.count() << " s after the signal:\n"
            << engine.output();
        ASSERT_TRUE(WIFEXITED(*engine.status())) << engine.errors();
        EXPECT_EQ(WEXITSTATUS(*engine.status()), 0) << engine.errors();

        const auto out = engine.output();
        EXPECT_NE(out.find(fmt::format("Tavo Revera Model shutting down gracefully with PID: {}",
                                       engine.pid())),
                  std::string::npos)
            << out;
        // Every client saw its connection end.
        EXPECT_EQ(analytics.read(5s), std::nullopt);
        EXPECT_TRUE(events.read_to_close(5s).second);
        EXPECT_TRUE(half_body.read_to_close(5s).second);
        EXPECT_TRUE(half_header.read_to_close(5s).second);
        EXPECT_TRUE(idle.read_to_close(5s).second);
    }
}

// The names of the projects a backup holds, or "unreadable".
std::string projects_in(const fs::path& backup) {
    auto conn = ::tavo::db::Connection::open(backup.string(), SQLITE_OPEN_READONLY);
    if (!conn.ok()) return "unreadable";
    auto names = conn->query_text("SELECT COALESCE(group_concat(name, ','), '') FROM projects");
    return names.ok() ? *names : "unreadable";
}

// The library is backed up after a completed scan and again at a clean stop, not only at
// start-up: a file damaged at the next start never costs the session's work. A backup that
// an earlier recovery kept stays through the start-up backup and goes with the scan's.
TEST_F(EngineProcessTest, TheLibraryIsBackedUpAfterACompletedScanAndAtACleanStop) {
    fs::create_directories(dir_ / "shoot");
    {
        const auto jpeg =
            jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
        std::ofstream(dir_ / "shoot" / "IMG_0001.JPG", std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
    }
    const fs::path backup = dir_ / "db" / "data.bakv2.db";
    const fs::path kept = dir_ / "db" / "data.bakv2.db.before-recovery-20261201T000000Z";
    fs::create_directories(kept.parent_path());
    {
        auto conn = ::tavo::db::Connection::open(kept.string());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec("CREATE TABLE projects (id BLOB PRIMARY KEY, name TEXT);"
                               "INSERT INTO projects VALUES (x'01', 'Kept wedding')")
                        .ok());
    }
    EngineProcess engine(dir_);
    ASSERT_GT(engine.pid(), 0);
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    EXPECT_EQ(projects_in(backup), "");  // the start-up backup of an empty library
    EXPECT_EQ(projects_in(kept), "Kept wedding");

    const std::string id = base::Uuid::new_v4().to_simple();
    const nlohmann::json body = {{"data",
                                  {{"type", "project"},
                                   {"id", id},
                                   {"attributes",
                                    {{"name", "Backup wedding"},
                                     {"path", (dir_ / "shoot").string()},
                                     {"generate_previews", false}}}}}};
    const auto created = Client(*port).request(
        "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    // The engine gives the project its own id.
    const std::string stored =
        nlohmann::json::parse(created.body)["data"].value("id", std::string());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (projects_in(backup) != "Backup wedding" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(projects_in(backup), "Backup wedding") << engine.log();
    while (fs::exists(kept) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(kept)) << engine.log();

    // A change after the last scan reaches the backup at the stop.
    const nlohmann::json rename = {
        {"data", {{"type", "project"}, {"id", stored}, {"attributes", {{"name", "Renamed"}}}}}};
    const auto renamed =
        Client(*port).request("PATCH", "/projects/" + stored,
                              {{"Content-Type", "application/vnd.api+json"}}, rename.dump());
    ASSERT_EQ(renamed.status, 204u) << renamed.body;
    EXPECT_EQ(projects_in(backup), "Backup wedding");
    ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
    ASSERT_TRUE(engine.exited(kExitTimeout)) << engine.log();
    EXPECT_EQ(projects_in(backup), "Renamed");
}

// What hangs off each photo of a library, by its path: its id, its faces with their
// people's names, its duplicate groups with their primary marks and its scene.
std::map<std::string, std::string> photos_of(const fs::path& db) {
    std::map<std::string, std::string> out;
    auto conn = ::tavo::db::Connection::open(db.string(), SQLITE_OPEN_READONLY);
    if (!conn.ok()) return out;
    auto rows = conn->prepare(
        "SELECT a.path, hex(a.id) || ' faces ' || COALESCE((SELECT group_concat(hex(f.id) || "
        "'=' || COALESCE(p.name, '-'), ',') FROM (SELECT * FROM faces ORDER BY id) f LEFT JOIN "
        "people p ON p.id = f.person_id WHERE f.asset_id = a.id), '-') || ' groups ' || "
        "COALESCE((SELECT group_concat(hex(d.duplicate_group_id) || '=' || d.is_primary, ',') "
        "FROM (SELECT * FROM duplicate_group_assets ORDER BY duplicate_group_id) d WHERE "
        "d.asset_id = a.id), '-') || ' scene ' || COALESCE((SELECT s.scene_id FROM scenes s "
        "WHERE s.asset_id = a.id), '-') FROM assets a");
    if (!rows.ok()) return out;
    for (;;) {
        auto row = rows->step();
        if (!row.ok() || !*row) break;
        out[rows->column_text(0)] = rows->column_text(1);
    }
    return out;
}

std::vector<fs::path> kept_backups_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("data.bakv2.db.before-recovery-") && !name.ends_with(".tmp") &&
            !name.ends_with("-journal") && !name.ends_with("-wal") && !name.ends_with("-shm"))
            out.push_back(e.path());
    }
    return out;
}

// A scanned library whose photos have faces named after people, duplicate groups with their
// primaries and scenes gets a damaged page of photos. The start salvages it; a forced
// rescan over HTTP then finds every photo of the folder, and each one keeps the id it had,
// with its faces, names, primaries and scene: the salvage gave the lost rows back from the
// backup before the scan could take them for new photos.
TEST_F(EngineProcessTest, ASalvagedLibraryKeepsItsPhotosIdsAndWhatHangsOffThemThroughARescan) {
    constexpr int kPhotos = 120;
    fs::create_directories(dir_ / "shoot");
    const auto jpeg =
        jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
    for (int i = 0; i < kPhotos; ++i)
        std::ofstream(dir_ / "shoot" / fmt::format("IMG_{:04}.JPG", i + 1), std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
    const fs::path db = dir_ / "db" / "data.db";
    const fs::path backup = dir_ / "db" / "data.bakv2.db";
    std::string project;
    {
        EngineProcess engine(dir_);
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
        const nlohmann::json body = {{"data",
                                      {{"type", "project"},
                                       {"id", base::Uuid::new_v4().to_simple()},
                                       {"attributes",
                                        {{"name", "Salvaged wedding"},
                                         {"path", (dir_ / "shoot").string()},
                                         {"generate_previews", false}}}}}};
        const auto created = Client(*port).request(
            "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
        ASSERT_EQ(created.status, 201u) << created.body;
        project = nlohmann::json::parse(created.body)["data"].value("id", std::string());
        // The backup after the completed scan holds every photo.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (photos_of(backup).size() < kPhotos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        ASSERT_EQ(photos_of(backup).size(), static_cast<std::size_t>(kPhotos)) << engine.log();
        ASSERT_TRUE(engine.stop()) << engine.log();
    }
    {
        // What the analysis left: a face on each photo, named after one of ten guests,
        // pairs of duplicates with a primary each, and scenes of six photos.
        auto conn = ::tavo::db::Connection::open(db.string());
        ASSERT_TRUE(conn.ok());
        const auto run = [&](const std::string& sql) {
            const auto done = conn->exec(sql);
            ASSERT_TRUE(done.ok()) << sql << ": " << done.error().chain();
        };
        run("BEGIN");
        for (int k = 0; k < 10; ++k)
            run(fmt::format("INSERT INTO people (id, name) VALUES (x'{:032x}', 'Guest {}')",
                            900 + k, k));
        run("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) SELECT "
            "randomblob(16), id, 0.1, 0.3, 0.1, 0.3, 0.9, 1 FROM assets");
        run("UPDATE faces SET person_id = (SELECT p.id FROM people p WHERE p.name = 'Guest ' || "
            "(faces.rowid % 10))");
        run("INSERT INTO duplicate_group_assets (duplicate_group_id, "
            "project_id, asset_id, is_primary) SELECT CAST(printf('group-%d', "
            "(rowid + 1) / 2) AS BLOB), project_id, id, rowid % 2 FROM assets");
        run("INSERT OR REPLACE INTO scenes (asset_id, scene_id, "
            "distill_result) SELECT id, rowid / 6, 0 FROM assets");
        run("COMMIT");
    }
    ::tavo::db::back_up(db.string());
    const auto before = photos_of(db);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kPhotos));
    ASSERT_EQ(photos_of(backup), before);
    {
        // One leaf page of photos in the middle of the table, overwritten.
        std::int64_t page = 0;
        std::int64_t page_size = 0;
        {
            auto conn = ::tavo::db::Connection::open(db.string());
            ASSERT_TRUE(conn.ok());
            const auto leaves = conn->query_int(
                "SELECT COUNT(*) FROM dbstat WHERE name = 'assets' AND pagetype = 'leaf'");
            ASSERT_TRUE(leaves.ok());
            ASSERT_GE(*leaves, 3) << "the photos fit on too few pages";
            page_size = conn->query_int("PRAGMA page_size").value();
            page = conn->query_int(
                           "SELECT pageno FROM dbstat WHERE name = 'assets' AND pagetype = "
                           "'leaf' ORDER BY pageno LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM "
                           "dbstat WHERE name = 'assets' AND pagetype = 'leaf')")
                       .value();
        }
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((page - 1) * page_size);
        const std::string garbage(static_cast<std::size_t>(page_size), '\xa5');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }

    EngineProcess engine(dir_);
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    EXPECT_NE(engine.log().find("rows of assets that the damaged pages of"), std::string::npos)
        << engine.log();
    ASSERT_EQ(kept_backups_in(db.parent_path()).size(), 1u) << engine.log();
    const auto rescan = Client(*port).request("PATCH", "/projects/" + project + "/rescan");
    ASSERT_EQ(rescan.status, 204u) << rescan.body;
    // The backup after the rescan's completion removes the one the salvage kept.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!kept_backups_in(db.parent_path()).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(kept_backups_in(db.parent_path()).empty()) << engine.log();
    ASSERT_TRUE(engine.stop()) << engine.log();

    const auto after = photos_of(db);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [path, held] : before) {
        const auto now = after.find(path);
        ASSERT_NE(now, after.end()) << path;
        EXPECT_EQ(now->second, held) << path;
    }
}

// A library that needs no migration is served at once: requests sent together the moment
// the engine listens, more of them than the connections the pool opened before it did, all
// list it. Its start-up backup follows while the engine serves: soon after, and long before
// the stop, the backup holds the library as this start found it (the project is complete,
// so no scan backs it up instead).
TEST_F(EngineProcessTest, AnUnchangedLibraryIsServedAtOnceAndBackedUpWhileItServes) {
    {
        EngineProcess first(dir_);
        ASSERT_TRUE(first.wait_listening()) << first.log();
        ASSERT_TRUE(first.stop()) << first.log();
    }
    const fs::path database = dir_ / "db" / "data.db";
    const fs::path backup = dir_ / "db" / "data.bakv2.db";
    {
        auto conn = ::tavo::db::Connection::open(database.string());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec("INSERT INTO projects (id, created_at, name, path, status, "
                               "generate_previews) VALUES (x'33333333333343338333333333333333', "
                               "'2024-01-01 10:00:00', 'Found', '/nowhere/shoot', 367, 0)")
                        .ok());
    }
    ASSERT_EQ(projects_in(backup), "");  // the first start's backups saw no project

    EngineProcess engine(dir_);
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    std::vector<std::future<http::testing::Response>> answers;
    for (int i = 0; i < 16; ++i)
        answers.push_back(std::async(std::launch::async,
                                     [&] { return Client(*port).request("GET", "/projects"); }));
    for (auto& answer : answers) {
        const auto listed = answer.get();
        ASSERT_EQ(listed.status, 200u) << listed.body;
        const auto data = nlohmann::json::parse(listed.body)["data"];
        ASSERT_EQ(data.size(), 1u) << listed.body;
        EXPECT_EQ(data[0]["attributes"].value("name", ""), "Found") << listed.body;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (projects_in(backup) != "Found" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(projects_in(backup), "Found") << engine.log();
    EXPECT_TRUE(engine.running());
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// The project's listing as the desktop polls it: asked again of an unchanged library it is
// the same text, and a rating written through the metadata route shows in the next one.
TEST_F(EngineProcessTest, AListingAskedAgainIsTheSameUntilAWriteChangesIt) {
    fs::create_directories(dir_ / "shoot");
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG"}) {
        const auto jpeg =
            jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
        std::ofstream(dir_ / "shoot" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
    }
    EngineProcess engine(dir_);
    ASSERT_GT(engine.pid(), 0);
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    const nlohmann::json body = {{"data",
                                  {{"type", "project"},
                                   {"id", base::Uuid::new_v4().to_simple()},
                                   {"attributes",
                                    {{"name", "Polled wedding"},
                                     {"path", (dir_ / "shoot").string()},
                                     {"generate_previews", false}}}}}};
    const auto created = Client(*port).request(
        "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string project =
        nlohmann::json::parse(created.body)["data"].value("id", std::string());
    const std::string listing =
        "/projects/" + project + "/assets?include=faces,eyes,mouth,looking_down,focus";
    auto list = [&] { return Client(*port).request("GET", listing, {}, ""); };

    // Once the scan has stopped writing, two listings in a row are the same text.
    std::string before;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto first = list();
        ASSERT_EQ(first.status, 200u) << first.body;
        if (nlohmann::json::parse(first.body)["data"].size() == 2 && list().body == first.body) {
            before = first.body;
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(before.empty()) << engine.log();
    const std::string asset = nlohmann::json::parse(before)["data"][0].value("id", std::string());

    const nlohmann::json rating = {
        {"data", {{{"type", "asset"}, {"id", asset}, {"attributes", {{"rating", "4"}}}}}}};
    const auto patched =
        Client(*port).request("PATCH", "/projects/" + project + "/metadata",
                              {{"Content-Type", "application/vnd.api+json"}}, rating.dump());
    ASSERT_LT(patched.status, 300u) << patched.body;
    const auto after = list();
    ASSERT_EQ(after.status, 200u) << after.body;
    EXPECT_NE(after.body, before);
    const nlohmann::json listed = nlohmann::json::parse(after.body);
    for (const auto& photo : listed["data"]) {
        if (photo.value("id", std::string()) == asset)
            EXPECT_EQ(photo["attributes"].value("rating", 0), 4) << after.body;
    }
}

namespace plugin_peer {

std::string report(std::int64_t started, const std::string& hash) {
    return nlohmann::json{{"timestamp", started},
                          {"lr_version", "13.3"},
                          {"current_catalog", "/photos/w.lrcat"},
                          {"module", "Develop"},
                          {"hash", hash}}
        .dump();
}

}  // namespace plugin_peer

// The catalog editor's plug-in as the program meets it: it polls with its state, logs,
// posts an answer, reads back as the engine's other clients do, and an instance older than
// the one that reported last is told to stop.
TEST_F(EngineProcessTest, APluginPeerPollsLogsAnswersAndAnOlderInstanceIsStopped) {
    EngineProcess engine(dir_);
    ASSERT_GT(engine.pid(), 0);
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    const std::string hash = zivivuzev::plugin_hash();
    const std::vector<std::pair<std::string, std::string>> json_type{
        {"content-type", "application/json"}};
    Client client(*port);

    auto before = client.request("GET", "/zivivuzev/state");
    EXPECT_EQ(before.status, 200u);
    EXPECT_EQ(before.body, "null");

    auto idle = client.request("POST", "/zivivuzev/heartbeat?timeout=0", json_type,
                               plugin_peer::report(1700000000, hash));
    EXPECT_EQ(idle.status, 200u) << idle.body;
    EXPECT_EQ(idle.body, "null");
    auto state = nlohmann::json::parse(client.request("GET", "/zivivuzev/state").body);
    EXPECT_EQ(state["timestamp"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(state["module"], "Develop");
    EXPECT_EQ(state["hash"], hash);

    auto logged = client.request("POST", "/zivivuzev/log", json_type,
                                 R"({"level":"info","message":"2024-05-01T08:00:00Z: started"})");
    EXPECT_EQ(logged.status, 200u);
    EXPECT_EQ(logged.body, "");
    auto answered =
        client.request("POST", "/zivivuzev/message", json_type,
                       R"({"id":"9b2a3c4d-0000-4000-8000-000000000001","status":"completed",)"
                       R"("type":"Reship","data":{"errors":[]}})");
    EXPECT_EQ(answered.status, 200u);

    auto stale = client.request("POST", "/zivivuzev/heartbeat?timeout=0", json_type,
                                plugin_peer::report(1699999999, hash));
    ASSERT_EQ(stale.status, 200u);
    auto die = nlohmann::json::parse(stale.body);
    EXPECT_EQ(die["type"], "Die");
    EXPECT_EQ(die["id"].get<std::string>().size(), 36u);

    auto foreign = client.request("POST", "/zivivuzev/heartbeat?timeout=0", json_type,
                                  plugin_peer::report(1700000000, "not-ours"));
    ASSERT_EQ(foreign.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(foreign.body)["type"], "ShowMessageDialog");

    EXPECT_TRUE(engine.stop()) << engine.log();
    EXPECT_NE(engine.log().find("PLUGIN: 2024-05-01T08:00:00Z: started"), std::string::npos);
}

// An idle engine ends soon after SIGTERM: every loop it started ends on the stop, so its pools
// run dry at once rather than when the wind-down stops waiting for them. That holds as well
// just after a project's photos were listed, which leaves the sweep of other projects' data
// waiting a minute for the user to settle on it, and while the editor's plug-in holds its long
// poll open, as it always does while the editor runs. It takes well under half a second, in
// the sanitizers' build too; two seconds is allowed.
TEST_F(EngineProcessTest, AnIdleEngineEndsWithinTwoSecondsOfSigterm) {
    for (const std::string with : {"nothing", "a listing just before", "the plug-in's poll"}) {
        SCOPED_TRACE(with);
        const fs::path dir = dir_ / base::Uuid::new_v4().to_simple();
        fs::create_directories(dir / "shoot");
        EngineProcess engine(dir);
        ASSERT_GT(engine.pid(), 0);
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
        if (with == "a listing just before") {
            const nlohmann::json body = {{"data",
                                          {{"type", "project"},
                                           {"id", base::Uuid::new_v4().to_simple()},
                                           {"attributes",
                                            {{"name", "Quiet wedding"},
                                             {"path", (dir / "shoot").string()},
                                             {"generate_previews", false}}}}}};
            const auto created = Client(*port).request(
                "POST", "/projects", {{"Content-Type", "application/vnd.api+json"}}, body.dump());
            ASSERT_EQ(created.status, 201u) << created.body;
            const std::string id =
                nlohmann::json::parse(created.body)["data"].value("id", std::string());
            const auto assets = Client(*port).request("GET", "/projects/" + id + "/assets");
            ASSERT_EQ(assets.status, 200u) << assets.body;
        }
        // A poll that would wait a minute for a command.
        Client poll(*port);
        if (with == "the plug-in's poll") {
            const std::string report = plugin_peer::report(1700000000, zivivuzev::plugin_hash());
            poll.write(raw_request("POST", "/zivivuzev/heartbeat?timeout=60",
                                   {{"Host", host(*port)},
                                    {"content-type", "application/json"},
                                    {"content-length", std::to_string(report.size())}},
                                   report));
        }
        // The start-up's own background work (the style index fetch, the sweeps) is over.
        std::this_thread::sleep_for(1s);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
        ASSERT_TRUE(engine.exited(kExitTimeout)) << engine.log();
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(WIFEXITED(*engine.status())) << engine.log();
        EXPECT_EQ(WEXITSTATUS(*engine.status()), 0) << engine.log();
        EXPECT_LT(took, 2s) << engine.log();
        std::cout << "with " << with << ": ended "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after SIGTERM\n";
    }
}

}  // namespace
}  // namespace tavo::engine
