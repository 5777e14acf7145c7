#include "engine/lib/app_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "data/asset.hpp"
#include "engine/cache/edit_settings.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/lib/tests/db_rows.hpp"
#include "engine/package/tests/fake_hdiutil.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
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
        // As the engine's run ends: the shutdown signal, the API hit counter closed and the
        // routes dropped; the background loops end and the pools run dry; then every state
        // ends, waiting for the blocking jobs it left, before its folders go.
        stop_.request_stop();
        for (auto& state : built_) {
            if (!state.ok()) continue;
            if (state->close_api_hits) state->close_api_hits();
            state->tree = {};
        }
        // A loop the state's own objects keep waiting (a timer, a download) is dropped with
        // its pool once the others have run dry, as the engine's run drops it.
        for (auto* pool : {&lanes_, &ml_, &request_}) pool->release();
        const auto dry_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!(lanes_.context().stopped() && ml_.context().stopped() &&
                 request_.context().stopped()) &&
               std::chrono::steady_clock::now() < dry_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (auto* pool : {&lanes_, &ml_, &request_}) {
            pool->stop();
            pool->join();
        }
        for (auto& state : built_)
            if (state.ok()) EXPECT_TRUE(shut_down(std::move(*state), std::chrono::seconds(60)));
        built_.clear();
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

    // A state the test ends itself.
    base::Result<AppState> build_unowned(const StartupSettings& s) {
        return build_routes(
            s, RouteBuildInputs{capabilities_, notifier_, request_.executor(), ml_.executor(),
                                lanes_.executor(), stop_.token(), std::nullopt});
    }
    // A state that ends with the test, after the pools.
    base::Result<AppState>& build(const StartupSettings& s) {
        return built_.emplace_back(build_unowned(s));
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
    std::list<base::Result<AppState>> built_;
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
    auto& state = build(s);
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

    auto& state = build(s);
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
    auto& state = build(s);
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
    auto& a = build(first);
    ASSERT_TRUE(a.ok()) << a.error().chain();
    auto& b = build(second);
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
    auto& state = build(with_models(settings("engine"), roots));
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
        auto state = build_unowned(with_models(settings("ending"), roots));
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

// A blocking job of the styled renders still running when the engine stops, holding the
// last reference to their service, which it drops before it writes beside the database:
// the state's shut-down returns only once the service, with its database handles, is gone
// and the job has written, so the folders can go at once.
TEST_F(AppStateTest, ShuttingTheStateDownWaitsForTheBlockingJobsItLeft) {
    const auto s = settings("jobs");
    auto state = build_unowned(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    // Fires as the rest of the state goes, with the function that holds it.
    struct Fires {
        std::promise<void> fired;
        ~Fires() { fired.set_value(); }
    };
    auto fires = std::make_shared<Fires>();
    auto rest_gone = fires->fired.get_future().share();
    state->close_api_hits = [close = state->close_api_hits, fires = std::move(fires)] {
        if (close) close();
    };
    const fs::path written = s.database.parent_path() / "written-by-the-job";
    std::weak_ptr<scan::project::pre_edit::StyledRenderService> service = state->pre_edit_renders;
    state->blocking->post([service = state->pre_edit_renders, rest_gone, written]() mutable {
        rest_gone.wait();
        service.reset();
        std::ofstream(written) << "written";
    });

    stop_.request_stop();
    state->close_api_hits();
    state->tree = {};
    for (auto* pool : {&lanes_, &ml_, &request_}) {
        pool->release();
        pool->join();
    }
    EXPECT_TRUE(shut_down(std::move(*state), std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(written));
    EXPECT_TRUE(service.expired());
    std::error_code ec;
    fs::remove_all(dir_ / "jobs", ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(AppStateTest, MissingModelFoldersLeaveTheModelsOutAndTheEngineServes) {
    auto s = settings("no-models");
    s.model_delivery.roots.user_data_dir = dir_ / "no-models" / "absent-user-data";
    s.model_delivery.roots.binary_dir = dir_ / "no-models" / "absent-binary";
    auto& state = build(s);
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
    // An empty setting is no setting; a host that no URL can carry is fatal.
    ::setenv("TAVO_AI_AWS_ENVIRO", "not a host", 1);
    auto& state = build(settings("cloud"));
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().message(),
              "Could not parse cloud API base URL (bad TAVO_AI_AWS_ENVIRO?)");
}

TEST_F(AppStateTest, NonUtf8DatabasePathIsFatal) {
    auto s = settings("bad");
    s.database = dir_ / "bad" / std::string("d\xff.db");
    auto& state = build(s);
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
    auto& state = build(s);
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

// The style routes of the engine, as the front-end calls them.
http::Reply style_request(const AppState& state, std::string method, const std::string& target,
                          bool authorized = true) {
    std::vector<std::pair<std::string, std::string>> headers{{"host", "localhost"}};
    if (authorized) headers.emplace_back("authorization", "Bearer tok");
    http::Request request(std::move(method), target, headers);
    return http::testing::final_reply(http::testing::run_filter(state.tree, request));
}

// The events sent until a model download's completion.
std::vector<sse::SseEvent> until_completed(base::broadcast::Receiver<sse::SseEvent>& events) {
    std::vector<sse::SseEvent> out;
    for (auto e = events.recv_for(std::chrono::seconds(10)); e.ok();
         e = events.recv_for(std::chrono::seconds(10))) {
        out.push_back(e.value());
        if (out.back().name == "edit_model_download_completed") break;
    }
    return out;
}

// A catalogue style's pictures over their routes, from the edit-resources service the
// engine was started with: the bytes as the service sent them, opaque data for the cover
// and previews and a JPEG for the author, each downloaded once.
TEST_F(AppStateTest, TheStylePictureRoutesServeTheCatalogueStylesBytes) {
    ml::testing::ArtifactServer service;
    const std::string style = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const std::string version = "9f0c2f6e-4b3f-4c7e-8d3b-1f2a3b4c5d6e";
    service.serve(
        "/res/styles/index.json",
        {ml::testing::Reply::ok(
            R"({"version":"18","generated":"2024-05-01T12:00:00Z","styles":[{"id":")" + style +
            R"(","version_id":")" + version +
            R"(","created_at":"2024-01-02T03:04:05Z","name":"Warm","locked":false,"allow_corrections":true,"status":"Complete"}]})")});
    const auto base = "/res/styles/" + style + "/" + version + "/";
    service.serve(base + "covers.bin", {ml::testing::Reply::ok(std::string("COV\0ER", 6))});
    service.serve(base + "previews.bin", {ml::testing::Reply::ok("")});
    service.serve(base + "author.jpg", {ml::testing::Reply::ok("\xff\xd8"
                                                               "AUTHOR")});
    auto s = settings("style-pictures");
    auto env = std::make_shared<EditEnvironment>(*s.edit_environment);
    env->edit_resources_base_url = service.base_url() + "/res/";
    s.edit_environment = env;
    auto& state = build(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    for (int i = 0; i < 2000 && state->edit->style_index().version != 18; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(state->edit->style_index().version, 18u);
    struct Case {
        std::string route;
        std::string content_type;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {"get_style_cover", "application/octet-stream", std::string("COV\0ER", 6)},
             {"style_preview", "application/octet-stream", ""},
             {"style_author_image", "image/jpeg",
              "\xff\xd8"
              "AUTHOR"}}) {
        for (int i = 0; i < 2; ++i) {
            const auto reply =
                style_request(*state, "GET", "/edit/" + c.route + "?style_id=" + style, false);
            EXPECT_EQ(reply.status, 200u) << c.route << ": " << reply.body;
            EXPECT_EQ(reply.header("content-type"), c.content_type) << c.route;
            EXPECT_EQ(reply.body, c.body) << c.route;
        }
    }
    EXPECT_EQ(service.count(base + "covers.bin"), 1u);
    EXPECT_EQ(service.count(base + "author.jpg"), 1u);
}

// The engine as a build without edit services starts it: the style routes (and the style
// list behind its route) answer 503 naming the setting, and nothing is downloaded or
// announced.
TEST_F(AppStateTest, WithoutEditServicesTheStyleCallsAnswerNotConfigured) {
    auto s = settings("no-edit-services");
    auto& state = build(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto events = notifier_->sender().subscribe();
    const auto style = base::Uuid::new_v4().to_hyphenated();
    const std::string setting = "No edit services are configured (set --edit-services-base-url)";
    auto download = style_request(*state, "POST", "/edit/style/download_model?style_id=" + style);
    EXPECT_EQ(download.status, 503u);
    EXPECT_NE(download.body.find("Failed to download model for a style"), std::string::npos)
        << download.body;
    EXPECT_NE(download.body.find(setting), std::string::npos) << download.body;
    auto deleted = style_request(*state, "DELETE", "/edit/style?style_id=" + style);
    EXPECT_EQ(deleted.status, 503u);
    EXPECT_NE(deleted.body.find("Failed to delete style"), std::string::npos) << deleted.body;
    auto listing = base::spawn_task(
        request_.executor(), state->edit->list_styles("Bearer tok", base::Uuid::new_v4(), true),
        "list");
    auto listed = listing.wait();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().status(), 503);
    EXPECT_FALSE(events.try_recv().ok());
    EXPECT_FALSE(fs::exists(s.edit_environment->edit_workspace_dir / "models" / style));
}

// The engine as it starts with edit services: POST /edit/style/download_model answers 202 at
// once, the style's newest trained model downloads from the cloud service with the caller's
// credential, announcing its progress and its end, and lands in the model cache; a forced
// download whose body is no packed model leaves the cached one in place.
TEST_F(AppStateTest, WithEditServicesAStyleModelDownloadsWithProgressEvents) {
    cloud::testing::FakeCloud service;
    const auto style = base::Uuid::new_v4();
    const auto sharelink = base::Uuid::new_v4();
    style_package::testing::PackageFields fields;
    fields.onnx_model = std::vector<std::uint8_t>(1'500'000, 7);
    fields.pre_applied_parameters = "<x/>";
    const auto packed =
        xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
    const auto links =
        "/api/select/projects/" + style.to_hyphenated() + "/relationships/sharelinks";
    service.on(
        "GET", links,
        cloud::testing::FakeReply::json(
            200, fmt::format(R"({{"data":[{{"type":"share_links","id":"{}","attributes":)"
                             R"({{"status":"active","updated-at":"2025-03-01T10:00:00Z",)"
                             R"("inserted-at":"2025-03-01T09:00:00Z",)"
                             R"("project-version-id":"{}"}}}}]}})",
                             sharelink.to_hyphenated(), base::Uuid::new_v4().to_hyphenated())));
    cloud::testing::FakeReply model;
    model.headers = {{"Content-Type", "application/octet-stream"}};
    model.body.assign(packed.begin(), packed.end());
    service.on("GET", links + "/" + sharelink.to_hyphenated() + "/model",
               {model, cloud::testing::FakeReply::text(200, "")});
    auto s = settings("edit-services");
    auto env = std::make_shared<EditEnvironment>(*s.edit_environment);
    env->edit_services_base_url = service.base_url() + "/";
    s.edit_environment = env;
    auto& state = build(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    auto events = notifier_->sender().subscribe();
    const std::string route = "/edit/style/download_model?style_id=" + style.to_hyphenated();

    // Requests the route refuses before anything is asked of the service.
    EXPECT_EQ(style_request(*state, "POST", route, /*authorized=*/false).status, 400u);
    EXPECT_EQ(style_request(*state, "POST", route + "&force=1").status, 400u);
    EXPECT_EQ(style_request(*state, "POST", route + "&force=true&force=false").status, 400u);
    EXPECT_EQ(style_request(*state, "POST", "/edit/style/download_model?force=true").status, 400u);
    EXPECT_EQ(style_request(*state, "POST", "/edit/style/download_model?style_id=x").status, 400u);
    EXPECT_EQ(service.request_count(), 0u);

    auto accepted = style_request(*state, "POST", route);
    EXPECT_EQ(accepted.status, 202u) << accepted.body;
    EXPECT_TRUE(accepted.body.empty());
    EXPECT_FALSE(accepted.header("content-type").has_value());
    auto sent = until_completed(events);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "Bearer tok");
    const auto file = env->edit_workspace_dir / "models" / style.to_hyphenated() /
                      (sharelink.to_hyphenated() + ".nml");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), packed.size());
    std::vector<std::string> names;
    for (const auto& e : sent) names.push_back(e.name);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "edit_model_download_completed"), 1);
    EXPECT_EQ(names.back(), "edit_model_download_completed");
    EXPECT_EQ(names.front(), "edit_model_download_progress");
    EXPECT_NE(
        http::serialize_jsonapi_document(sent.back().document).find(R"("download_succeeded":true)"),
        std::string::npos);

    // Asked again, the model is there: 202 and nothing more. The stream also carries what
    // the engine's other services send (a volume another program mounts or unmounts on this
    // machine): only a download's frame would be this request's.
    EXPECT_EQ(style_request(*state, "POST", route + "&force=false").status, 202u);
    for (auto late = events.recv_for(std::chrono::milliseconds(200)); late.ok();
         late = events.recv_for(std::chrono::milliseconds(200)))
        EXPECT_FALSE(late.value().name.starts_with("edit_model_download")) << late.value().name;

    // Forced, the second reply is empty: the download fails and the model stays as it was.
    EXPECT_EQ(style_request(*state, "POST", route + "&force=true").status, 202u);
    sent = until_completed(events);
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(http::serialize_jsonapi_document(sent.back().document)
                  .find(R"("download_succeeded":false)"),
              std::string::npos);
    EXPECT_EQ(fs::file_size(file), packed.size());
}

// The styled previews of a project with a primary style, as the front-end meets them on
// the running engine: a photo with a RAW file answers 202 while its render is queued, a
// photo with no source file 422; the styled-render loop takes up what is queued (no model
// resolves for the style here, so nothing is rendered and nothing stays queued); the
// report of the photo on screen and the preset pre-render queue speculative renders, the
// latter answering how many.
TEST_F(AppStateTest, StyledPreviewsAreQueuedAndPreRendersCounted) {
    auto s = settings("styled");
    auto& state = build(s);
    ASSERT_TRUE(state.ok()) << state.error().chain();
    base::log::ScopedCapture capture(base::log::Level::Debug);
    const auto eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    const auto drained = [&] { return state->pre_edit_renders->queue().entries().empty(); };
    const auto project = base::Uuid::new_v4();
    const auto with_raw = base::Uuid::new_v4();
    const auto beside = base::Uuid::new_v4();
    const auto no_source = base::Uuid::new_v4();
    const auto primary = base::Uuid::new_v4();
    const auto other = base::Uuid::new_v4();
    fs::create_directories(dir_ / "shoot");
    for (const char* name : {"IMG_1.CR3", "IMG_2.CR3"})
        std::ofstream(dir_ / "shoot" / name) << "raw";
    {
        auto conn = state->db->get();
        ASSERT_TRUE(conn.ok());
        // A project whose scan has ended: the start-up's resumption of unfinished scans,
        // which may look at the library only after these rows are in, leaves it alone. A scan
        // of it would find no file of the photo without a source and remove that photo
        // before its preview is asked for.
        insert(**conn, "projects",
               {{"id", blob(project)},
                {"path", (dir_ / "shoot").string()},
                {"status", std::int64_t{data::ProjectStatus::COMPLETE.to_i32()}},
                {"primary_style", data::PreEditStyle{primary, std::nullopt}.to_stored_text()},
                {"warm_styles", std::string("[]")}});
        int n = 0;
        for (const auto& asset : {with_raw, beside, no_source}) {
            insert(**conn, "assets",
                   {{"id", blob(asset)},
                    {"project_id", blob(project)},
                    {"path", (dir_ / "shoot" / ("IMG_" + std::to_string(++n))).string()}});
        }
        n = 0;
        for (const auto& asset : {with_raw, beside}) {
            insert(**conn, "files",
                   {{"id", blob(base::Uuid::new_v4())},
                    {"asset_id", blob(asset)},
                    {"path", (dir_ / "shoot" / ("IMG_" + std::to_string(++n) + ".CR3")).string()},
                    {"type", std::int64_t{1}}});
        }
    }
    const auto send = [&](std::string method, const std::string& target, std::string body = {},
                          std::string type = "application/json") {
        http::Request request(std::move(method), target,
                              {{"host", "127.0.0.1:33045"},
                               {"content-type", std::move(type)},
                               {"content-length", std::to_string(body.size())}});
        if (!body.empty()) request.set_body(std::move(body));
        return http::testing::final_reply(http::testing::run_filter(state->tree, request));
    };
    const auto preview = [&](const base::Uuid& asset) {
        return send("GET", "/projects/" + project.to_hyphenated() + "/assets/" +
                               asset.to_hyphenated() +
                               "/preview?style_id=" + primary.to_hyphenated());
    };

    auto queued = preview(with_raw);
    EXPECT_EQ(queued.status, 202u) << queued.body;
    EXPECT_NE(queued.body.find("styled render for asset " + with_raw.to_hyphenated() +
                               " is still being generated"),
              std::string::npos)
        << queued.body;
    auto refused = preview(no_source);
    EXPECT_EQ(refused.status, 422u) << refused.body;
    EXPECT_NE(refused.body.find("style " + primary.to_hyphenated() +
                                " cannot be produced for asset " + no_source.to_hyphenated()),
              std::string::npos)
        << refused.body;
    // The loop serves the queued request.
    EXPECT_TRUE(eventually([&] {
        return capture->contains(
                   base::log::Level::Warn,
                   "Style " + primary.to_hyphenated() + " has no resolvable model, skipping") &&
               drained();
    }));

    // The client reports the photo on screen and the one beside it: the neighbour is
    // queued ahead of need in the project's primary style.
    const std::string report = fmt::format(
        R"({{"data":{{"type":"project","id":"{}","attributes":{{"asset_id":"{}","window":["{}","{}"],"seq":1}}}}}})",
        project.to_hyphenated(), with_raw.to_hyphenated(), with_raw.to_hyphenated(),
        beside.to_hyphenated());
    auto reported = send("PUT", "/projects/" + project.to_hyphenated() + "/active-asset", report,
                         "application/vnd.api+json");
    EXPECT_EQ(reported.status, 204u) << reported.body;
    EXPECT_TRUE(eventually([&] {
        return capture->contains(base::log::Level::Debug,
                                 "Queueing speculative styled render: asset=" +
                                     beside.to_hyphenated() + " style=" + primary.to_hyphenated());
    }));
    EXPECT_EQ(state->pre_edit_renders->current_project(), project);
    EXPECT_TRUE(eventually(drained));

    // The preset pre-render: neither style is queued or rendered, so both are queued.
    const std::string styles =
        fmt::format(R"({{"asset_id":"{}","styles":[{{"style_id":"{}"}},{{"style_id":"{}"}}]}})",
                    beside.to_hyphenated(), primary.to_hyphenated(), other.to_hyphenated());
    auto prerendered = send("POST", "/pre_edit/prerender", styles);
    EXPECT_EQ(prerendered.status, 200u) << prerendered.body;
    EXPECT_EQ(prerendered.body, R"({"queued":2})");
    auto none = send("POST", "/pre_edit/prerender",
                     fmt::format(R"({{"asset_id":"{}","styles":[{{"style_id":"{}"}}]}})",
                                 no_source.to_hyphenated(), other.to_hyphenated()));
    EXPECT_EQ(none.body, R"({"queued":0})");
}

}  // namespace
}  // namespace tavo::engine::lib
