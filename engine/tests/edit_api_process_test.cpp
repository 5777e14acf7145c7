// The edit routes of the engine program as a client meets them over HTTP: the refusals of
// the style query and of the plain-JSON body filter with their answers, and the caller's
// credential absent from everything the program logs. (The program keeps the HTTP layer's
// own records at warn, so the debug lines that give a refusal's reason are shown by the
// route tests in process.)

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "zivivuzev/plugin_files.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string TOKEN = "tk-0c3e5d8b91f24a67";

class EditApiProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-edit-api-" + base::Uuid::new_v4().to_simple());
        // Every record the program can write, so that what is absent from the log is absent
        // at any level.
        child_ = std::make_unique<testing::EngineChild>(dir_);
        child_->set_log_filter("trace");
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

    testing::EngineChild& engine() { return *child_; }

    fs::path dir_;
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
};

// Whether the program's log holds `text`, waiting for its writer as long as a loaded
// machine may take.
bool logged(testing::EngineChild& engine, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        if (engine.log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(EditApiProcessTest, StyleQueryRefusals) {
    struct Case {
        std::string query;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"?style_id=" + ID + "&style_id=" + ID, true},
        {"?sharelink_id=" + ID, true},
        {"?style_id=not-a-uuid", true},
        {"?style_id=%7B67E55044-10B1-426F-9247-BB680E5FE0C8%7D", false},
        {"?style_id=67E5504410B1426F9247BB680E5FE0C8&unknown=1", false},
        {"?style_id=urn:uuid:" + ID + "&sharelink_id=" + ID, false},
    };
    for (const auto& c : cases) {
        const auto r = send("POST", "/edit/cancel_upload" + c.query);
        if (c.refused) {
            EXPECT_EQ(r.status, 400u) << c.query << ": " << r.body;
            EXPECT_EQ(r.body, "Invalid query string") << c.query;
        } else {
            // Past the query: whatever the handler answers, it is not the query's refusal.
            EXPECT_NE(r.status, 400u) << c.query << ": " << r.body;
            EXPECT_NE(r.body, "Invalid query string") << c.query;
        }
    }
}

TEST_F(EditApiProcessTest, BodyFilterContentTypesAndRepeatedKeys) {
    // A repeated key is refused by the body filter itself, whatever the route's form. (The
    // resume route reads the credential before its path, so a POST without one meets that
    // equal refusal of an earlier route first: the front-end always sends it.)
    auto r = send("POST", "/edit/reship",
                  {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                  R"({"items":[],"items":[]})");
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.body, "Request body deserialize error: duplicate field `items`");
    r = send("POST", "/edit/lrcat/build_index", {}, R"({"a":{"b":1,"b":[]}})");
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.body, "Request body deserialize error: duplicate field `b`");

    // The bulk catalog body is read by its own form: missing and wrong-length forms are
    // refused with its texts, a valid one goes on to its handler.
    r = send("POST", "/edit/lrcat/folders/bulk", {}, R"({"lrcat_paths":[]})");
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.body, "Request body deserialize error: missing field `filters`");
    r = send("POST", "/edit/lrcat/folders/bulk", {}, R"([[]])");
    EXPECT_EQ(r.body,
              "Request body deserialize error: invalid length 1, expected struct "
              "BulkFetchLrcatContainerIdsParameters with 3 elements");

    const std::string valid = R"({"lrcat_paths":[],"filters":{}})";
    for (const std::string type : {"application/vnd.api+json", "application/json", ""}) {
        Headers headers;
        if (!type.empty()) headers.emplace_back("Content-Type", type);
        r = send("POST", "/edit/lrcat/collections/bulk", headers, valid);
        EXPECT_NE(r.status, 400u) << "'" << type << "': " << r.body;
        EXPECT_NE(r.status, 415u) << "'" << type << "': " << r.body;
    }
    r = send("POST", "/edit/lrcat/collections/bulk", {{"Content-Type", "text/plain"}}, valid);
    EXPECT_EQ(r.status, 415u) << r.body;
    EXPECT_EQ(r.body, "The request's content-type is not supported");
}

TEST_F(EditApiProcessTest, TheCredentialNeverReachesTheLog) {
    const Headers auth = {{"Authorization", "Bearer " + TOKEN}};
    Headers both = auth;
    both.emplace_back("TavoCore-Account-Id", ID);
    struct Call {
        std::string method;
        std::string target;
        Headers headers;
        std::string body;
    };
    const std::vector<Call> calls = {
        {"POST", "/edit/infer", auth, R"({"files":[],"styles":[]})"},
        {"POST", "/edit/infer", auth, R"({"files":1,"files":2})"},
        {"PATCH", "/edit/style", auth, "{}"},
        {"DELETE", "/edit/style?style_id=" + ID, auth, ""},
        {"POST", "/edit/style/download_model?style_id=" + ID, auth, ""},
        {"GET", "/edit/style", both, ""},
        {"POST", "/edit/style", both, ""},
        {"POST", "/edit/correction/submit", both, ""},
        {"POST", "/edit/resume_upload?style_id=" + ID, both, ""},
        {"POST", "/edit/resume_interrupted_uploads", both, ""},
        {"POST", "/edit/lrcat/submit", auth, "{}"},
        {"GET", "/edit/infer", auth, ""},
    };
    for (const auto& c : calls) {
        const auto r = send(c.method, c.target, c.headers, c.body);
        EXPECT_GT(r.status, 0u) << c.method << " " << c.target;
    }
    // The program logged each request (the finish line of the last is written after its
    // reply), so its log is there to be searched.
    ASSERT_TRUE(logged(engine(), "unable to serve request")) << engine().log();
    EXPECT_TRUE(engine().stop()) << engine().log();
    const auto log = engine().log();
    EXPECT_NE(log.find("Request rejected: "), std::string::npos) << log;
    EXPECT_EQ(log.find(TOKEN), std::string::npos) << log;
}

// The three cancel routes as the front-end meets them with nothing running: inference says
// there was nothing to cancel, the two Lightroom jobs accept the cancel with a bare 202, and
// the plug-in, polling all along, is sent no Cancel that could end another job's command.
TEST_F(EditApiProcessTest, CancelRoutesWithNothingRunning) {
    const auto inference = send("POST", "/edit/cancel_inference", {}, "{\"ignored\":true}");
    EXPECT_EQ(inference.status, 404u) << inference.body;
    const auto document = nlohmann::json::parse(inference.body);
    ASSERT_TRUE(document.contains("errors")) << inference.body;
    EXPECT_NE(inference.body.find("No inference task found"), std::string::npos) << inference.body;
    EXPECT_EQ(send("POST", "/edit/cancel_inference").status, 404u);

    for (const std::string route : {"/edit/reship", "/edit/apply_snapshots"}) {
        const auto cancelled = send("DELETE", route);
        EXPECT_EQ(cancelled.status, 202u) << route << ": " << cancelled.body;
        EXPECT_EQ(cancelled.body, "") << route;
        EXPECT_EQ(cancelled.header("Content-Type"), std::nullopt) << route;
        EXPECT_NE(send("DELETE", route + "/more").status, 202u) << route;
    }
    EXPECT_TRUE(logged(engine(), "Cancellation requested for apply snapshots operation"));

    // No training upload runs for the style on this machine.
    const auto upload = send("POST", "/edit/cancel_upload?style_id=" + ID);
    EXPECT_EQ(upload.status, 404u) << upload.body;
    const auto upload_errors = nlohmann::json::parse(upload.body, nullptr, false);
    ASSERT_TRUE(upload_errors.contains("errors")) << upload.body;
    EXPECT_EQ(upload_errors["errors"][0]["detail"], "No matching upload process found")
        << upload.body;

    // The plug-in's next long poll ends with nothing to do.
    const auto state = nlohmann::json{{"timestamp", 1700000000},
                                      {"lr_version", "13.3"},
                                      {"current_catalog", "/photos/w.lrcat"},
                                      {"module", "Library"},
                                      {"hash", zivivuzev::plugin_hash()}}
                           .dump();
    const auto poll = send("POST", "/zivivuzev/heartbeat?timeout=1",
                           {{"content-type", "application/json"}}, state);
    EXPECT_EQ(poll.status, 200u) << poll.body;
    EXPECT_EQ(poll.body, "null");
}

std::string snapshot_xmp(const std::vector<std::pair<std::string, std::string>>& snapshots) {
    std::string items;
    for (const auto& [name, exposure] : snapshots) {
        items += "<rdf:li rdf:parseType=\"Resource\"><crss:Name>" + name +
                 "</crss:Name><crss:Type>Snapshot</crss:Type><crss:Parameters "
                 "rdf:parseType=\"Resource\"><crs:Exposure2012>" +
                 exposure +
                 "</crs:Exposure2012><crs:Version>15.4</crs:Version><crs:ToneCurvePV2012>"
                 "<rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq>"
                 "</crs:ToneCurvePV2012></crss:Parameters></rdf:li>";
    }
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:crss=\"http://ns.adobe.com/camera-raw-saved-settings/1.0/\"><crss:SavedSettings>"
           "<rdf:Seq>" +
           items + "</rdf:Seq></crss:SavedSettings></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// Reshipping as the front-end and the plug-in meet it: the request answers with the task's
// id, the plug-in's long poll carries one Reship command with typed settings, the plug-in
// answers with a failure of its own, and the event stream ends the task "completed" with the
// sidecar's and the plug-in's errors by "path:name". Bodies that are not a reship request
// never reach the task.
TEST_F(EditApiProcessTest, ReshipWithAPluginPeer) {
    const fs::path photos = dir_ / "photos";
    fs::create_directories(photos);
    std::ofstream(photos / "A.xmp")
        << snapshot_xmp({{"Wedding", "+0.35"}, {"Portrait (via TavoCore )", "-1"}, {"Mono", "0"}});
    std::ofstream(photos / "B.xmp")
        << snapshot_xmp({{"Wedding", "+0.5"}, {"Portrait", "2"}, {"Mono", "0"}});
    const std::string a = (photos / "A.CR3").string();
    const std::string b = (photos / "B.NEF").string();
    const Headers json_type{{"content-type", "application/json"}};

    // (Their reasons are logged at debug level; the form's own test shows them.)
    for (const std::string refused :
         {"{}", R"({"items":null})", R"({"items":[{"file":"/x.CR3"}]})", "[]"}) {
        const auto reply = send("POST", "/edit/reship", json_type, refused);
        EXPECT_EQ(reply.status, 400u) << refused << ": " << reply.body;
    }

    Client events(*port_);
    events.write(
        raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port_)}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));

    const nlohmann::json body = {
        {"items",
         {{{"file", a}, {"snapshot_names", {"Wedding", "Missing"}}, {"unknown", 1}},
          nlohmann::json::array({b, {"Portrait"}})}}};
    const auto started = send("POST", "/edit/reship", json_type, body.dump());
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_EQ(started.header("Content-Type"), "application/json");
    const auto id = nlohmann::json::parse(started.body).at("id").get<std::string>();
    EXPECT_TRUE(base::Uuid::parse(id).ok()) << id;

    const auto state = nlohmann::json{{"timestamp", 1700000000},
                                      {"lr_version", "13.3"},
                                      {"current_catalog", "/photos/w.lrcat"},
                                      {"module", "Library"},
                                      {"hash", zivivuzev::plugin_hash()}}
                           .dump();
    const auto poll = send("POST", "/zivivuzev/heartbeat?timeout=10", json_type, state);
    ASSERT_EQ(poll.status, 200u) << poll.body;
    const auto command = nlohmann::json::parse(poll.body);
    ASSERT_EQ(command["type"], "Reship") << poll.body;
    const auto& items = command["data"]["items"];
    ASSERT_EQ(items.size(), 2u) << poll.body;
    EXPECT_EQ(items[0]["file_path"], a);
    EXPECT_EQ(items[0]["snapshot_name"], "Wedding (via TavoCore )");
    EXPECT_EQ(items[0]["settings"]["Exposure2012"], 0.35);
    EXPECT_TRUE(items[0]["settings"]["Exposure2012"].is_number_float());
    EXPECT_EQ(items[0]["settings"]["Version"], "15.4");
    EXPECT_EQ(items[0]["settings"]["ToneCurvePV2012"], nlohmann::json({0, 0, 255, 255}));
    EXPECT_EQ(items[1]["file_path"], b);
    EXPECT_EQ(items[1]["snapshot_name"], "Portrait (via TavoCore )");
    EXPECT_EQ(items[1]["settings"]["Exposure2012"], 2);

    const nlohmann::json answer = {{"id", command["id"]},
                                   {"status", "completed"},
                                   {"type", "Reship"},
                                   {"data", {{"errors", {{b + ":Portrait", "Develop failed"}}}}}};
    EXPECT_EQ(send("POST", "/zivivuzev/message", json_type, answer.dump()).status, 200u);

    const auto stream = http::testing::read_event(
        events, "reship_progress",
        [](std::string_view data) {
            return data.find(R"("state":"completed")") != std::string_view::npos;
        },
        20s);
    ASSERT_TRUE(stream.has_value()) << engine().log();
    const auto last = stream->rfind("event:reship_progress");
    ASSERT_NE(last, std::string::npos) << *stream;
    const auto data_at = stream->find("data:", last) + 5;
    const auto record =
        nlohmann::json::parse(stream->substr(data_at, stream->find('\n', data_at) - data_at));
    EXPECT_EQ(record["data"]["id"], id);
    const auto& attributes = record["data"]["attributes"];
    EXPECT_EQ(attributes["processed"], 3);
    EXPECT_EQ(attributes["total"], 3);
    EXPECT_EQ(attributes["errors"],
              nlohmann::json({{a + ":Missing", "Snapshot 'Missing' not found in XMP"},
                              {b + ":Portrait", "Develop failed"}}));
    EXPECT_TRUE(logged(engine(), "Reship completed: 1 successful, 2 failed"));
}

// A style's pictures as the front-end asks for them on an engine with no style catalogue:
// every style is then a user style, so the cover and previews need the sharelink, a style
// without a model file has no previews, and none has an author picture; each refusal is a
// JSON:API document whose first error is the route's own message.
TEST_F(EditApiProcessTest, StylePicturesOfAUserStyle) {
    const std::string sharelink = "22222222-3333-4444-8555-666666666666";
    struct Case {
        std::string target;
        unsigned status;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"/edit/get_style_cover?style_id=" + ID,
         400,
         {"Failed to get style cover", "missing sharelink_id"}},
        {"/edit/style_preview?style_id=" + ID,
         400,
         {"Failed to get style preview", "missing sharelink_id"}},
        {"/edit/get_style_cover?style_id=" + ID + "&sharelink_id=" + sharelink,
         404,
         {"Failed to get style cover", "Style " + ID + " does not have a cover image"}},
        {"/edit/style_preview?style_id=" + ID + "&sharelink_id=" + sharelink,
         404,
         {"Failed to get style preview", "Style " + ID + " does not have previews"}},
        {"/edit/style_author_image?style_id=" + ID + "&sharelink_id=" + sharelink,
         404,
         {"Failed to get style author image", "Style " + ID + " does not have an author image"}},
    };
    for (const auto& c : cases) {
        const auto reply = send("GET", c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
        const auto document = nlohmann::json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(document.contains("errors")) << reply.body;
        std::vector<std::string> texts;
        for (const auto& error : document["errors"]) texts.push_back(error.value("detail", ""));
        EXPECT_EQ(texts, c.errors) << reply.body;
    }
    EXPECT_EQ(send("GET", "/edit/style_preview").status, 400u);
}

// The style routes as the front-end meets them, with the engine's edit services at a local
// fake of the cloud service: the listing's entries byte for byte, a new style, an update in
// the array form, a deletion that removes the style's versions first, and a failing cloud
// listing answered as a bad gateway naming the account.
TEST(EditStylesProcess, TheStyleRoutesGoThroughTheCloudService) {
    cloud::testing::FakeCloud cloud;
    const auto dir =
        fs::temp_directory_path() / ("tavo-edit-styles-" + base::Uuid::new_v4().to_simple());
    testing::EngineChild engine(dir);
    ASSERT_TRUE(
        engine.start(TAVO_ENGINE_BINARY, {"--edit-services-base-url", cloud.base_url() + "/"}));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();
    const auto send = [&](const std::string& method, const std::string& target,
                          Headers headers = {}, const std::string& body = {}) {
        Client client(*port);
        return client.request(method, target, std::move(headers), body);
    };

    const std::string account = "0b7e1f52-65a4-4d0c-9a6e-2f1d3c4b5a69";
    const std::string select = "5d2c8e0a-1b3f-4a6d-8c9e-7f0a1b2c3d4e";
    const std::string style = "8a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
    const std::string link = "c0ffee00-1234-4abc-8def-0123456789ab";
    const Headers both = {{"Authorization", "Bearer " + TOKEN}, {"TavoCore-Account-Id", account}};
    const Headers auth = {{"Authorization", TOKEN}};
    cloud.on("GET", "/api/accounts/" + account + "/relationships/products",
             cloud::testing::FakeReply::json(200, R"({"data":[{"type":"products","id":")" + select +
                                                      R"(","attributes":{"name":"select"}}]})"));
    const std::string project =
        R"({"type":"projects","id":")" + style +
        R"(","attributes":{"version-id":"11111111-2222-4333-8444-555555555555",)"
        R"("created-at":"2025-03-01T10:00:00Z","name":"Golden hour","locked":false,)"
        R"("allow-corrections":true}})";
    const std::string projects = "/api/select/" + select + "/relationships/projects";
    const std::string links = "/api/select/projects/" + style + "/relationships/sharelinks";
    cloud.on("GET", projects,
             cloud::testing::FakeReply::json(200, R"({"data":[)" + project + "]}"));
    cloud.on(
        "GET", links,
        cloud::testing::FakeReply::json(
            200, R"({"data":[{"type":"share_links","id":")" + link +
                     R"(","attributes":{"status":"active","updated-at":"2025-03-02T08:00:00.5Z",)"
                     R"("inserted-at":"2025-03-02T07:00:00Z","project-version-id":)"
                     R"("11111111-2222-4333-8444-555555555555"}}]})"));

    auto listed = send("GET", "/edit/style", both);
    EXPECT_EQ(listed.status, 200u) << listed.body;
    EXPECT_EQ(listed.header("content-type"), "application/json");
    EXPECT_EQ(listed.body,
              R"([{"id":")" + style +
                  R"(","created_at":"2025-03-01T10:00:00Z","name":"Golden hour","locked":false,)"
                  R"("allow_corrections":true,"status":"Complete","preset_type":null,)"
                  R"("purchased_preset_slug":null,"purchased":null,)"
                  R"("updated_at":"2025-03-02T08:00:00.500Z","model_id":")" +
                  link + R"(","revision":1,"model_downloaded":false}])");
    EXPECT_EQ(cloud.requests().back().header("authorization"), "Bearer " + TOKEN);
    // Refused queries reach no cloud call.
    const auto before = cloud.requests().size();
    for (const std::string q : {"?download_models=TRUE", "?download_models=",
                                "?reap_style_covers=true&reap_style_covers=false"}) {
        EXPECT_EQ(send("GET", "/edit/style" + q, both).status, 400u) << q;
    }
    EXPECT_EQ(cloud.requests().size(), before);
    EXPECT_EQ(send("GET", "/edit/style?foo=bar&download_models=false", both).status, 200u);

    const std::string created = "9b8a7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
    cloud.on("POST", projects,
             cloud::testing::FakeReply::json(
                 200, R"({"data":{"type":"projects","id":")" + created +
                          R"(","attributes":{"version-id":"22222222-3333-4444-8555-666666666666",)"
                          R"("created-at":"2025-04-01T09:30:00.125Z","name":"Wedding",)"
                          R"("locked":false,"allow-corrections":false,)"
                          R"("select-info":{"training-type":"full"},"project-info":{}}}})"));
    auto made = send("POST", "/edit/style?name=Wedding", both);
    EXPECT_EQ(made.status, 200u) << made.body;
    EXPECT_EQ(made.body,
              R"({"id":")" + created +
                  R"(","version_id":"22222222-3333-4444-8555-666666666666",)"
                  R"("created_at":"2025-04-01T09:30:00.125Z","name":"Wedding","locked":false,)"
                  R"("purchased":null,"allow_corrections":false,)"
                  R"("select_info":{"training_type":"full"},"project_info":{},)"
                  R"("status":"Incomplete","active_sharelink_count":0})");
    EXPECT_EQ(send("POST", "/edit/style", both).status, 400u);  // no name: no cloud call

    const std::string one = "/api/select/projects/" + style;
    cloud.on("PATCH", one, cloud::testing::FakeReply::json(200, R"({"data":)" + project + "}"));
    auto patched = send("PATCH", "/edit/style", auth, R"([")" + style + R"(",null,true,null])");
    EXPECT_EQ(patched.status, 200u) << patched.body;
    EXPECT_TRUE(patched.body.empty());
    const auto patch = cloud.requests().back();
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.header("authorization"), "Bearer " + TOKEN);  // the bare token alike
    EXPECT_NE(patch.body.find(R"("locked":true)"), std::string::npos) << patch.body;
    EXPECT_EQ(patch.body.find("name"), std::string::npos) << patch.body;
    EXPECT_EQ(send("PATCH", "/edit/style", auth, R"([")" + style + R"("])").status, 400u);

    cloud.on("DELETE", links + "/" + link, cloud::testing::FakeReply::empty(204));
    cloud.on("DELETE", one, cloud::testing::FakeReply::empty(204));
    auto deleted = send("DELETE", "/edit/style?style_id=" + style, auth);
    EXPECT_EQ(deleted.status, 200u) << deleted.body;
    const auto seen = cloud.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].method + " " + seen[seen.size() - 2].target,
              "DELETE " + links + "/" + link);
    EXPECT_EQ(seen.back().method + " " + seen.back().target, "DELETE " + one);

    cloud.on("GET", projects, cloud::testing::FakeReply::empty(500));
    auto failed = send("GET", "/edit/style", both);
    EXPECT_EQ(failed.status, 502u) << failed.body;
    const auto document = nlohmann::json::parse(failed.body, nullptr, false);
    ASSERT_TRUE(document.contains("errors")) << failed.body;
    ASSERT_GE(document["errors"].size(), 2u) << failed.body;
    EXPECT_EQ(document["errors"][0]["detail"], "Failed to list styles") << failed.body;
    EXPECT_EQ(document["errors"][1]["detail"], "Failed to list styles for account " + account)
        << failed.body;

    EXPECT_TRUE(engine.stop()) << engine.log();
    EXPECT_EQ(engine.log().find(TOKEN), std::string::npos);
    fs::remove_all(dir);
}

// The training submission routes as the front-end meets them: the dry run counts in request
// order and leaves out a catalog it cannot read, a submission answers 202 before any work and
// its upload ends on its own, and the corrections route skips an account with nothing to
// correct.
TEST(EditTrainingProcess, SubmissionDryRunAndCorrectionsAnswer) {
    cloud::testing::FakeCloud cloud;
    const auto dir =
        fs::temp_directory_path() / ("tavo-edit-training-" + base::Uuid::new_v4().to_simple());
    testing::EngineChild engine(dir);
    engine.set_log_filter("info");
    ASSERT_TRUE(
        engine.start(TAVO_ENGINE_BINARY, {"--edit-services-base-url", cloud.base_url() + "/"}));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();
    const auto send = [&](const std::string& method, const std::string& target,
                          Headers headers = {}, const std::string& body = {}) {
        Client client(*port);
        return client.request(method, target, std::move(headers), body);
    };
    const std::string account = "0b7e1f52-65a4-4d0c-9a6e-2f1d3c4b5a69";
    const std::string select = "5d2c8e0a-1b3f-4a6d-8c9e-7f0a1b2c3d4e";
    const std::string style = "8a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
    const Headers both = {{"Authorization", "Bearer " + TOKEN}, {"TavoCore-Account-Id", account}};

    const auto dry = send("POST", "/edit/lrcat/submit/dry_run", {},
                          R"({"lrcats":[{"lrcat_path":")" + (dir / "missing.lrcat").string() +
                              R"("}],"style_id":")" + style + R"("})");
    EXPECT_EQ(dry.status, 200u) << dry.body;
    EXPECT_EQ(dry.header("content-type"), "application/json");
    EXPECT_EQ(dry.body, R"({"lrcats":[]})");
    EXPECT_EQ(send("POST", "/edit/lrcat/submit/dry_run", {}, R"({"lrcats":[]})").body,
              R"({"lrcats":[]})");
    EXPECT_EQ(send("POST", "/edit/lrcat/submit/dry_run", {}, R"({"lrcats":{}})").status, 400u);
    ASSERT_TRUE(logged(engine, "Failed to count training data in catalog: ")) << engine.log();

    // A bad body is refused before anything starts; the header is tested first.
    EXPECT_EQ(send("POST", "/edit/lrcat/submit", {}, "{").status, 400u);
    EXPECT_EQ(send("POST", "/edit/lrcat/submit", both,
                   R"({"style_id":")" + style +
                       R"(","lrcats":[],"style_cover":{"lrcat":"/a","item_type":"folder",)"
                       R"("item_id":1}})")
                  .status,
              400u);
    const auto submitted =
        send("POST", "/edit/lrcat/submit", both, R"({"style_id":")" + style + R"(","lrcats":[]})");
    EXPECT_EQ(submitted.status, 202u) << submitted.body;
    EXPECT_TRUE(submitted.body.empty());
    EXPECT_TRUE(logged(engine, "Submitting training data for style: " + style)) << engine.log();
    // The fake cloud knows no such project, so the upload ends in a logged failure.
    EXPECT_TRUE(logged(engine, "Failed to upload assets for Edit style " + style)) << engine.log();

    // The account's one style allows no corrections: nothing to collect or send.
    cloud.on("GET", "/api/accounts/" + account + "/relationships/products",
             cloud::testing::FakeReply::json(200, R"({"data":[{"type":"products","id":")" + select +
                                                      R"(","attributes":{"name":"select"}}]})"));
    cloud.on("GET", "/api/select/" + select + "/relationships/projects",
             cloud::testing::FakeReply::json(
                 200, R"({"data":[{"type":"projects","id":")" + style +
                          R"(","attributes":{"version-id":"11111111-2222-4333-8444-555555555555",)"
                          R"("created-at":"2025-03-01T10:00:00Z","name":"Golden hour",)"
                          R"("locked":false,"allow-corrections":false}}]})"));
    for (const std::string related : {"sharelinks", "asset_locations"}) {
        cloud.on("GET", "/api/select/projects/" + style + "/relationships/" + related,
                 cloud::testing::FakeReply::json(200, R"({"data":[]})"));
    }
    const auto corrections = send("POST", "/edit/correction/submit", both);
    EXPECT_EQ(corrections.status, 202u) << corrections.body;
    EXPECT_TRUE(corrections.body.empty());
    EXPECT_TRUE(logged(engine, "Skipping edit correction upload - no styles to correct"))
        << engine.log();
    EXPECT_EQ(send("POST", "/edit/correction/submit", {{"Authorization", TOKEN}}).status, 400u);

    EXPECT_TRUE(engine.stop()) << engine.log();
    EXPECT_EQ(engine.log().find(TOKEN), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavo::engine
