// The AI metadata upload as the front-end meets it: the engine program, pointed at a fake
// cloud service and a fake object store on loopback, signed in through its own route, is
// asked for a project's AI metadata and sends one "metadata.gz" whose document describes
// the project's photos, leaving no temporary folder behind.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/tests/gunzip.hpp"
#include "base/uuid.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "db/sqlite.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::engine::ai_metadata_process_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;

// The text a gzip stream holds; empty when it is not one.
std::string gunzip(const std::string& bytes) { return base::testing::gunzip(bytes).value_or(""); }

// Polls until the condition holds or the limit passes. The condition is tried before the clock is
// read, so one that already holds returns true without sleeping. The limit isn't exact: a slow
// condition or the 100 ms pause can carry the wait past it.
template <typename F>
bool within(std::chrono::seconds limit, F condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Opens a fresh read-only connection for each call, so it neither creates a database that isn't
// there yet nor writes to the one the engine is using. A failed open or query gives "unreadable",
// which matches none of the expected values, so a caller polling through within() simply tries
// again.
std::string query_text(const fs::path& database, const std::string& sql) {
    auto conn = ::tavo::db::Connection::open(database.string(), SQLITE_OPEN_READONLY);
    if (!conn.ok()) return "unreadable";
    auto text = conn->query_text(sql);
    return text.ok() ? *text : "unreadable";
}

// Gives each test its own folder: shoot holds two photos, data is handed to the engine, and tmp
// takes the engine's temporary folders in the test that redirects them.
class AiMetadataProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               fmt::format("tavo-ai-meta-{}-{}", info->name(), base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "shoot");
        // Written in reverse name order, so a document that followed creation order would not pass
        // for one sorted by path.
        for (const char* name : {"IMG_0002.JPG", "IMG_0001.JPG"}) {
            const auto jpeg =
                jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
            // The stream is a temporary, closed at the end of this statement, so the photo is
            // written out before an engine scans the folder.
            std::ofstream(dir_ / "shoot" / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg.data()),
                       static_cast<std::streamsize>(jpeg.size()));
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(AiMetadataProcessTest, ASignedInUsersRequestUploadsTheProjectsDocument) {
    cloud::testing::FakeCloud api;
    cloud::testing::FakeCloud store;
    store.act_as_object_store();

    // The engine's temporary folders go where the test can see them.
    const char* old_tmp = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer getenv gave; after this old_tmp serves only
    // to tell set from unset.
    const std::string saved = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    testing::EngineChild engine(dir_ / "data");
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY, {"--cloud-base-url", api.base_url()}));
    if (old_tmp) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();
    const std::vector<std::pair<std::string, std::string>> jsonapi{
        {"Content-Type", "application/vnd.api+json"}, {"User-Agent", "TavoRaw/1.0"}};

    const json project = {{"data",
                           {{"type", "project"},
                            {"id", base::Uuid::new_v4().to_simple()},
                            {"attributes",
                             {{"name", "Wedding"},
                              {"path", (dir_ / "shoot").string()},
                              {"generate_previews", false}}}}}};
    const auto created = Client(*port).request("POST", "/projects", jsonapi, project.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    // The id comes from the answer, not from the one sent above, and the routes below use its
    // hyphenated form.
    const auto id = base::Uuid::parse(json::parse(created.body)["data"].value("id", "")).value();
    const fs::path database = dir_ / "data" / "db" / "data.db";
    // The scan has completed once the library's backup holds the project.
    const fs::path backup = dir_ / "data" / "db" / "data.bakv2.db";
    // COALESCE turns the NULL that group_concat gives for an empty table into ''. Only a single
    // project named Wedding matches; two would read "Wedding,Wedding".
    ASSERT_TRUE(within(120s, [&] {
        return query_text(backup, "SELECT COALESCE(group_concat(name), '') FROM projects") ==
               "Wedding";
    })) << engine.log();
    ASSERT_EQ(query_text(database, "SELECT COUNT(*) FROM assets"), "2");

    const std::string document =
        R"({"data":{"type":"ai_metadata","id":"m","attributes":{"shoot":"wedding"}}})";
    const std::string target = "/projects/" + id.to_hyphenated() + "/ai_metadata";
    // Nobody signed in yet.
    const auto refused = Client(*port).request("POST", target, jsonapi, document);
    EXPECT_EQ(refused.status, 400u) << refused.body;

    // Each value here is looked for again later: tok in the authorization header, 2.4.1 as
    // select_version and u-7 as user_id.
    const json sign_in = {{"meta", {{"token", "tok"}, {"version", "2.4.1"}, {"userId", "u-7"}}}};
    ASSERT_EQ(Client(*port).request("POST", "/auth/meta", jsonapi, sign_in.dump()).status, 200u);
    // fmt needs doubled braces for literal ones; the single {} takes the store's address, which
    // sends the upload to the second fake. X-Sig marks the address so that the log can be searched
    // for it.
    api.on("GET", "/api/ml-meta-upload/" + id.to_hyphenated(),
           cloud::testing::FakeReply::json(
               200, fmt::format(R"({{"data":{{"type":"uploads","id":"u","attributes":)"
                                R"({{"upload-url":"{}/ml/metadata.gz?X-Sig=1"}}}}}})",
                                store.base_url())));
    const auto started = Client(*port).request("POST", target, jsonapi, document);
    ASSERT_EQ(started.status, 204u) << started.body;

    // The 204 comes back without waiting for the upload, so the stored object has to be polled
    // for.
    ASSERT_TRUE(within(60s, [&] { return store.object("/ml/metadata.gz").has_value(); }))
        << engine.log();
    // gunzip gives an empty string for anything that isn't gzip, and parse throws on that, which
    // fails the test.
    const auto doc = json::parse(gunzip(*store.object("/ml/metadata.gz")));
    EXPECT_EQ(doc["project_id"], id.to_hyphenated());
    EXPECT_EQ(doc["select_version"], "2.4.1");
    EXPECT_EQ(doc["user_id"], "u-7");
    EXPECT_EQ(doc["format_version"], "0.1.0");
    EXPECT_EQ(doc["shoot"], "wedding");
    ASSERT_EQ(doc["images"].size(), 2u);
    // By path, whatever order the scan stored them in.
    const std::string first =
        query_text(database, "SELECT lower(hex(id)) FROM assets ORDER BY path LIMIT 1");
    // hex() gives the stored id without hyphens, so the image's id is parsed and written in the
    // same form before comparing.
    EXPECT_EQ(base::Uuid::parse(doc["images"][0].value("id", "")).value().to_simple(), first);

    const auto requests = api.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/api/ml-meta-upload/" + id.to_hyphenated() + "?version=3");
    EXPECT_EQ(requests.back().header("authorization"), "Bearer tok");
    // The flag may be written after the store has the object, so it is polled. The tmp check below
    // relies on this wait: by the time submitted reads 1 the upload's folder must be gone.
    EXPECT_TRUE(within(30s, [&] {
        return query_text(database, "SELECT submitted FROM projects") == "1";
    })) << engine.log();
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_EQ(engine.log().find("X-Sig"), std::string::npos);
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// A photographer deletes the project while its AI metadata uploads: the upload is held
// while it asks for its address, the delete answers, and once the address is given after
// all not one more request of the project reaches the service or its store.
TEST_F(AiMetadataProcessTest, ADeletedProjectsUploadSendsNothingMoreOnceTheDeleteHasAnswered) {
    cloud::testing::FakeCloud api;
    cloud::testing::FakeCloud store;
    store.act_as_object_store();
    testing::EngineChild engine(dir_ / "data");
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY, {"--cloud-base-url", api.base_url()}));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();
    const std::vector<std::pair<std::string, std::string>> jsonapi{
        {"Content-Type", "application/vnd.api+json"}, {"User-Agent", "TavoRaw/1.0"}};
    const json project = {{"data",
                           {{"type", "project"},
                            {"id", base::Uuid::new_v4().to_simple()},
                            {"attributes",
                             {{"name", "Wedding"},
                              {"path", (dir_ / "shoot").string()},
                              {"generate_previews", false}}}}}};
    const auto created = Client(*port).request("POST", "/projects", jsonapi, project.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    const auto id = base::Uuid::parse(json::parse(created.body)["data"].value("id", "")).value();
    const fs::path backup = dir_ / "data" / "db" / "data.bakv2.db";
    ASSERT_TRUE(within(120s, [&] {
        return query_text(backup, "SELECT COALESCE(group_concat(name), '') FROM projects") ==
               "Wedding";
    })) << engine.log();

    const json sign_in = {{"meta", {{"token", "tok"}, {"version", "2.4.1"}, {"userId", "u-7"}}}};
    ASSERT_EQ(Client(*port).request("POST", "/auth/meta", jsonapi, sign_in.dump()).status, 200u);
    const std::string address = "/api/ml-meta-upload/" + id.to_hyphenated();
    api.on("GET", address,
           cloud::testing::FakeReply::json(
               200, fmt::format(R"({{"data":{{"type":"uploads","id":"u","attributes":)"
                                R"({{"upload-url":"{}/ml/metadata.gz?X-Sig=1"}}}}}})",
                                store.base_url())));
    // Has to be set before the upload is asked for; otherwise the engine could get its address
    // before the delete is sent.
    api.hold("GET", 0, address);
    const std::string document =
        R"({"data":{"type":"ai_metadata","id":"m","attributes":{"shoot":"wedding"}}})";
    const auto started = Client(*port).request(
        "POST", "/projects/" + id.to_hyphenated() + "/ai_metadata", jsonapi, document);
    ASSERT_EQ(started.status, 204u) << started.body;
    // Waits until the request is held at the fake, so the delete below meets an upload in
    // progress.
    ASSERT_TRUE(api.await_held()) << engine.log();

    const auto deleted = Client(*port).request("DELETE", "/projects/" + id.to_hyphenated());
    ASSERT_EQ(deleted.status, 204u) << deleted.body;
    // Taken after the delete has answered and before the address is released, so anything above
    // these counts was sent too late.
    const std::size_t api_seen = api.request_count();
    const std::size_t store_seen = store.request_count();
    // The address is given now: an upload still running would PUT the document there.
    api.release_held();
    // Gives a stray request 3 s to show itself and leaves early when one does. A passing run
    // therefore waits the full time.
    const auto settle = std::chrono::steady_clock::now() + 3s;
    while (api.request_count() == api_seen && store.request_count() == store_seen &&
           std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(50ms);
    // Stopped before the final counts, so that no later request can slip in after they are read.
    EXPECT_TRUE(engine.stop()) << engine.log();

    EXPECT_EQ(store.request_count(), store_seen) << engine.log();
    EXPECT_FALSE(store.object("/ml/metadata.gz").has_value());
    const auto after = api.requests();
    // Requests below index api_seen came before the release. With api_seen at 5 and 7 requests in
    // all, indexes 5 and 6 are each reported by method and target.
    for (std::size_t n = api_seen; n < after.size(); ++n)
        ADD_FAILURE() << "after the delete: " << after[n].method << " " << after[n].target;
    // Silence could also mean that the upload failed for another reason; this log line shows that
    // the delete stopped it.
    EXPECT_NE(engine.log().find("AI metadata upload of project " + id.to_hyphenated() +
                                " stopped: the project is deleted"),
              std::string::npos)
        << engine.log();
}

}  // namespace
}  // namespace tavo::engine::ai_metadata_process_test
