// A card import as the photographer meets it, on the engine program run as a child process:
// a generated card of JPEG photos with their XMP sidecars is listed, imported into a new
// project folder with two backup roots, stopped after its first photo, listed as
// incomplete, resumed to the end with no photo copied twice, and a second import deleted.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using http::testing::read_event;
using nlohmann::json;
using testing::query_escape;

constexpr int kPhotos = 200;
constexpr auto kWait = 120s;  // a sanitizer build on a busy machine

class IngestEngine : public testing::EngineChild {
  public:
    // The import holds after its first photo until it is stopped, so that the stop finds
    // photos still to copy however fast the machine copies the rest; its resume goes on.
    explicit IngestEngine(const fs::path& dir) : EngineChild(dir) {
        add_env("TAVO_AI_TEST_HOLD=ingest_asset_copied@once");
        start(TAVO_ENGINE_BINARY);
    }
};

void write_card(const fs::path& card, const std::string& prefix) {
    fs::create_directories(card / "DCIM" / "100CANON");
    const auto jpeg =
        jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
    for (int i = 1; i <= kPhotos; ++i) {
        const auto stem = card / "DCIM" / "100CANON" / fmt::format("{}_{:04}", prefix, i);
        std::ofstream(stem.string() + ".JPG", std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
        std::ofstream(stem.string() + ".xmp")
            << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
               "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
               "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/></rdf:RDF>"
               "</x:xmpmeta>";
    }
}

// The files under `root` whose names end in `extension`, by name.
std::multiset<std::string> files_named(const fs::path& root, const std::string& extension) {
    std::multiset<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == extension)
            out.insert(entry.path().filename().string());
    return out;
}

class IngestProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-ingest-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The request document that imports every listed photo of `listing` into `project`.
    static json request(const json& listing, const std::string& ingestion_id,
                        const std::string& project_id, const fs::path& card,
                        const fs::path& destination, const std::vector<fs::path>& backups,
                        const std::optional<fs::path>& new_project) {
        json assets = json::array();
        for (const auto& a : listing["data"])
            assets.push_back({{"type", "asset"}, {"id", a["id"]}});
        json backup_roots = json::array();
        for (const auto& b : backups) backup_roots.push_back(b.string());
        json included = listing["data"];
        for (const auto& f : listing["included"]) included.push_back(f);
        if (new_project) {
            included.push_back({{"type", "project"},
                                {"id", project_id},
                                {"attributes",
                                 {{"name", "Card import"},
                                  {"path", new_project->string()},
                                  {"generate_previews", false}}}});
        }
        return {{"data",
                 {{"type", "ingest"},
                  {"id", ingestion_id},
                  {"attributes",
                   {{"source", card.string()},
                    {"destination", destination.string()},
                    {"backup_destinations", backup_roots},
                    {"copy_duplicates", false},
                    {"flatten", true}}},
                  {"relationships",
                   {{"project", {{"data", {{"type", "project"}, {"id", project_id}}}}},
                    {"assets", {{"data", assets}}}}}}},
                {"included", included}};
    }

    fs::path dir_;
};

TEST_F(IngestProcessTest, ACardImportIsStoppedListedResumedAndASecondOneDeleted) {
    const fs::path card = dir_ / "card";
    const fs::path project = dir_ / "Wedding";
    const fs::path destination = project / "card-1";
    const std::vector<fs::path> backups{dir_ / "backup-a", dir_ / "backup-b"};
    write_card(card, "IMG");
    for (const auto& b : backups) fs::create_directories(b);

    IngestEngine engine(dir_ / "data");
    ASSERT_GT(engine.pid(), 0);
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
    const std::string host = fmt::format("127.0.0.1:{}", *port);
    const std::vector<std::pair<std::string, std::string>> jsonapi{
        {"Content-Type", "application/vnd.api+json"}};

    const auto listed =
        Client(*port).request("GET", "/ingest/list?_path=" + query_escape(card.string()));
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const auto listing = json::parse(listed.body);
    ASSERT_EQ(listing["data"].size(), std::size_t{kPhotos});
    ASSERT_EQ(listing["included"].size(), std::size_t{2 * kPhotos});

    // A backup root on a card reader with nothing in it refuses the import, whose volumes
    // the reply names, and stores nothing.
    const std::string absent = "/mnt/tavo-absent-" + base::Uuid::new_v4().to_simple();
    const auto refused = Client(*port).request(
        "POST", "/ingest", jsonapi,
        request(listing, base::Uuid::new_v4().to_hyphenated(), base::Uuid::new_v4().to_simple(),
                card, destination, {fs::path(absent) / "backup"}, project)
            .dump());
    ASSERT_EQ(refused.status, 507u) << refused.body;
    const auto refusal = json::parse(refused.body)["errors"][0];
    EXPECT_EQ(refusal.value("detail", ""), "Insufficient storage to perform ingestion");
    ASSERT_EQ(refusal["meta"]["insufficient_volumes"].size(), 1u) << refused.body;
    EXPECT_EQ(refusal["meta"]["insufficient_volumes"][0].value("reason", ""), "unavailable");
    EXPECT_EQ(refusal["meta"]["insufficient_volumes"][0].value("role", ""), "backup");
    EXPECT_GT(refusal["meta"].value("ingest_size", std::uint64_t{0}), 0u);
    EXPECT_EQ(json::parse(Client(*port).request("GET", "/ingest/incomplete").body)["data"],
              json::array());

    Client events(*port);
    events.write(raw_request("GET", "/events", {{"Host", host}}, ""));
    const auto head = events.read_until("\r\n\r\n", 10s);
    ASSERT_TRUE(head && head->starts_with("HTTP/1.1 200")) << head.value_or("no answer");

    const std::string project_id = base::Uuid::new_v4().to_simple();
    const std::string ingestion_id = base::Uuid::new_v4().to_hyphenated();
    const auto started = Client(*port).request(
        "POST", "/ingest?_check_available_space=true", jsonapi,
        request(listing, ingestion_id, project_id, card, destination, backups, project).dump());
    ASSERT_EQ(started.status, 201u) << started.body;
    const auto start_reply = json::parse(started.body);
    ASSERT_EQ(start_reply["data"].size(), 1u);
    EXPECT_GT(start_reply["meta"].value("ingest_size", std::uint64_t{0}), 0u);

    // Stopped once the first photo is in: the import waits, interrupted, with the rest.
    ASSERT_TRUE(read_event(
        events, "project_asset_added", [](std::string_view) { return true; }, kWait))
        << engine.log();
    const auto stopped = Client(*port).request("GET", "/ingest/" + project_id + "/stop");
    ASSERT_EQ(stopped.status, 200u) << stopped.body;
    const auto copied_at_stop = files_named(destination, ".JPG").size();
    EXPECT_LT(copied_at_stop, std::size_t{kPhotos});

    const auto listed_incomplete = Client(*port).request("GET", "/ingest/incomplete");
    ASSERT_EQ(listed_incomplete.status, 200u) << listed_incomplete.body;
    const auto incomplete = json::parse(listed_incomplete.body)["data"];
    ASSERT_EQ(incomplete.size(), 1u) << listed_incomplete.body;
    EXPECT_EQ(incomplete[0]["attributes"].value("status", ""), "Interrupted");

    // Stopping again finds nothing running.
    const auto again = Client(*port).request("GET", "/ingest/" + project_id + "/stop");
    EXPECT_EQ(again.status, 400u);
    EXPECT_NE(again.body.find("Failed to stop ingestion"), std::string::npos) << again.body;

    const auto resumed = Client(*port).request("GET", "/ingest/" + project_id + "/resume");
    ASSERT_EQ(resumed.status, 202u) << resumed.body;
    // The import's own status, not a backup's, which says "Complete" too.
    const auto complete = read_event(
        events, "ingest_status_changed",
        [](std::string_view data) {
            return data.find(R"("status":"Complete")") != std::string_view::npos;
        },
        kWait);
    ASSERT_TRUE(complete) << engine.log();

    // Every photo and its sidecar exactly once in the project and in both backup roots.
    std::multiset<std::string> expected;
    for (int i = 1; i <= kPhotos; ++i) expected.insert(fmt::format("IMG_{:04}.JPG", i));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    auto backed_up = [&] {
        for (const auto& b : backups)
            if (files_named(b, ".JPG") != expected) return false;
        return true;
    };
    while (!backed_up() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(files_named(destination, ".JPG"), expected);
    EXPECT_EQ(files_named(destination, ".xmp").size(), std::size_t{kPhotos});
    EXPECT_TRUE(backed_up()) << engine.log();
    // The import leaves the list once its backups are settled, which is a moment after their
    // last file is in place.
    std::string none_left;
    const auto settled_by = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        none_left = Client(*port).request("GET", "/ingest/incomplete").body;
        if (json::parse(none_left)["data"] == json::array() ||
            std::chrono::steady_clock::now() >= settled_by)
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(json::parse(none_left)["data"], json::array()) << none_left;

    // A second card into the same project, deleted while it copies: it is no longer listed
    // and the photos it copied stay.
    const fs::path second_card = dir_ / "card-2";
    write_card(second_card, "DSC");
    const auto second_listed =
        Client(*port).request("GET", "/ingest/list?_path=" + query_escape(second_card.string()));
    ASSERT_EQ(second_listed.status, 200u) << second_listed.body;
    const std::string second_id = base::Uuid::new_v4().to_hyphenated();
    const auto second =
        Client(*port).request("POST", "/ingest?_check_available_space=false", jsonapi,
                              request(json::parse(second_listed.body), second_id, project_id,
                                      second_card, project / "card-2", {}, std::nullopt)
                                  .dump());
    ASSERT_EQ(second.status, 201u) << second.body;
    EXPECT_FALSE(json::parse(second.body).contains("meta")) << second.body;
    const auto deleted = Client(*port).request("DELETE", "/ingest/" + second_id);
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    const auto after_delete = Client(*port).request("GET", "/ingest/incomplete");
    EXPECT_EQ(json::parse(after_delete.body)["data"], json::array()) << after_delete.body;
    const auto gone = Client(*port).request("DELETE", "/ingest/" + second_id);
    EXPECT_EQ(gone.status, 400u);
    EXPECT_NE(gone.body.find("Failed to delete incomplete ingestions"), std::string::npos)
        << gone.body;

    ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
    EXPECT_TRUE(engine.exited(30s)) << engine.log();
}

}  // namespace
}  // namespace tavo::engine
