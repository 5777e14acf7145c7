// A style's edit model and pictures as the front-end meets them, with the engine's edit
// services at the local fake cloud and its edit resources at the local fake CDN: the model
// downloads on request with their progress and completion on the event stream (a repeat
// while one runs refused), the files they leave where the model loader looks for them, and
// the catalogue style's cover, previews and author picture byte for byte.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "edit/style/packed_model.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "ml/tests/artifact_server.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string TOKEN = "tk-5e1f0a9c7b2d4e68";
const std::string CATALOGUE = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string VERSION = "9f0c2f6e-4b3f-4c7e-8d3b-1f2a3b4c5d6e";
const std::string USER_STYLE = "8a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
const std::string OLDER = "c0ffee00-1234-4abc-8def-0123456789ab";
const std::string NEWEST = "d0ffee00-1234-4abc-8def-0123456789ab";

std::string packed_model(const std::string& settings) {
    style_package::testing::PackageFields fields;
    fields.onnx_model = std::vector<std::uint8_t>(200'000, 4);
    fields.pre_applied_parameters = settings;
    const auto bytes =
        xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
    return {bytes.begin(), bytes.end()};
}

std::string index_doc() {
    return fmt::format(
        R"({{"version":"3","generated":"2024-05-01T12:00:00Z","styles":[{{"id":"{}",)"
        R"("version_id":"{}","created_at":"2024-01-02T03:04:05Z","name":"Warm",)"
        R"("locked":false,"allow_corrections":true,"status":"Complete"}}]}})",
        CATALOGUE, VERSION);
}

std::string sharelinks_doc() {
    std::string data;
    int n = 0;
    for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
             {OLDER, "active"},
             {NEWEST, "active"},
             {base::Uuid::new_v4().to_hyphenated(), "training"}}) {
        data += fmt::format(
            R"({}{{"type":"share_links","id":"{}","attributes":{{"status":"{}",)"
            R"("updated-at":"2025-03-01T10:00:0{}Z","inserted-at":"2025-03-01T09:00:0{}Z",)"
            R"("project-version-id":"{}"}}}})",
            data.empty() ? "" : ",", id, status, n, n, base::Uuid::new_v4().to_hyphenated());
        ++n;
    }
    return R"({"data":[)" + data + "]}";
}

std::vector<std::string> error_texts(const std::string& body) {
    std::vector<std::string> out;
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object() || !document.contains("errors")) return out;
    for (const auto& e : document["errors"]) out.push_back(e.value("detail", ""));
    return out;
}

// The whole documents of the stream's events named `name`, in order.
std::vector<nlohmann::json> documents_named(const std::string& stream, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto at = stream.find("event:" + name); at != std::string::npos;
         at = stream.find("event:" + name, at + 1)) {
        const auto data_at = stream.find("data:", at) + 5;
        out.push_back(
            nlohmann::json::parse(stream.substr(data_at, stream.find('\n', data_at) - data_at)));
    }
    return out;
}

// The `data` objects of the stream's events named `name`, in order.
std::vector<nlohmann::json> events_named(const std::string& stream, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& document : documents_named(stream, name)) out.push_back(document.at("data"));
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The whole event stream so far, once it holds `count` whole download completions.
std::optional<std::string> stream_with_completions(
    Client& events, std::size_t count, std::chrono::steady_clock::duration within = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        // An empty needle is always found: this is what arrived, without waiting.
        auto all = events.read_until("", 1ms).value_or("");
        const auto last = all.rfind("event:edit_model_download_completed");
        if (occurrences(all, "event:edit_model_download_completed") >= count &&
            all.find("\n\n", last) != std::string::npos) {
            return all;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        (void)events.read_until("never sent", 200ms);
    }
}

TEST(StyleModelsProcess, ModelsDownloadOnRequestAndPicturesComeFromTheCdn) {
    const std::string cover("COVER\0BYTES", 11);
    const std::string previews = "PREVIEW LIST";
    const std::string author = "\xff\xd8\xff\xe0 portrait";
    const std::string artist_model = packed_model("<artist/>");
    const std::string user_model = packed_model("<user/>");
    const std::string base = fmt::format("/res/styles/{}/{}/", CATALOGUE, VERSION);
    ml::testing::ArtifactServer cdn;
    cdn.serve("/res/styles/index.json", {ml::testing::Reply::ok(index_doc())});
    cdn.serve(base + "covers.bin", {ml::testing::Reply::ok(cover)});
    cdn.serve(base + "previews.bin", {ml::testing::Reply::ok(previews)});
    cdn.serve(base + "author.jpg", {ml::testing::Reply::ok(author)});
    cdn.serve(base + "model.nml", {ml::testing::Reply::ok(artist_model)});

    cloud::testing::FakeCloud cloud;
    const std::string links = "/api/select/projects/" + USER_STYLE + "/relationships/sharelinks";
    cloud.on("GET", links, cloud::testing::FakeReply::json(200, sharelinks_doc()));
    cloud::testing::FakeReply slow_model;
    slow_model.headers = {{"Content-Type", "application/octet-stream"}};
    slow_model.body = user_model;
    slow_model.delay = 1500ms;
    cloud.on("GET", links + "/" + NEWEST + "/model", slow_model);

    const auto dir =
        fs::temp_directory_path() / ("tavo-style-models-" + base::Uuid::new_v4().to_simple());
    testing::EngineChild engine(dir);
    ASSERT_TRUE(
        engine.start(TAVO_ENGINE_BINARY, {"--edit-services-base-url", cloud.base_url() + "/",
                                          "--edit-resources-base-url", cdn.base_url() + "/res/"}));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();
    const auto send = [&](const std::string& method, const std::string& target,
                          Headers headers = {}) {
        Client client(*port);
        return client.request(method, target, std::move(headers), "");
    };
    const Headers auth = {{"Authorization", "Bearer " + TOKEN}};

    // The catalogue's pictures once the engine has read the style index.
    std::optional<http::testing::Response> got;
    const auto read_by = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        got = send("GET", "/edit/get_style_cover?style_id=" + CATALOGUE);
        if (got->status == 200 || std::chrono::steady_clock::now() > read_by) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(got->status, 200u) << got->body << engine.log();
    EXPECT_EQ(got->header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got->body, cover);
    got = send("GET", "/edit/style_preview?style_id=" + CATALOGUE + "&sharelink_id=" + OLDER);
    EXPECT_EQ(got->status, 200u) << got->body;
    EXPECT_EQ(got->header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got->body, previews);
    got = send("GET", "/edit/style_author_image?style_id=" + CATALOGUE);
    EXPECT_EQ(got->status, 200u) << got->body;
    EXPECT_EQ(got->header("Content-Type"), "image/jpeg");
    EXPECT_EQ(got->body, author);
    // A user style: its cover needs the sharelink, and it has no author picture.
    got = send("GET", "/edit/get_style_cover?style_id=" + USER_STYLE);
    EXPECT_EQ(got->status, 400u);
    EXPECT_EQ(error_texts(got->body),
              (std::vector<std::string>{"Failed to get style cover", "missing sharelink_id"}));
    got = send("GET", "/edit/style_author_image?style_id=" + USER_STYLE);
    EXPECT_EQ(got->status, 404u);
    EXPECT_EQ(error_texts(got->body),
              (std::vector<std::string>{"Failed to get style author image",
                                        "Style " + USER_STYLE + " does not have an author image"}));

    Client events(*port);
    events.write(raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));

    // A user style's newest trained model, from the cloud service; a repeat while it runs
    // is refused, whether forced or not.
    const std::string target = "/edit/style/download_model?style_id=" + USER_STYLE;
    got = send("POST", target + "&force=true", auth);
    EXPECT_EQ(got->status, 202u) << got->body;
    EXPECT_TRUE(got->body.empty());
    EXPECT_FALSE(got->header("Content-Type").has_value());
    for (const std::string again : {"", "&force=false", "&force=true"}) {
        got = send("POST", target + again, auth);
        EXPECT_EQ(got->status, 409u) << again << ": " << got->body;
        EXPECT_EQ(error_texts(got->body),
                  (std::vector<std::string>{
                      "Failed to download model for a style",
                      "Model download for style " + USER_STYLE + " already in progress"}));
    }
    EXPECT_EQ(send("POST", target + "&force=1", auth).status, 400u);
    EXPECT_EQ(send("POST", target).status, 400u);  // no Authorization
    auto stream = stream_with_completions(events, 1);
    ASSERT_TRUE(stream.has_value()) << engine.log();
    const auto first_part = stream->size();
    const auto progress = events_named(*stream, "edit_model_download_progress");
    ASSERT_FALSE(progress.empty()) << *stream;
    EXPECT_EQ(progress.back()["attributes"]["downloaded_bytes"], user_model.size()) << *stream;
    const auto completed = events_named(*stream, "edit_model_download_completed");
    ASSERT_EQ(completed.size(), 1u) << *stream;
    EXPECT_EQ(completed[0]["id"], USER_STYLE);
    EXPECT_EQ(completed[0]["attributes"]["download_succeeded"], true) << *stream;
    const auto user_file = dir / "edit" / "models" / USER_STYLE / (NEWEST + ".nml");
    ASSERT_TRUE(fs::exists(user_file)) << engine.log();
    EXPECT_EQ(fs::file_size(user_file), user_model.size());
    const auto user_valid = edit::style::validate_packed_model(user_file);
    EXPECT_TRUE(user_valid.ok()) << user_valid.error().chain();
    for (const auto& r : cloud.requests()) EXPECT_EQ(r.header("authorization"), "Bearer " + TOKEN);

    // A catalogue style's current version, from the CDN: the fetcher's two progress points
    // and one completion; the package lands under the version's folder.
    got = send("POST", "/edit/style/download_model?style_id=" + CATALOGUE + "&force=true", auth);
    EXPECT_EQ(got->status, 202u) << got->body;
    stream = stream_with_completions(events, 2);
    ASSERT_TRUE(stream.has_value()) << engine.log();
    stream = stream->substr(first_part);
    const auto points = events_named(*stream, "edit_model_download_progress");
    ASSERT_EQ(points.size(), 2u) << *stream;
    EXPECT_EQ(points[0]["attributes"]["downloaded_bytes"], 0);
    EXPECT_EQ(points[1]["attributes"]["downloaded_bytes"], 100);
    EXPECT_EQ(points[1]["attributes"]["total_bytes"], 100);
    const auto done = events_named(*stream, "edit_model_download_completed");
    ASSERT_EQ(done.size(), 1u) << *stream;
    EXPECT_EQ(done[0]["id"], CATALOGUE);
    EXPECT_EQ(done[0]["attributes"]["download_succeeded"], true) << *stream;
    const auto artist_file = dir / "edit" / "models" / CATALOGUE / VERSION / "model.nml";
    ASSERT_TRUE(fs::exists(artist_file));
    const auto artist_valid = edit::style::validate_packed_model(artist_file);
    EXPECT_TRUE(artist_valid.ok()) << artist_valid.error().chain();

    // Once the model is on disk, a request without force starts nothing.
    const auto downloads_seen =
        occurrences(events.read_until("", 1ms).value_or(""), "event:edit_model_download");
    bool started = false;
    for (int i = 0; i < 100 && !started; ++i) {
        started = send("POST", target, auth).status == 202u;
        if (!started) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(started);
    (void)events.read_until("never sent", 500ms);
    const auto after = events.read_until("", 1ms).value_or("");
    EXPECT_EQ(occurrences(after, "event:edit_model_download"), downloads_seen);

    EXPECT_TRUE(engine.stop()) << engine.log();
    EXPECT_EQ(engine.log().find(TOKEN), std::string::npos);
    fs::remove_all(dir);
}

TEST(StyleModelsProcess, AModelThatInflatesBeyondThePackageBoundIsRefusedAndTheOldOneStays) {
    // Three megabytes that inflate to 3 GiB: what a wrong or compromised file from the edit
    // service could be. The engine stops inflating at the style package's 2 GiB, reports
    // the download failed, keeps the model it had and goes on answering.
    const auto bomb = xor_stream::testing::obfuscated_zeros(std::uint64_t{3} << 30);
    ASSERT_LT(bomb.size(), std::size_t{8} << 20);
    cloud::testing::FakeCloud cloud;
    const std::string links = "/api/select/projects/" + USER_STYLE + "/relationships/sharelinks";
    cloud.on("GET", links, cloud::testing::FakeReply::json(200, sharelinks_doc()));
    cloud::testing::FakeReply model;
    model.headers = {{"Content-Type", "application/octet-stream"}};
    model.body.assign(bomb.begin(), bomb.end());
    cloud.on("GET", links + "/" + NEWEST + "/model", model);

    const auto dir =
        fs::temp_directory_path() / ("tavo-style-bomb-" + base::Uuid::new_v4().to_simple());
    const auto style_folder = dir / "edit" / "models" / USER_STYLE;
    fs::create_directories(style_folder);
    const std::string good = packed_model("<user/>");
    std::ofstream(style_folder / (NEWEST + ".nml"), std::ios::binary) << good;

    testing::EngineChild engine(dir);
    ASSERT_TRUE(
        engine.start(TAVO_ENGINE_BINARY, {"--edit-services-base-url", cloud.base_url() + "/"}));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();
    Client events(*port);
    events.write(raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 10s));

    const Headers auth = {{"Authorization", "Bearer " + TOKEN}};
    auto got = Client(*port).request(
        "POST", "/edit/style/download_model?style_id=" + USER_STYLE + "&force=true", auth, "");
    ASSERT_EQ(got.status, 202u) << got.body;
    // Refusing it means inflating 2 GiB first, which a sanitizer build on a loaded machine
    // takes its time over.
    const auto stream = stream_with_completions(events, 1, 180s);
    ASSERT_TRUE(stream.has_value()) << engine.log();
    // Once the failure is announced, the download has left nothing beside the model: its
    // folder went before the announcement, so this is looked at straight away.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(style_folder))
        beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{NEWEST + ".nml"});
    const auto completed = documents_named(*stream, "edit_model_download_completed");
    ASSERT_EQ(completed.size(), 1u) << *stream;
    EXPECT_EQ(completed[0]["data"]["attributes"]["download_succeeded"], false) << *stream;
    EXPECT_EQ(completed[0]["meta"]["errors"][0]["title"],
              "Failed to download edit model when loading the model")
        << *stream;
    EXPECT_NE(engine.log().find("payload too large"), std::string::npos) << engine.log();

    // The model that worked is still the one on disk.
    std::ifstream kept(style_folder / (NEWEST + ".nml"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), good);
    EXPECT_EQ(Client(*port).request("GET", "/edit/lrcat/recent", {}, "").status, 200u)
        << engine.log();
    EXPECT_TRUE(engine.stop()) << engine.log();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavo::engine
