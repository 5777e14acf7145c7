// A catalog's folders and collections as the front-end browses them on the engine's route
// tree: one catalog or several, counted on the index built under the edit workspace's data
// folder, merged with a style's manifest, and plain JSON with its keys in a fixed order.

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/thread_pool.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/lib/app_state.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::engine::lib {
namespace {
namespace fs = std::filesystem;

class LrcatBrowseRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-lrcat-browse-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::unsetenv("TAVO_AI_AWS_ENVIRO");
        catalog_ = rurerizivo::testing::write_wedding_catalog(dir_);
        root_ = (dir_ / "Wedding").string() + "/";
    }
    void TearDown() override {
        stop_.request_stop();
        for (auto* pool : {&lanes_, &ml_, &request_}) {
            pool->release();
            pool->join();
        }
        fs::remove_all(dir_);
    }

    base::Result<AppState> build() {
        StartupSettings s;
        s.database = dir_ / "db" / "data.db";
        s.cover_cache_path = dir_ / "covers";
        s.ai_thumbs_path = dir_ / "ai-upload";
        s.log_path = dir_ / "logs";
        auto env = std::make_shared<EditEnvironment>();
        env->edit_workspace_dir = dir_ / "edit";
        env->derived_data_dir = dir_ / "edit" / "derived-data";
        s.edit_environment = env;
        return build_routes(
            s, RouteBuildInputs{capabilities_, notifier_, request_.executor(), ml_.executor(),
                                lanes_.executor(), stop_.token(), std::nullopt});
    }

    http::Reply post(AppState& state, const std::string& path, const std::string& body,
                     const std::string& type = "application/json") {
        http::Request request("POST", path, {{"host", "127.0.0.1:33045"}, {"content-type", type}});
        request.set_body(body);
        return http::testing::final_reply(http::testing::run_filter(state.tree, request));
    }

    // Entries of a reply by id, as compact JSON each.
    static std::vector<std::string> by_id(const std::string& body) {
        auto array = nlohmann::ordered_json::parse(body);
        std::vector<nlohmann::ordered_json> entries(array.begin(), array.end());
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a["id"] < b["id"]; });
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.dump());
        return out;
    }

    fs::path dir_;
    fs::path catalog_;
    std::string root_;
    base::StopSource stop_;
    std::shared_ptr<capabilities::Capabilities> capabilities_ =
        std::make_shared<capabilities::Capabilities>(capabilities::PlatformInfo{});
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(stop_.token());
    base::ThreadPool request_{"test-request", 2};
    base::ThreadPool ml_{"test-ml", 1};
    base::ThreadPool lanes_{"test-lanes", 1};
};

TEST_F(LrcatBrowseRoute, ListsFoldersAndCollectionsOfOneCatalog) {
    rurerizivo::testing::build_catalog_index(catalog_, dir_ / "edit" / "derived-data");
    auto state = build();
    ASSERT_TRUE(state.ok()) << state.error().chain();
    const std::string body = R"({"lrcat_path":")" + catalog_.string() + R"("})";

    const auto folders = post(*state, "/edit/lrcat/folders", body);
    ASSERT_EQ(folders.status, 200u) << folders.body;
    EXPECT_NE(std::find(folders.headers.begin(), folders.headers.end(),
                        std::pair<std::string, std::string>("content-type", "application/json")),
              folders.headers.end());
    EXPECT_EQ(
        by_id(folders.body),
        (std::vector<std::string>{
            R"({"id":10,"absolute_path":")" + root_ +
                R"(Ceremony/","number_of_filtered_images":2,"last_edit_cf_absolute_time":600002000.0,"exists":true})",
            R"({"id":11,"absolute_path":")" + root_ +
                R"(Party/","number_of_filtered_images":1,"exists":true})"}));
    // The filter counts; a null style and an empty filter change nothing.
    const auto four_stars =
        post(*state, "/edit/lrcat/folders",
             R"({"lrcat_path":")" + catalog_.string() +
                 R"(","filters":{"star_ratings":["FourStars"]},"style_id":null})");
    ASSERT_EQ(four_stars.status, 200u) << four_stars.body;
    EXPECT_NE(four_stars.body.find(R"("id":10,)"), std::string::npos);
    EXPECT_NE(four_stars.body.find(R"(Ceremony/","number_of_filtered_images":0,)"),
              std::string::npos);

    const auto collections = post(*state, "/edit/lrcat/collections", body);
    ASSERT_EQ(collections.status, 200u) << collections.body;
    EXPECT_EQ(
        collections.body,
        R"([{"id":20,"name":"Favourites","number_of_filtered_images":1,"last_edit_cf_absolute_time":600002000.0,"exists":true}])");

    // A catalog that is not there, or not indexed, has nothing to list.
    const auto missing = post(*state, "/edit/lrcat/folders",
                              R"({"lrcat_path":")" + (dir_ / "no.lrcat").string() + R"("})");
    EXPECT_EQ(missing.status, 200u);
    EXPECT_EQ(missing.body, "[]");

    // Bodies the route refuses.
    EXPECT_EQ(post(*state, "/edit/lrcat/folders", R"({"filters":{}})").status, 400u);
    EXPECT_EQ(post(*state, "/edit/lrcat/folders", body, "text/plain").status, 415u);
    EXPECT_EQ(
        post(*state, "/edit/lrcat/folders", R"({"lrcat_path":"/a.lrcat","style_id":"not-a-uuid"})")
            .status,
        400u);
    EXPECT_EQ(post(*state, "/edit/lrcat/folders", body + " {}").status, 400u);
    EXPECT_EQ(
        post(*state, "/edit/lrcat/folders", R"({"lrcat_path":"/a","lrcat_path":"/b"})").status,
        400u);
}

TEST_F(LrcatBrowseRoute, BulkListsAnswerByCatalogPath) {
    rurerizivo::testing::build_catalog_index(catalog_, dir_ / "edit" / "derived-data");
    auto state = build();
    ASSERT_TRUE(state.ok()) << state.error().chain();
    const std::string missing = (dir_ / "no.lrcat").string();
    const auto bulk = post(*state, "/edit/lrcat/collections/bulk",
                           R"({"lrcat_paths":[")" + catalog_.string() + R"(",")" +
                               catalog_.string() + R"(",")" + missing + R"("],"filters":{}})");
    ASSERT_EQ(bulk.status, 200u) << bulk.body;
    const auto reply = nlohmann::json::parse(bulk.body);
    ASSERT_EQ(reply.size(), 2u) << bulk.body;
    EXPECT_EQ(reply[missing], nlohmann::json::array());
    EXPECT_EQ(reply[catalog_.string()].size(), 1u);
    EXPECT_EQ(reply[catalog_.string()][0]["name"], "Favourites");

    const auto folders = post(*state, "/edit/lrcat/folders/bulk",
                              R"({"lrcat_paths":[")" + catalog_.string() + R"("],"filters":{}})");
    ASSERT_EQ(folders.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(folders.body)[catalog_.string()].size(), 2u);

    const auto empty =
        post(*state, "/edit/lrcat/folders/bulk", R"({"lrcat_paths":[],"filters":{}})");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "{}");
    const auto no_filters =
        post(*state, "/edit/lrcat/folders/bulk", R"({"lrcat_paths":["/a.lrcat","/b.lrcat"]})");
    EXPECT_EQ(no_filters.status, 400u);
}

TEST_F(LrcatBrowseRoute, AStylesManifestAddsTheFoldersItRecords) {
    const fs::path index_root = dir_ / "edit" / "derived-data";
    const fs::path index = rurerizivo::testing::build_catalog_index(catalog_, index_root);
    const auto style = base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0").value();
    const fs::path manifest = rurerizivo::style_assets_manifest_path(dir_ / "edit", style);
    fs::create_directories(manifest.parent_path());
    {
        namespace q = rurerizivo::lrcat_query;
        auto db = q::LrcatConnection::open_read_write(manifest.native());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(q::create_manifest_schema(*db).ok());
        auto attached = q::attach_lrcat_index_database(*db, index);
        ASSERT_TRUE(attached.ok());
        ASSERT_TRUE(q::add_lrcat_to_manifest(*db, {catalog_, {10}, {}, {}}).ok());
    }
    // The index goes: only what the manifest knows is listed, as not in the catalog.
    fs::remove_all(index_root);
    auto state = build();
    ASSERT_TRUE(state.ok()) << state.error().chain();
    const auto folders = post(*state, "/edit/lrcat/folders",
                              R"({"lrcat_path":")" + catalog_.string() + R"(","style_id":")" +
                                  style.to_hyphenated() + R"("})");
    ASSERT_EQ(folders.status, 200u) << folders.body;
    EXPECT_EQ(
        folders.body,
        R"([{"id":10,"absolute_path":")" + root_ +
            R"(Ceremony/","number_of_filtered_images":2,"last_edit_cf_absolute_time":600002000.0,"exists":false}])");
}

}  // namespace
}  // namespace tavo::engine::lib
