#include "engine/lib/app_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "engine/cache/edit_settings.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/lib/tests/db_rows.hpp"
#include "engine/package/tests/fake_hdiutil.hpp"
#include "engine/upload/tests/gzip_file.hpp"
#include "ml/tests/artifact_server.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::lib {
namespace {
namespace fs = std::filesystem;

class AppStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tavo-appstate-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::unsetenv("TAVO_AI_AWS_ENVIRO");
        ::setenv("TAVO_AI_LOG", "info", 1);
    }
    void TearDown() override {
        // The background loops end with the shutdown signal, then the pools run dry.
        stop_.request_stop();
        for (auto* pool : {&lanes_, &ml_, &request_}) {
            pool->release();
            pool->join();
        }
        fs::remove_all(dir_);
    }

    StartupSettings settings(const std::string& name) const {
        StartupSettings s;
        s.database = dir_ / name / "db" / "data.db";
        s.cover_cache_path = dir_ / name / "covers";
        s.ai_thumbs_path = dir_ / name / "ai-upload";
        s.log_path = dir_ / name / "logs";
        auto env = std::make_shared<EditEnvironment>();
        env->edit_workspace_dir = dir_ / name / "edit";
        s.edit_environment = env;
        return s;
    }

    base::Result<AppState> build(const StartupSettings& s) {
        return build_routes(
            s, RouteBuildInputs{capabilities_, notifier_, request_.executor(), ml_.executor(),
                                lanes_.executor(), stop_.token(), std::nullopt});
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            ++n;
        return n;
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

TEST_F(AppStateTest, FirstStartResetsThePluginAndServesTheTree) {
    const auto s = settings("first");
    auto state = build(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    EXPECT_TRUE(fs::is_directory(s.database.parent_path()));
    EXPECT_TRUE(fs::is_directory(s.cover_cache_path));
    EXPECT_TRUE(fs::is_directory(s.ai_thumbs_path));
    EXPECT_TRUE(fs::exists(s.database));
    EXPECT_TRUE(state->fresh_database);
    EXPECT_TRUE(state->lightroom_plugin->force_snapshot_hint());
    // No disk-image tool is configured here: packages cannot be opened.
    EXPECT_EQ(state->packages, nullptr);
    EXPECT_EQ(state->bundle->project->create_from_package("/x.dmg").error().status(), 422);
    EXPECT_EQ(state->loader_slot->get(), state->edit);

    const std::string log = read(*s.log_path / "tavo-revera-engin.log");
    EXPECT_EQ(occurrences(log, "Tavo Revera Model starting with PID: "), 1u) << log;
    EXPECT_EQ(occurrences(log, "Resetting LightroomPlugin state"), 1u);

    // The tree answers through its outer layers, down to the ingest operator's store.
    http::Request request("GET", "/ingest/incomplete", {{"host", "127.0.0.1:33003"}});
    auto reply = http::testing::final_reply(http::testing::run_filter(state->tree, request));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, R"({"data":[]})");
    http::Request extensions("GET", "/supported-file-extensions", {{"host", "localhost"}});
    auto listed = http::testing::final_reply(http::testing::run_filter(state->tree, extensions));
    EXPECT_EQ(listed.status, 200u);
    EXPECT_EQ(listed.body.substr(0, 14), R"({"raw":["CR2",)");
    http::Request foreign("GET", "/ingest/incomplete", {{"host", "evil.example"}});
    EXPECT_EQ(http::testing::final_reply(http::testing::run_filter(state->tree, foreign)).status,
              403u);
}

TEST_F(AppStateTest, WithADiskImageToolPackagesOpenAsProjectsAndCloseOnDelete) {
    const auto s = settings("packages");
    package::testing::FakeHdiutil fake(dir_ / "tool");
    ::setenv("TAVO_AI_DISK_IMAGE_TOOL", fake.program().c_str(), 1);
    // A session folder an earlier run left behind goes at start-up.
    fs::create_directories(s.database.parent_path() / "packages" / "stale");

    auto state = build(s);
    ::unsetenv("TAVO_AI_DISK_IMAGE_TOOL");
    ASSERT_TRUE(state.ok()) << state.error().chain();
    ASSERT_NE(state->packages, nullptr);
    EXPECT_EQ(state->bundle->project->packages(), state->packages);
    EXPECT_FALSE(fs::exists(s.database.parent_path() / "packages" / "stale"));

    // A package whose upload document describes a project with one photo.
    const fs::path volume = package::testing::write_package(dir_ / "volume", R"({"id":"p"})");
    upload::testing::write_gzip(
        volume / "project.v3.gz",
        R"({"project_id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","tavo_ai_version":"7",)"
        R"("select_version":"3","format_version":"v3","user_id":"u","name":"Wedding",)"
        R"("images":[{"id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","meta":{},"faces":[]}]})");
    const fs::path image =
        package::testing::write_image(dir_ / "images" / "wedding.img", "dir:" + volume.string());

    auto opened = state->bundle->project->create_from_package(image.string());
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    const auto id = base::Uuid::parse("6f9619ff-8b86-d011-b42d-00cf4fc964ff").value();
    EXPECT_EQ(opened->project.id, id);
    EXPECT_EQ(opened->project.name, "Wedding");
    EXPECT_TRUE(state->packages->is_open(id));
    EXPECT_EQ(fake.attached(), 1u);

    ASSERT_TRUE(state->bundle->project->delete_project(id).ok());
    EXPECT_FALSE(state->packages->is_open(id));
    EXPECT_EQ(fake.attached(), 0u);
}

TEST_F(AppStateTest, LaterStartMarksInterruptedIngestionsAndKeepsThePlugin) {
    const auto s = settings("later");
    fs::create_directories(s.database.parent_path());
    {
        auto pool = ::tavo::db::build_db_pool(s.database.string());
        ASSERT_TRUE(pool.ok()) << pool.error().chain();
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok());
        const auto project = base::Uuid::new_v4();
        insert(**conn, "projects", {{"id", blob(project)}});
        for (std::int64_t status : {-1, 0, 1, 2, 3}) {
            insert(**conn, "ingestions",
                   {{"id", blob(base::Uuid::new_v4())},
                    {"status", status},
                    {"project_id", blob(project)}});
        }
    }
    auto state = build(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    EXPECT_FALSE(state->fresh_database);
    EXPECT_FALSE(state->lightroom_plugin->force_snapshot_hint());
    auto conn = state->db->get();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(count(**conn, "SELECT count(*) FROM ingestions WHERE status = -1"), 3);
    EXPECT_EQ(count(**conn, "SELECT count(*) FROM ingestions WHERE status = 2"), 1);
    EXPECT_EQ(count(**conn, "SELECT count(*) FROM ingestions WHERE status = 3"), 1);
    const std::string log = read(*s.log_path / "tavo-revera-engin.log");
    EXPECT_EQ(occurrences(log, "Resetting LightroomPlugin state"), 0u) << log;
}

TEST_F(AppStateTest, SecondBuildInOneProcessKeepsTheFirstSetUp) {
    const auto first = settings("one");
    const auto second = settings("two");
    auto a = build(first);
    ASSERT_TRUE(a.ok()) << a.error().chain();
    auto b = build(second);
    ASSERT_TRUE(b.ok()) << b.error().chain();
    EXPECT_EQ(cache::installed_edit_settings(),
              cache::EditSettings{first.edit_environment->edit_workspace_dir});
    // One logging set-up: the second build's log folder is never used.
    EXPECT_EQ(occurrences(read(*first.log_path / "tavo-revera-engin.log"),
                          "Tavo Revera Model starting with PID: "),
              1u);
    EXPECT_FALSE(fs::exists(*second.log_path / "tavo-revera-engin.log"));
    // Each build has its own loader slot, each filled once.
    EXPECT_EQ(b->loader_slot->get(), b->edit);
}

// The model folders are installed once per process, by its first build: each case below
// is meant to run in a process of its own (as ctest runs them).
StartupSettings with_models(StartupSettings s, const ml::testing::ModelRoots& roots) {
    s.model_delivery.roots.user_data_dir = roots.dirs().user_data_dir;
    s.model_delivery.roots.binary_dir = roots.dirs().binary_dir;
    return s;
}

TEST_F(AppStateTest, TheStartUpJobPublishesTheInferenceEngineAndShutdownDoesNotWaitForIt) {
    ml::testing::ModelRoots roots;
    roots.add_engine_models(/*face_embedding=*/false);
    auto state = build(with_models(settings("engine"), roots));
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto slot = *state->inference_engine;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!slot.borrow() && std::chrono::steady_clock::now() < deadline) {
        (void)slot.changed_for(std::chrono::milliseconds(100));
    }
    const auto engine = slot.borrow();
    ASSERT_NE(engine, nullptr);
    for (auto name : ml::kEagerModels) EXPECT_NE(engine->model(name), nullptr) << name;
    EXPECT_EQ(engine->background_task_count(), 1u);  // the capability listener

    http::Request request("GET", "/scan_models", {{"host", "localhost"}});
    auto reply = http::testing::final_reply(http::testing::run_filter(state->tree, request));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_NE(reply.body.find(R"("load_status":"not_loaded")"), std::string::npos) << reply.body;

    // As the engine's run ends: the shutdown signal and the API hit counter closed, then
    // the request pool runs dry while the state still holds the engine and its listener.
    stop_.request_stop();
    state->close_api_hits();
    request_.release();
    request_.join();
    EXPECT_EQ(slot.borrow(), engine);
}

TEST_F(AppStateTest, EndingTheStateWhileTheEngineIsBuiltWaitsForTheJob) {
    ml::testing::ModelRoots roots;
    roots.add_engine_models(/*face_embedding=*/false);
    std::optional<ml::InferenceEngineSlot> slot;
    {
        auto state = build(with_models(settings("ending"), roots));
        ASSERT_TRUE(state.ok()) << state.error().chain();
        slot = state->inference_engine;
    }
    stop_.request_stop();
    request_.release();
    request_.join();
    // The job ran to its end on the state's blocking pool before the pool went.
    const auto engine = slot->borrow();
    ASSERT_NE(engine, nullptr);
    EXPECT_NE(engine->model("head_direction"), nullptr);
}

TEST_F(AppStateTest, MissingModelFoldersLeaveTheModelsOutAndTheEngineServes) {
    auto s = settings("no-models");
    s.model_delivery.roots.user_data_dir = dir_ / "no-models" / "absent-user-data";
    s.model_delivery.roots.binary_dir = dir_ / "no-models" / "absent-binary";
    auto state = build(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto slot = *state->inference_engine;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!slot.borrow() && std::chrono::steady_clock::now() < deadline) {
        (void)slot.changed_for(std::chrono::milliseconds(100));
    }
    const auto engine = slot.borrow();
    ASSERT_NE(engine, nullptr);
    for (auto name : ml::kEagerModels) EXPECT_EQ(engine->model(name), nullptr) << name;
    const std::string log = read(*s.log_path / "tavo-revera-engin.log");
    EXPECT_EQ(occurrences(log, "; the features that need it stay unavailable"),
              ml::kEagerModels.size())
        << log;
    EXPECT_EQ(occurrences(log, "inference engine ready in "), 1u) << log;
}

TEST_F(AppStateTest, UnparsableCloudHostIsFatal) {
    ::setenv("TAVO_AI_AWS_ENVIRO", "", 1);
    auto state = build(settings("cloud"));
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().message(),
              "Could not parse cloud API base URL (bad TAVO_AI_AWS_ENVIRO?)");
}

TEST_F(AppStateTest, NonUtf8DatabasePathIsFatal) {
    auto s = settings("bad");
    s.database = dir_ / "bad" / std::string("d\xff.db");
    auto state = build(s);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().message(), "Database path wasn't a valid UTF-8 string");
}

// The engine as it starts with an edit-resources service: the style index is downloaded and
// saved, and the operator's cover requests (what the style cover route calls) share one
// download whose bytes are cached below the workspace.
TEST_F(AppStateTest, WithAnEditResourcesServiceStylesAreIndexedAndCoversCached) {
    ml::testing::ArtifactServer service;
    const std::string style = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const std::string version = "9f0c2f6e-4b3f-4c7e-8d3b-1f2a3b4c5d6e";
    service.serve(
        "/res/styles/index.json",
        {ml::testing::Reply::ok(
            R"({"version":"18","generated":"2024-05-01T12:00:00Z","styles":[{"id":")" + style +
            R"(","version_id":")" + version +
            R"(","created_at":"2024-01-02T03:04:05Z","name":"Warm","locked":false,"allow_corrections":true,"status":"Complete"}]})")});
    const auto cover_target = "/res/styles/" + style + "/" + version + "/covers.bin";
    service.serve(cover_target, {ml::testing::Reply::ok("COVER")});
    auto s = settings("styles");
    auto env = std::make_shared<EditEnvironment>(*s.edit_environment);
    env->edit_resources_base_url = service.base_url() + "/res/";
    s.edit_environment = env;
    auto state = build(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    const auto index = env->edit_workspace_dir / "models" / "index.json";
    for (int i = 0; i < 2000 && !(fs::exists(index) && state->edit->style_index().version == 18);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(index));
    const auto id = *base::Uuid::parse(style);
    for (int i = 0; i < 2; ++i) {
        auto cover = base::spawn_task(
            request_.executor(),
            state->edit->downloadable_style_resource(edit::style::StyleResourceKind::Cover, id),
            "cover");
        auto bytes = cover.wait();
        ASSERT_TRUE(bytes.ok()) << bytes.error().chain();
        EXPECT_EQ(*bytes, "COVER");
    }
    EXPECT_EQ(service.count(cover_target), 1u);
    EXPECT_EQ(read(env->edit_workspace_dir / "models" / style / version / "covers.bin"), "COVER");
    const std::string log = read(*s.log_path / "tavo-revera-engin.log");
    EXPECT_EQ(occurrences(log, "Replaced model index with latest from remote"), 1u) << log;
}

// The engine as a build without edit services starts it: the style calls (what the style
// list, deletion and model download routes call) answer 503 naming the setting, and nothing
// is downloaded or announced.
TEST_F(AppStateTest, WithoutEditServicesTheStyleCallsAnswerNotConfigured) {
    auto s = settings("no-edit-services");
    auto state = build(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto events = notifier_->sender().subscribe();
    const auto style = base::Uuid::new_v4();
    auto download =
        base::spawn_task(request_.executor(),
                         state->edit->download_style_model("Bearer tok", style, style), "download");
    auto r = download.wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status(), 503);
    EXPECT_EQ(r.error().message(),
              "No edit services are configured (set --edit-services-base-url)");
    auto listing = base::spawn_task(request_.executor(),
                                    state->edit->list_styles("Bearer tok", "acct"), "list");
    auto listed = listing.wait();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().status(), 503);
    EXPECT_FALSE(events.try_recv().ok());
    EXPECT_FALSE(
        fs::exists(s.edit_environment->edit_workspace_dir / "models" / style.to_hyphenated()));
}

// The engine as it starts with edit services: a style's trained model downloads from the
// cloud service with the caller's credential, announcing its progress and its end, and lands
// in the model cache; a body that is no packed model leaves the cached one in place.
TEST_F(AppStateTest, WithEditServicesAStyleModelDownloadsWithProgressEvents) {
    cloud::testing::FakeCloud service;
    const auto style = base::Uuid::new_v4();
    const auto sharelink = base::Uuid::new_v4();
    style_package::testing::PackageFields fields;
    fields.onnx_model = std::vector<std::uint8_t>(1'500'000, 7);
    fields.pre_applied_parameters = "<x/>";
    const auto packed =
        xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
    const auto path = "/api/select/projects/" + style.to_hyphenated() +
                      "/relationships/sharelinks/" + sharelink.to_hyphenated() + "/model";
    cloud::testing::FakeReply model;
    model.headers = {{"Content-Type", "application/octet-stream"}};
    model.body.assign(packed.begin(), packed.end());
    service.on("GET", path, {model, cloud::testing::FakeReply::text(200, "")});
    auto s = settings("edit-services");
    auto env = std::make_shared<EditEnvironment>(*s.edit_environment);
    env->edit_services_base_url = service.base_url() + "/";
    s.edit_environment = env;
    auto state = build(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto events = notifier_->sender().subscribe();
    auto download = base::spawn_task(
        request_.executor(), state->edit->download_style_model("Bearer tok", style, sharelink),
        "download");
    auto done = download.wait();
    ASSERT_TRUE(done.ok()) << done.error().chain();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
    const auto file = env->edit_workspace_dir / "models" / style.to_hyphenated() /
                      (sharelink.to_hyphenated() + ".nml");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), packed.size());
    std::vector<std::string> names;
    for (auto e = events.try_recv(); e.ok(); e = events.try_recv()) names.push_back(e.value().name);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "edit_model_download_completed"), 1);
    EXPECT_EQ(names.back(), "edit_model_download_completed");
    EXPECT_EQ(names.front(), "edit_model_download_progress");

    // The second reply is empty: the download fails and the model stays as it was.
    auto again = base::spawn_task(request_.executor(),
                                  state->edit->download_style_model("Bearer tok", style, sharelink),
                                  "download");
    auto failed = again.wait();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(fs::file_size(file), packed.size());
}

}  // namespace
}  // namespace tavo::engine::lib
