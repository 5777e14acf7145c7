// XMP clustering as the front-end meets it: the engine program and a websocket client on
// /edit/submit_cluster. Frames that are not a clustering request get an Error and the
// socket stays open; with no edit services no cloud client can be made for a request; over
// a catalog of 1,200 edited colour photos, indexed through the engine, each request gets
// its local clusters, then its end: the fake cloud refusing one token ends that run at the
// product look-up, and the other run ends with no styles, since the fake knows no clustering
// tasks. Against a fake that clusters, the large groups become automatic styles with their
// training uploads, and the black-and-white photos go as one archive. A page of another
// origin cannot open the socket. The token shows nowhere.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/training_http_cloud.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kGoodToken = "good-token-4f1d9c";
constexpr const char* kRefusedToken = "refused-token-8e2a7b";
constexpr const char* kGoodAccount = "0b7e1f52-65a4-4d0c-9a6e-2f1d3c4b5a69";
constexpr const char* kRefusedAccount = "6c3d2e1f-0a9b-4c8d-8e7f-6a5b4c3d2e1f";
constexpr const char* kSelectProduct = "5d2c8e0a-1b3f-4a6d-8c9e-7f0a1b2c3d4e";

std::string submit(const fs::path& catalog, const std::string& token, const std::string& account,
                   const std::string& filter = "Edited") {
    return Json{{"type", "Submit"},
                {"payload",
                 {{"lrcats", {catalog.string()}},
                  {"auth", "Bearer " + token},
                  {"account_id", account},
                  {"history_step_filter", filter}}}}
        .dump();
}

// 1,200 edited colour photos in three looks that make clusters of 600, 400 and 200.
fs::path write_edited_catalog(const fs::path& folder) {
    return rurerizivo::testing::write_edited_catalog(folder, {{600, "s = { Saturation = 10 }"},
                                                              {400, "s = { Saturation = -20 }"},
                                                              {200, "s = { Clarity2012 = 15 }"}});
}

// The names of a tar archive's members, as libarchive reads them.
std::vector<std::string> tar_members(const std::string& tar) {
    std::vector<std::string> out;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, tar.data(), tar.size()) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
            out.emplace_back(archive_entry_pathname(entry));
            archive_read_data_skip(a);
        }
    }
    archive_read_free(a);
    return out;
}

class XmpClusterProcessTest : public ::testing::Test {
  protected:
    void TearDown() override {
        child_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void start(const std::vector<std::string>& args = {},
               const std::vector<std::string>& env = {}) {
        dir_ = fs::temp_directory_path() / ("tavo-xmp-cluster-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_);
        child_ = std::make_unique<testing::EngineChild>(dir_);
        for (const auto& entry : env) child_->add_env(entry);
        ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY, args));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }

    // How often `text` is in the log, waiting up to a minute (a loaded machine's engine) for
    // it to be there `times`.
    std::size_t logged(const std::string& text, std::size_t times = 1) {
        std::size_t found = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto log = child_->log();
            found = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
                ++found;
            }
            if (found >= times) break;
            std::this_thread::sleep_for(10ms);
        }
        return found;
    }

    // Asks the engine to index the catalog and waits for the index file it writes.
    void build_index(const fs::path& catalog) {
        const Json filter = Json::object();
        http::testing::Client client(*port_);
        const auto r = client.request(
            "POST", "/edit/lrcat/build_index", {{"Content-Type", "application/json"}},
            Json{{"lrcat_path", catalog.string()},
                 {"index_batch_id", "batch"},
                 {"index_id", "index"},
                 {"requested_at", 1.5},
                 {"catalogs_image_count_filter_options", filter},
                 {"catalogs_available_image_count_filter_options", filter},
                 {"catalogs_edited_image_count_filter_options", filter},
                 {"catalogs_exports_and_edited_image_count_filter_options", filter}}
                .dump());
        ASSERT_EQ(r.status, 202u) << r.body;
        const fs::path index =
            rurerizivo::lrcat_index_folder(dir_ / "edit" / "derived-data", catalog) / "index.db";
        for (int i = 0; i < 1200 && !fs::exists(index); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(index)) << child_->log();
    }

    fs::path dir_;
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
};

TEST_F(XmpClusterProcessTest, BadFramesAndAnUnbuildableCloudClientKeepTheSocketOpen) {
    ASSERT_NO_FATAL_FAILURE(start());
    http::testing::WsClient ws(*port_, "/edit/submit_cluster", {{"Origin", "tavo://app"}});
    ASSERT_EQ(ws.handshake().status, 101u);

    const auto catalog = dir_ / "Catalog.lrcat";
    const struct {
        std::string frame;
        std::optional<int> error_id;
        std::string description;  // how the description begins
    } cases[] = {
        {"garbage", std::nullopt, "XMP clustering websocket error: websocket deserialization"},
        {submit(catalog, kGoodToken, kGoodAccount, "edited"), std::nullopt,
         "XMP clustering websocket error: "},
        {R"({"type":"Cluster","payload":{}})", std::nullopt, "XMP clustering websocket error: "},
        // No edit services are configured on this engine: no cloud client, no run.
        {submit(catalog, kGoodToken, kGoodAccount), 1,
         "No edit services are configured (set --edit-services-base-url)"},
        // The socket still serves a well-formed request after all that.
        {submit(catalog, kRefusedToken, kRefusedAccount, "EditedAndExported"), 1, "No edit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        ws.send_text(c.frame);
        const auto got = ws.read();
        ASSERT_TRUE(got) << child_->log();
        const auto reply = Json::parse(*got);
        EXPECT_EQ(reply.begin().key(), "type");
        EXPECT_EQ(reply["type"], "Error");
        const auto& payload = reply["payload"];
        EXPECT_TRUE(payload["description"].get<std::string>().starts_with(c.description)) << *got;
        if (c.error_id) {
            EXPECT_EQ(payload["error_id"], *c.error_id);
        } else {
            EXPECT_FALSE(payload.contains("error_id")) << *got;
        }
        EXPECT_EQ(got->find(kGoodToken), std::string::npos);
        EXPECT_EQ(got->find(kRefusedToken), std::string::npos);
    }
    // Neither the operator's close nor the session's is missing, and nothing was started.
    ws.close();
    EXPECT_EQ(logged("XMP clustering websocket closed", 2), 2u) << child_->log();
    EXPECT_EQ(logged("websocket session finished, exiting"), 1u);
    EXPECT_EQ(child_->log().find("Collecting training data for XMP clustering"), std::string::npos);
    EXPECT_EQ(child_->log().find(kGoodToken), std::string::npos);
    EXPECT_EQ(child_->log().find(kRefusedToken), std::string::npos);
}

TEST_F(XmpClusterProcessTest, APageOfAnotherOriginCannotOpenTheSocket) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto* origin : {"https://example.com", "null"}) {
        http::testing::Client upgrade(*port_);
        upgrade.write(
            http::testing::raw_request("GET", "/edit/submit_cluster",
                                       {{"Host", fmt::format("127.0.0.1:{}", *port_)},
                                        {"Origin", origin},
                                        {"Connection", "Upgrade"},
                                        {"Upgrade", "websocket"},
                                        {"Sec-WebSocket-Version", "13"},
                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                                       ""));
        const auto head = upgrade.read_until("\r\n\r\n", 10s);
        ASSERT_TRUE(head) << origin;
        EXPECT_TRUE(head->starts_with("HTTP/1.1 403")) << origin << ":\n" << *head;
    }
    EXPECT_EQ(child_->log().find("starting a new websocket session"), std::string::npos);
    // Without the upgrade the route is refused as a plain request, not answered 501.
    http::testing::Client plain(*port_);
    EXPECT_EQ(plain.request("GET", "/edit/submit_cluster").status, 400u);
}

TEST_F(XmpClusterProcessTest, TwoRequestsOverTwelveHundredEditedPhotosClusterSideBySide) {
    cloud::testing::FakeCloud cloud;
    // The cloud knows the select product of an account only for the good token.
    const auto products = [](const cloud::testing::SeenRequest& request) {
        if (request.header("authorization") != std::string("Bearer ") + kGoodToken) {
            return cloud::testing::FakeReply::json(401, R"({"errors":[{"status":"401"}]})");
        }
        return cloud::testing::FakeReply::json(
            200, std::string(R"({"data":[{"type":"products","id":")") + kSelectProduct +
                     R"(","attributes":{"name":"select"}}]})");
    };
    for (const auto* account : {kGoodAccount, kRefusedAccount}) {
        cloud.answer("GET", fmt::format("/api/accounts/{}/relationships/products", account),
                     products);
    }
    ASSERT_NO_FATAL_FAILURE(start({"--edit-services-base-url", cloud.base_url() + "/"}));
    fs::create_directories(dir_ / "photos");
    const auto catalog = write_edited_catalog(dir_ / "photos");
    ASSERT_NO_FATAL_FAILURE(build_index(catalog));

    http::testing::WsClient ws(*port_, "/edit/submit_cluster", {{"Origin", "tavo://app"}});
    ASSERT_EQ(ws.handshake().status, 101u);
    ws.send_text(submit(catalog, kGoodToken, kGoodAccount));
    ws.send_text(submit(catalog, kRefusedToken, kRefusedAccount));

    // Each run sends its local clusters, then its end; the two runs' messages interleave.
    std::vector<Json> initial;
    std::vector<Json> ends;
    while (initial.size() + ends.size() < 4) {
        const auto got = ws.read(120s);
        ASSERT_TRUE(got) << child_->log();
        auto message = Json::parse(*got);
        EXPECT_EQ(message.begin().key(), "type");
        if (message["type"] == "InitialClusters") {
            // A run's local clusters come before its end.
            EXPECT_LT(ends.size(), 2u);
            initial.push_back(std::move(message));
        } else {
            ends.push_back(std::move(message));
        }
        EXPECT_EQ(got->find(kGoodToken), std::string::npos);
        EXPECT_EQ(got->find(kRefusedToken), std::string::npos);
    }
    for (const auto& m : initial) {
        EXPECT_EQ(m["payload"].dump(), R"({"cluster_count":3,"cluster_sizes":[600,400,200]})");
    }
    ASSERT_EQ(initial.size(), 2u);
    const Json refused = {
        {"type", "Error"},
        {"payload",
         {{"description", "Failed to get select product ID for automatic style creation"},
          {"error_id", 5}}}};
    const Json completed = {{"type", "Completion"}, {"payload", {{"style_ids", Json::array()}}}};
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_TRUE((ends[0] == refused && ends[1] == completed) ||
                (ends[0] == completed && ends[1] == refused))
        << ends[0] << ends[1];

    // Each run has its own manifest of the photos it collected.
    std::size_t manifests = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "edit" / "style-assets")) {
        EXPECT_TRUE(fs::exists(entry.path() / "assets.db")) << entry.path();
        ++manifests;
    }
    EXPECT_EQ(manifests, 2u);
    EXPECT_EQ(logged("Successfully loaded clustering metadata for 1200 Colour assets", 2), 2u);
    // The fake service knows no clustering tasks: the good run's cloud step fails inside its
    // span, for its colour type, and the run still completes.
    const auto log = child_->log();
    const auto unavailable = log.find("Error while executing Colour XMP clustering: ");
    ASSERT_NE(unavailable, std::string::npos) << log;
    const auto line = log.substr(log.rfind('\n', unavailable) + 1,
                                 log.find('\n', unavailable) - log.rfind('\n', unavailable));
    EXPECT_NE(line.find("span=performing_clustering"), std::string::npos) << line;
    EXPECT_NE(line.find("preset_type=Colour"), std::string::npos) << line;
    EXPECT_EQ(log.find(kGoodToken), std::string::npos);
    EXPECT_EQ(log.find(kRefusedToken), std::string::npos);
    // The refused token reached the cloud without its "Bearer " prefix doubled.
    bool refused_seen = false;
    for (const auto& request : cloud.requests()) {
        refused_seen |= request.header("authorization") == std::string("Bearer ") + kRefusedToken;
    }
    EXPECT_TRUE(refused_seen);
    ws.close();
    EXPECT_EQ(logged("XMP clustering websocket closed", 2), 2u);
}

// The whole run against a cloud that clusters: the local clusters' archetypes go as one
// clustering task, which is Pending at the first look and then Completed with each archetype
// a group of its own; the two groups large enough become "AI Preset 1" and "AI Preset 2",
// each with a training upload of the DNGs its sharelink asks for.
TEST_F(XmpClusterProcessTest, TheCloudsClustersBecomeAutomaticStylesWithTheirTrainingUploads) {
    const base::Uuid account = base::Uuid::new_v4();
    cloud::testing::TrainingCloud cloud(account, base::Uuid::new_v4());
    const std::string select = cloud.select_id.to_hyphenated();
    const std::vector<base::Uuid> styles = {base::Uuid::new_v4(), base::Uuid::new_v4()};
    std::vector<cloud::testing::FakeReply> created;
    for (const auto& style : styles) {
        // Each style's sharelink asks for two of its photos until they are uploaded.
        cloud.add_style(style, [](std::size_t look) { return look < 2 ? 2u : 0u; });
        created.push_back(cloud::testing::FakeReply::json(
            201, cloud::testing::one(cloud::testing::resource(
                     "projects", style,
                     R"({"version-id":"11111111-2222-4333-8444-555555555555",)"
                     R"("created-at":"2025-03-01T10:00:00Z","name":"AI Preset","locked":false,)"
                     R"("allow-corrections":false})"))));
    }
    cloud.fake.on("POST", "/api/select/" + select + "/relationships/projects", created);
    const base::Uuid task = base::Uuid::new_v4();
    const auto task_reply = [&cloud, task](const std::string& status, bool grouped) {
        Json xmps = Json::array();
        Json groups = Json::array();
        for (const auto& request : cloud.fake.requests()) {
            if (request.method != "POST" ||
                request.target.find("/clustering_tasks/") == std::string::npos) {
                continue;
            }
            const Json sent = Json::parse(request.body);
            for (const auto& item : sent["data"]["attributes"]["xmps"]) {
                xmps.push_back({{"id", item["id"]}});
                groups.push_back(Json::array({item["id"]}));
            }
        }
        const Json attributes = {{"id", task.to_hyphenated()},
                                 {"xmps", xmps},
                                 {"status", status},
                                 {"clusters", grouped ? groups : Json::array()},
                                 {"inserted_at", "2025-03-01T10:00:00Z"},
                                 {"updated_at", "2025-03-01T10:00:00Z"}};
        return cloud::testing::FakeReply::json(200, Json{{"data",
                                                          {{"type", "clustering_tasks"},
                                                           {"id", task.to_hyphenated()},
                                                           {"attributes", attributes}}}}
                                                        .dump());
    };
    cloud.fake.answer(
        "POST", "/api/select/" + select + "/relationships/clustering_tasks/",
        [&](const cloud::testing::SeenRequest&) { return task_reply("Pending", false); });
    std::atomic<int> polls{0};
    cloud.fake.answer(
        "GET", "/api/select/" + select + "/relationships/clustering_tasks/" + task.to_hyphenated(),
        [&](const cloud::testing::SeenRequest&) {
            return polls++ == 0 ? task_reply("Pending", false) : task_reply("Completed", true);
        });

    // The user allows image data collection; each black-and-white archive gets its address.
    cloud.fake.on("GET", "/api/user",
                  cloud::testing::FakeReply::json(
                      200, R"({"data":{"type":"users","id":"u","attributes":)"
                           R"({"preferences":{"opt-in-image-data-collection":true}}}})"));
    cloud.fake.answer_prefix("GET", "/api/ml-data-upload/", [&cloud](const auto&) {
        return cloud::testing::FakeReply::json(
            200, fmt::format(R"({{"data":{{"type":"uploads","id":"u","attributes":)"
                             R"({{"upload-url":"{}/ml/bw.tar?X-Sig=1"}}}}}})",
                             cloud.fake.base_url()));
    });
    ASSERT_NO_FATAL_FAILURE(start({"--edit-services-base-url", cloud.fake.base_url() + "/",
                                   "--dng-converter", TAVO_DNG_CONVERT_BINARY, "--feature-flag",
                                   "uploadBwDngs", "--feature-flag", "uploadMlPreviews"},
                                  {"TAVO_AI_TEST_EDIT_WAIT_MS=0"}));
    // Three colour looks, large enough for two styles, and a few black-and-white photos; the
    // photos are DNGs LibRaw develops.
    const auto catalog = rurerizivo::testing::write_edited_catalog(
        dir_ / "photos", {{600, "s = { Saturation = 10 }"},
                          {550, "s = { Saturation = -20 }"},
                          {200, "s = { Clarity2012 = 15 }"},
                          {6, "s = { Exposure2012 = 0.3 }", true}});
    libraw::testing::DngLayout layout;
    layout.rgb_width = 16;
    layout.rgb_height = 12;
    layout.raw_width = 32;
    layout.raw_height = 32;
    const auto dng = libraw::testing::make_dng(layout).bytes;
    for (int n = 1; n <= 1356; ++n) {
        libraw::testing::write_file(
            dir_ / "photos" / "Shoot" / "Ceremony" / fmt::format("IMG_{:05}.CR3", n), dng);
    }
    ASSERT_NO_FATAL_FAILURE(build_index(catalog));

    http::testing::WsClient ws(*port_, "/edit/submit_cluster", {{"Origin", "tavo://app"}});
    ASSERT_EQ(ws.handshake().status, 101u);
    ws.send_text(submit(catalog, kGoodToken, account.to_hyphenated()));
    std::optional<Json> initial;
    std::optional<Json> end;
    while (!end) {
        const auto got = ws.read(240s);
        ASSERT_TRUE(got) << child_->log();
        auto message = Json::parse(*got);
        if (message["type"] == "InitialClusters") {
            initial = std::move(message);
        } else {
            end = std::move(message);
        }
    }
    ASSERT_TRUE(initial);
    EXPECT_EQ((*initial)["payload"].dump(), R"({"cluster_count":3,"cluster_sizes":[600,550,200]})");
    const Json completed = {
        {"type", "Completion"},
        {"payload", {{"style_ids", {styles[0].to_hyphenated(), styles[1].to_hyphenated()}}}}};
    EXPECT_EQ(*end, completed) << child_->log();
    EXPECT_EQ(polls.load(), 2);

    // One clustering task of the three archetypes, and the styles' names in order.
    std::vector<std::string> names;
    std::size_t tasks = 0;
    for (const auto& request : cloud.fake.requests()) {
        if (request.method != "POST") continue;
        if (request.target.find("/clustering_tasks/") != std::string::npos) {
            ++tasks;
            const auto xmps = Json::parse(request.body)["data"]["attributes"]["xmps"];
            EXPECT_EQ(xmps.size(), 3u);
            EXPECT_LE(xmps.size(), 100u);
        } else if (request.target == "/api/select/" + select + "/relationships/projects") {
            names.push_back(Json::parse(request.body)["data"]["attributes"]["name"]);
        }
    }
    EXPECT_EQ(tasks, 1u);
    EXPECT_EQ(names, (std::vector<std::string>{"AI Preset 1", "AI Preset 2"}));

    // Both styles' uploads: the two DNGs each sharelink asked for, from the style's own
    // photos, and nothing of the upload left on disk.
    for (int i = 0; i < 6000 && cloud.uploads().size() < 4; ++i) std::this_thread::sleep_for(20ms);
    for (const auto& style : styles) {
        const fs::path folder = dir_ / "edit" / "training-data" / style.to_simple();
        for (int i = 0; i < 1500 && fs::exists(folder); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(fs::exists(folder));
        const auto registered = cloud.registered(cloud.linked_location(style));
        ASSERT_GE(registered.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto body = cloud.fake.object("/bucket/" + registered[i].to_hyphenated());
            ASSERT_TRUE(body) << registered[i].to_hyphenated();
            EXPECT_EQ(body->substr(0, 2), "II");  // a little-endian TIFF, as the DNG is
        }
    }
    const auto puts = cloud.uploads();
    EXPECT_EQ(std::count_if(puts.begin(), puts.end(),
                            [](const std::string& t) { return t.starts_with("/bucket/"); }),
              4);

    // The black-and-white photos went as one tar archive of their training DNGs, to the
    // address asked for as version "bw.v1".
    std::optional<cloud::testing::SeenRequest> tar;
    for (int i = 0; i < 3000 && !tar; ++i) {
        for (const auto& request : cloud.fake.requests()) {
            if (request.method == "PUT" && request.target.starts_with("/ml/")) tar = request;
        }
        if (!tar) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(tar) << child_->log();
    EXPECT_EQ(tar->header("content-type"), "application/tar");
    const auto members = tar_members(tar->body);
    EXPECT_EQ(members.size(), 6u);
    for (const auto& name : members) EXPECT_TRUE(name.ends_with(".dng")) << name;
    std::size_t tars = 0;
    std::size_t addresses = 0;
    for (const auto& request : cloud.fake.requests()) {
        tars += request.method == "PUT" && request.target.starts_with("/ml/");
        if (request.target.starts_with("/api/ml-data-upload/")) {
            ++addresses;
            EXPECT_NE(request.target.find("version=bw.v1"), std::string::npos) << request.target;
        }
    }
    EXPECT_EQ(tars, 1u);
    EXPECT_EQ(addresses, 1u);
    ws.close();
}

}  // namespace
}  // namespace tavo::engine
