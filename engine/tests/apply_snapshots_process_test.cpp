// Applying develop snapshots as the front-end and the catalog editor's plug-in meet it: the
// engine program, a catalog written by the test with three imported photos, and a plug-in
// peer that long-polls the bridge routes. A job that waits for an import is cancelled by the
// next start (the peer is asked to cancel), the next one finds the photos in the catalog at
// once, the peer receives one ApplyImageSnapshots naming the catalog's image ids with the
// suffixed snapshot name, and its progress and error table reach the event stream. Reading
// the catalog, kept in WAL mode as the editor keeps it, leaves no file beside it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "zivivuzev/plugin_files.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using SnapshotJson = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kJsonBody{{"content-type", "application/json"}};

class ApplySnapshotsProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tavo-apply-snapshots-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "import");
        // Three photos on disk, of three sizes, and a catalog that imported them.
        for (const auto& [name, bytes] : std::vector<std::pair<std::string, int>>{
                 {"A.CR3", 11}, {"B.CR3", 22}, {"C.CR3", 33}}) {
            files_.push_back(dir_ / "import" / name);
            std::ofstream(files_.back()) << std::string(static_cast<std::size_t>(bytes), 'x');
        }
        catalog_ = dir_ / "Catalog.lrcat";
        rurerizivo::testing::load_small_catalog(catalog_);
        rurerizivo::testing::run_sql(
            catalog_,
            "INSERT INTO AgLibraryImport VALUES (2, '2024-03-01T10:00:00Z', 3);"
            "INSERT INTO AgLibraryFile VALUES (110, 'F10', 10, 'A.CR3', 1.0, 'x:A.CR3:11'),"
            " (111, 'F11', 10, 'B.CR3', 1.0, 'x:B.CR3:22'), (112, 'F12', 10, 'C.CR3', 1.0, "
            "'x:C.CR3:33');"
            "INSERT INTO Adobe_images (id_local, id_global, rootFile, fileFormat) VALUES"
            " (2000, 'IMG-A', 110, 'RAW'), (2001, 'IMG-B', 111, 'RAW'), (2002, 'IMG-C', 112, "
            "'RAW');"
            "INSERT INTO AgLibraryImportImage (import, image) VALUES (2, 2000), (2, 2001), (2, "
            "2002);"
            // As the editor keeps its catalogs; closed, so it has no -wal now.
            "PRAGMA journal_mode = WAL;");
        child_ = std::make_unique<testing::EngineChild>(dir_);
        child_->set_log_filter("debug");
        ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    void TearDown() override {
        child_.reset();
        fs::remove_all(dir_);
    }

    http::testing::Response send(const std::string& method, const std::string& target,
                                 Headers headers = {}, const std::string& body = {}) {
        Client client(*port_);
        return client.request(method, target, std::move(headers), body);
    }

    // One long poll of the plug-in peer, reporting the catalog it has open.
    SnapshotJson heartbeat(std::optional<double> progress = std::nullopt, int timeout = 10) {
        SnapshotJson state = {{"timestamp", 1700000000},
                              {"lr_version", "13.3"},
                              {"current_catalog", catalog_.string()},
                              {"module", "Library"},
                              {"hash", zivivuzev::plugin_hash()}};
        if (progress) state["progress"] = *progress;
        const auto poll = send("POST", fmt::format("/zivivuzev/heartbeat?timeout={}", timeout),
                               kJsonBody, state.dump());
        EXPECT_EQ(poll.status, 200u) << poll.body;
        return SnapshotJson::parse(poll.body, nullptr, false);
    }

    SnapshotJson request(bool wait_for_import) const {
        SnapshotJson files = SnapshotJson::array();
        for (const auto& f : files_) files.push_back(f.string());
        return {{"files", files},
                {"catalog_path", catalog_.string()},
                {"snapshot_name", "Wedding"},
                {"wait_for_import", wait_for_import}};
    }

    fs::path dir_;
    fs::path catalog_;
    std::vector<fs::path> files_;
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
};

// The "apply_snapshots_progress" records of an event stream, in order.
std::vector<SnapshotJson> progress_records(const std::string& stream) {
    std::vector<SnapshotJson> out;
    const std::string event = "event:apply_snapshots_progress";
    for (auto at = stream.find(event); at != std::string::npos; at = stream.find(event, at + 1)) {
        const auto data = stream.find("data:", at) + 5;
        out.push_back(
            SnapshotJson::parse(stream.substr(data, stream.find('\n', data) - data))["data"]);
    }
    return out;
}

TEST_F(ApplySnapshotsProcessTest, ASecondStartCancelsTheFirstAndThePluginAppliesTheSnapshots) {
    Client events(*port_);
    events.write(
        raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port_)}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));

    // Refused bodies never reach the job.
    for (const std::string refused : {"{}", R"({"snapshot_name":"W","files":[]})",
                                      R"({"snapshot_name":"W","files":[],)"
                                      R"("catalog_path":"/c","timeout":-1})",
                                      R"(["W",[],null,[],"/c"])"}) {
        const auto reply = send("POST", "/edit/apply_snapshots", kJsonBody, refused);
        EXPECT_EQ(reply.status, 400u) << refused << ": " << reply.body;
    }

    // The first job waits for an import that never comes.
    const auto first = send("POST", "/edit/apply_snapshots", kJsonBody, request(true).dump());
    ASSERT_EQ(first.status, 200u) << first.body;
    const auto first_id = SnapshotJson::parse(first.body).at("id").get<std::string>();
    const auto progress_says = [&](std::string_view text) {
        return http::testing::read_event(
                   events, "apply_snapshots_progress",
                   [&](std::string_view data) { return data.find(text) != std::string_view::npos; },
                   60s)
            .has_value();
    };
    ASSERT_TRUE(progress_says(R"("state":"waiting_for_import")")) << child_->log();

    // The second start asks the plug-in to cancel while the first job runs, and waits for it.
    auto second = std::async(std::launch::async, [&] {
        return send("POST", "/edit/apply_snapshots", kJsonBody, request(false).dump());
    });
    const auto cancel = heartbeat();
    EXPECT_EQ(cancel["type"], "Cancel") << cancel;
    const auto started = second.get();
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_EQ(started.header("Content-Type"), "application/json");
    const auto id = SnapshotJson::parse(started.body).at("id").get<std::string>();
    ASSERT_TRUE(base::Uuid::parse(id).ok()) << id;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, first_id);

    // The second job finds the three photos in the catalog and sends one command.
    const auto command = heartbeat();
    ASSERT_EQ(command["type"], "ApplyImageSnapshots") << command << child_->log();
    std::map<std::string, std::string> items;
    for (const auto& item : command["data"]["items"]) {
        items[item["image_uuid"].get<std::string>()] = item["snapshot_name"].get<std::string>();
    }
    EXPECT_EQ(items, (std::map<std::string, std::string>{{"IMG-A", "Wedding (via TavoCore )"},
                                                         {"IMG-B", "Wedding (via TavoCore )"},
                                                         {"IMG-C", "Wedding (via TavoCore )"}}));
    // Half done: one of the three photos.
    EXPECT_TRUE(heartbeat(50.0, 1).is_null());
    ASSERT_TRUE(progress_says(R"("processed":1)")) << child_->log();
    const SnapshotJson answer = {{"id", command["id"]},
                                 {"status", "completed"},
                                 {"type", "ApplyImageSnapshots"},
                                 {"data", {{"errors", {{"IMG-B", "locked"}}}}}};
    EXPECT_EQ(send("POST", "/zivivuzev/message", kJsonBody, answer.dump()).status, 200u);

    // The records up to the one with the plug-in's answer, each whole: they are parsed.
    const std::string answered = R"("errors":{"IMG-B":"locked"})";
    auto stream = http::testing::read_event(
        events, "apply_snapshots_progress",
        [&](std::string_view data) { return data.find(answered) != std::string_view::npos; }, 60s);
    ASSERT_TRUE(stream.has_value()) << child_->log();
    stream->resize(stream->find('\n', stream->find(answered)) + 1);
    std::vector<std::string> first_states;
    std::vector<std::string> states;
    SnapshotJson last;
    for (const auto& record : progress_records(*stream)) {
        const auto state = record["attributes"]["state"].get<std::string>();
        if (record["id"] == first_id) {
            first_states.push_back(state);
            if (state == "completed") {
                EXPECT_EQ(record["attributes"]["error"],
                          "Apply edit snapshots operation was cancelled");
            }
        } else {
            EXPECT_EQ(record["id"], id);
            if (states.empty() || states.back() != state) states.push_back(state);
            last = record;
        }
    }
    EXPECT_EQ(first_states,
              (std::vector<std::string>{"starting", "waiting_for_import", "completed"}));
    EXPECT_EQ(states, (std::vector<std::string>{"starting", "applying_snapshots", "completed"}));
    EXPECT_EQ(last["attributes"]["total"], 3);
    EXPECT_EQ(last["attributes"]["processed"], 1);
    EXPECT_TRUE(last["attributes"]["error"].is_null());
    EXPECT_EQ(last["attributes"]["errors"], SnapshotJson({{"IMG-B", "locked"}}));
    EXPECT_NE(child_->log().find("Found 3/3 matching files in Lightroom catalog (skipped import "
                                 "wait)"),
              std::string::npos)
        << child_->log();
    // Without the route's body the route is refused, not answered 501.
    EXPECT_EQ(send("POST", "/edit/apply_snapshots").status, 400u);
    // Reading the catalog left nothing beside it.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Catalog.lrcat", 0) == 0) beside.push_back(name);
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, std::vector<std::string>{"Catalog.lrcat"});
}

}  // namespace
}  // namespace tavo::engine
