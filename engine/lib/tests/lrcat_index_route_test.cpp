// A catalog index build as the front-end starts it on the engine's route tree: the request is
// answered 202 at once, the event stream then carries the build's start and completion, and
// the index lies under the edit workspace's data folder; a catalog that is not there is
// reported on the stream, never in the answer.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/thread_pool.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/lib/app_state.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::engine::lib {
namespace {
namespace fs = std::filesystem;

class LrcatIndexRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-lrcat-index-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::unsetenv("TAVO_AI_AWS_ENVIRO");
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

    http::Reply post(AppState& state, const std::string& body) {
        http::Request request("POST", "/edit/lrcat/build_index",
                              {{"host", "127.0.0.1:33045"}, {"content-type", "application/json"}});
        request.set_body(body);
        return http::testing::final_reply(http::testing::run_filter(state.tree, request));
    }

    static std::string body(const fs::path& catalog, const std::string& index_id) {
        return R"({"lrcat_path":")" + catalog.string() +
               R"(","index_batch_id":"batch-1",)"
               R"("index_id":")" +
               index_id +
               R"(","requested_at":1700000000,)"
               R"("catalogs_image_count_filter_options":{},)"
               R"("catalogs_available_image_count_filter_options":{"file_or_smart_preview_exists":true},)"
               R"("catalogs_edited_image_count_filter_options":{"history_steps":"Edited"},)"
               R"("catalogs_exports_and_edited_image_count_filter_options":{"history_steps":"EditedAndExported"}})";
    }

    // The build's frames as the stream sends them, up to and with its completion.
    std::vector<std::string> frames_until_completed(
        base::broadcast::Receiver<sse::SseEvent>& events) {
        std::vector<std::string> frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = events.try_recv();
            if (!e.ok()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            frames.push_back(sse::event_frame(e.value()));
            if (e.value().name == "lrcat_index_completed") break;
        }
        return frames;
    }

    fs::path dir_;
    base::StopSource stop_;
    std::shared_ptr<capabilities::Capabilities> capabilities_ =
        std::make_shared<capabilities::Capabilities>(capabilities::PlatformInfo{});
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(stop_.token());
    base::ThreadPool request_{"test-request", 2};
    base::ThreadPool ml_{"test-ml", 1};
    base::ThreadPool lanes_{"test-lanes", 1};
};

TEST_F(LrcatIndexRoute, TheAnswerComesAtOnceAndTheBuildReportsOnTheStream) {
    const fs::path catalog = dir_ / "Lightroom Catalog.lrcat";
    rurerizivo::testing::load_small_catalog(catalog);
    rurerizivo::testing::run_sql(catalog, "UPDATE AgLibraryRootFolder SET absolutePath = '" +
                                              (dir_ / "photos").string() + "/';");
    fs::create_directories(dir_ / "photos/Ceremony");
    std::ofstream(dir_ / "photos/Ceremony/IMG_0001.CR3") << "raw";
    auto state = build();
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto events = notifier_->sender().subscribe();

    const auto accepted = post(*state, body(catalog, "first"));
    EXPECT_EQ(accepted.status, 202u) << accepted.body;
    EXPECT_TRUE(accepted.body.empty());
    const auto frames = frames_until_completed(events);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front().rfind("event:lrcat_index_start\n", 0), 0u) << frames.front();
    EXPECT_EQ(frames.back().rfind("event:lrcat_index_completed\n", 0), 0u) << frames.back();
    EXPECT_NE(frames.back().find(R"("type":"lrcat_index","id":"first")"), std::string::npos);
    EXPECT_NE(frames.back().find(R"("succeeded":true)"), std::string::npos) << frames.back();
    EXPECT_NE(frames.back().find(R"("requested_at":1700000000.0,)"), std::string::npos);
    EXPECT_NE(frames.back().find(R"("analytics_edited_images_count":1,)"), std::string::npos);
    EXPECT_NE(frames.back().find(R"("missing_images":[{"id":101,)"), std::string::npos);
    const fs::path folder = dir_ / "edit" / "derived-data" / "lrcat-index" /
                            std::to_string(rurerizivo::murmur3_32_hash_for_path(catalog.native()));
    EXPECT_TRUE(fs::exists(folder / "index.db"));

    // A catalog that is not there: still 202, the failure comes on the stream.
    const auto missing = post(*state, body(dir_ / "Gone.lrcat", "second"));
    EXPECT_EQ(missing.status, 202u) << missing.body;
    const auto failed = frames_until_completed(events);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(R"("id":"second")"), std::string::npos);
    EXPECT_NE(failed[0].find(R"("reason":"Failed to get file list for .lrcat indexing")"),
              std::string::npos)
        << failed[0];
    EXPECT_NE(failed[0].find(R"("succeeded":false)"), std::string::npos);

    // A refused body starts nothing. The stream also carries what the engine's other
    // services send (a volume another program mounts or unmounts on this machine, a model
    // whose start-up load ends late on a loaded one): only an index build's frame would be
    // this request's.
    const auto refused = post(*state, R"({"lrcat_path":"/a.lrcat"})");
    EXPECT_EQ(refused.status, 400u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto late = events.try_recv(); late.ok(); late = events.try_recv())
        EXPECT_FALSE(late.value().name.starts_with("lrcat_index"))
            << sse::event_frame(late.value());
}

}  // namespace
}  // namespace tavo::engine::lib
