// Building the edit operator: what it starts, what it refuses, and its style resources end
// to end against a loopback fake of the edit-resources service.

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/operators/edit_operator.hpp"
#include "ml/tests/artifact_server.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;

using edit::style::StyleResourceKind;
using ml::testing::ArtifactServer;
using ml::testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kStyle = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kVersion = "9f0c2f6e-4b3f-4c7e-8d3b-1f2a3b4c5d6e";

std::string index_doc() {
    return fmt::format(
        R"({{"version":"18","generated":"2024-05-01T12:00:00Z","styles":[{{"id":"{}","version_id":"{}","created_at":"2024-01-02T03:04:05Z","name":"Warm","locked":false,"allow_corrections":true,"status":"Complete"}}]}})",
        kStyle, kVersion);
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::shared_ptr<scan::Scanner> test_scanner() {
    return std::make_shared<scan::Scanner>(
        scan::ScannerChannels{{},
                              base::mpsc::unbounded<scan::ProjectScanRequest>().first,
                              base::mpsc::bounded<scan::WatchCmd>(1).first,
                              base::watch::channel(scan::ScanOrder{}).first,
                              base::mpsc::unbounded<std::shared_ptr<scan::PauseBarrier>>().first,
                              std::make_shared<scan::MountedDrives>(),
                              base::broadcast::channel<scan::DriveEvent>(8).first});
}

class EditOperatorBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    void TearDown() override {
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    EditOperatorInputs inputs(const std::string& resources_base_url) {
        auto env = std::make_shared<scan::EditEnvironment>();
        env->edit_workspace_dir = dir_.path();
        env->edit_resources_base_url = resources_base_url;
        EditOperatorInputs in;
        in.notifier = sse::SseNotifier::create(base::StopToken{});
        in.scanner = test_scanner();
        in.settings = env;
        in.ml_pool = ioc_.get_executor();
        in.lightroom_plugin = LightroomPlugin::create();
        in.runtime = ioc_.get_executor();
        in.blocking = blocking_;
        in.analytics = std::make_shared<analytics::AnalyticsSender>();
        in.post_processor_factory = [] {
            return base::Result<std::shared_ptr<EditInferencePostProcessor>>(
                EditInferencePostProcessor::without_model());
        };
        return in;
    }
    std::shared_ptr<scan::EditEnvironment> env_of(EditOperatorInputs& in) {
        return std::const_pointer_cast<scan::EditEnvironment>(in.settings);
    }
    base::Result<edit::style::ResourceBytes> cover(EditOperator& op) {
        auto task = base::spawn_task(
            ioc_.get_executor(),
            op.downloadable_style_resource(StyleResourceKind::Cover, *base::Uuid::parse(kStyle)),
            "cover");
        auto r = task.wait_for(std::chrono::seconds(10));
        if (!r) return base::Error("timed out");
        return std::move(*r);
    }
    std::filesystem::path cover_path() const {
        return dir_.path() / "models" / kStyle / kVersion / "covers.bin";
    }

    base::log::ScopedCapture capture_;
    test_support::TempDir dir_{"edit-operator"};
    ArtifactServer server_;
    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("edit-operator-test", 4);
};

TEST_F(EditOperatorBuild, StylesEndToEndThroughTheOperator) {
    const std::string cover_target = fmt::format("/res/styles/{}/{}/covers.bin", kStyle, kVersion);
    server_.serve("/res/styles/index.json", {Reply::ok(index_doc())});
    server_.serve(cover_target, {Reply::ok("COVER BYTES")});
    auto op = EditOperator::create(inputs(server_.base_url() + "/res/"));
    ASSERT_TRUE(op.ok()) << op.error().chain();
    EXPECT_TRUE((*op)->style_index_guard().holds_manager());
    EXPECT_FALSE((*op)->has_style_downloader());

    ASSERT_TRUE(eventually([&] { return (*op)->style_index().version == 18; }));
    EXPECT_TRUE(
        capture_->contains(base::log::Level::Info, "Replaced model index with latest from remote"));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "models/index.json"); }));

    auto first = cover(**op);
    auto second = cover(**op);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_EQ(*first, "COVER BYTES");
    EXPECT_EQ(*second, "COVER BYTES");
    EXPECT_EQ(server_.count(cover_target), 1u);
    std::ifstream cached(cover_path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cached), {}), "COVER BYTES");

    // A style the index does not list.
    auto unknown = base::spawn_task(
        ioc_.get_executor(),
        (*op)->downloadable_style_resource(StyleResourceKind::Cover, base::Uuid::new_v4()),
        "unknown");
    auto missing = unknown.wait();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().status(), 404);

    // A resource the service does not have reaches the caller with every message.
    auto previews = base::spawn_task(
        ioc_.get_executor(),
        (*op)->downloadable_style_resource(StyleResourceKind::Previews, *base::Uuid::parse(kStyle)),
        "previews");
    auto absent = previews.wait();
    ASSERT_FALSE(absent.ok());
    EXPECT_THAT(absent.error().chain(),
                StartsWith(fmt::format("Failed to fetch downloadable style previews for style {} "
                                       "version {}: Failed to retrieve resource for style",
                                       kStyle, kVersion)));
    EXPECT_THAT(absent.error().chain(),
                HasSubstr("Failed to retrieve downloadable style previews: 404 Not Found"));

    // Dropping the operator ends the four fetching tasks.
    op = base::Error("dropped");
    EXPECT_TRUE(eventually([&] {
        std::size_t closed = 0;
        for (const auto& r : capture_->records()) {
            if (r.message == "Resource request channel closed, resource prefetching shutting down")
                ++closed;
        }
        return closed == 4;
    }));
}

TEST_F(EditOperatorBuild, RefusalsNameWhatIsMissing) {
    {
        auto in = inputs(server_.base_url() + "/res/");
        in.settings = nullptr;
        auto op = EditOperator::create(std::move(in));
        ASSERT_FALSE(op.ok());
        EXPECT_EQ(op.error().chain(), "edit_environment is not set");
    }
    {
        auto in = inputs(server_.base_url() + "/res/");
        in.post_processor_factory = [] {
            return base::Result<std::shared_ptr<EditInferencePostProcessor>>(
                base::Error("model file is corrupt"));
        };
        auto op = EditOperator::create(std::move(in));
        ASSERT_FALSE(op.ok());
        EXPECT_EQ(op.error().chain(),
                  "Could not create edit inference post processor: model file is corrupt");
    }
    {
        auto in = inputs(server_.base_url() + "/res/");
        in.notifier = nullptr;
        EXPECT_EQ(EditOperator::create(std::move(in)).error().chain(), "notifier is not set");
    }
    {
        auto in = inputs(server_.base_url() + "/res/");
        in.scanner = nullptr;
        EXPECT_EQ(EditOperator::create(std::move(in)).error().chain(),
                  "Field not initialized: scanner");
    }
    {
        auto in = inputs(server_.base_url() + "/res/");
        env_of(in)->http_proxy = "ftp://nowhere";
        auto op = EditOperator::create(std::move(in));
        ASSERT_FALSE(op.ok());
        EXPECT_THAT(op.error().chain(),
                    StartsWith("Failed to initialize edit CDN session: Failed to set up cdn "
                               "proxy: "));
    }
    {
        auto op = EditOperator::create(inputs("http://cdn.example/res/"));
        ASSERT_FALSE(op.ok());
        EXPECT_THAT(op.error().chain(), StartsWith("The edit resources base URL cannot be used: "));
    }
}

TEST_F(EditOperatorBuild, AMissingPluginStopsWhatWasStarted) {
    server_.serve("/res/styles/index.json", {Reply::ok(index_doc())});
    auto in = inputs(server_.base_url() + "/res/");
    in.lightroom_plugin.reset();
    auto op = EditOperator::create(std::move(in));
    ASSERT_FALSE(op.ok());
    EXPECT_EQ(op.error().chain(), "lightroom_plugin is not set");
    EXPECT_TRUE(eventually([&] {
        return capture_->count(base::log::Level::Warn) >= 4 &&
               capture_->contains(
                   "Resource request channel closed, resource prefetching shutting down");
    }));
}

TEST_F(EditOperatorBuild, AGivenReceiverAndSourceStartNoIndexTaskAndNoClient) {
    auto [tx, rx] = base::watch::channel(edit::style::DownloadableStyleIndex{});
    EditOperatorBuilder b;
    auto in = inputs(server_.base_url() + "/res/");
    env_of(in)->http_proxy = "ftp://unusable";  // never looked at: no client is built
    b.notifier = in.notifier;
    b.scanner = in.scanner;
    b.edit_environment = in.settings;
    b.inference_runtime = in.ml_pool;
    b.analytics = in.analytics;
    b.lightroom_plugin = in.lightroom_plugin;
    b.runtime = in.runtime;
    b.blocking = in.blocking;
    b.post_processor_factory = in.post_processor_factory;
    b.artist_style_index_receiver = rx;
    class FixedSource final : public edit::style::StyleResourceSource {
      public:
        boost::asio::awaitable<base::Result<edit::style::HttpGetResponse>> request(
            StyleResourceKind, base::Uuid, base::Uuid, edit::style::AbortFlag) override {
            edit::style::HttpGetResponse r;
            r.status = 200;
            r.body = std::string("from the given source");
            co_return r;
        }
    };
    b.style_downloader = std::make_shared<FixedSource>();
    auto op = init_edit_environment(std::move(b));
    ASSERT_TRUE(op.ok()) << op.error().chain();
    EXPECT_FALSE((*op)->has_style_downloader());
    EXPECT_FALSE((*op)->style_index_guard().holds_manager());

    // The fetching tasks follow the given channel.
    auto index = *edit::style::read_style_index(index_doc());
    tx.send(index);
    ASSERT_TRUE(eventually([&] { return (*op)->style_index().version == 18; }));
    auto got = cover(**op);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, "from the given source");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server_.count("/res/styles/index.json"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "models/index.json"));
}

TEST_F(EditOperatorBuild, ResourcesGoThroughAProxyWithoutAScheme) {
    // The index request never uses the proxy: it goes to the service itself.
    server_.serve("/res/styles/index.json", {Reply::ok(index_doc())});
    const auto proxied =
        fmt::format("{}/res/styles/{}/{}/covers.bin", server_.base_url(), kStyle, kVersion);
    server_.serve(proxied, {Reply::ok("via proxy")});
    auto in = inputs(server_.base_url() + "/res/");
    env_of(in)->http_proxy = fmt::format("127.0.0.1:{}", server_.port());
    auto op = EditOperator::create(std::move(in));
    ASSERT_TRUE(op.ok()) << op.error().chain();
    ASSERT_TRUE(eventually([&] { return (*op)->style_index().version == 18; }));
    auto got = cover(**op);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, "via proxy");
    EXPECT_EQ(server_.count(proxied), 1u);
    EXPECT_EQ(server_.count("/res/styles/index.json"), 1u);
}

TEST_F(EditOperatorBuild, WithoutAServiceNothingStartsAndRequestsSayWhy) {
    auto op = EditOperator::create(inputs(""));
    ASSERT_TRUE(op.ok()) << op.error().chain();
    EXPECT_FALSE((*op)->style_resources_configured());
    auto got = cover(**op);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().status(), 503);
    EXPECT_EQ(got.error().message(),
              "No edit resources service is configured (set --edit-resources-base-url)");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "models"));
    ASSERT_NE((*op)->build_index_semaphore(), nullptr);
}

// The cloud side of the style calls: the loopback fake cloud with the documents it answers.
std::string sharelinks_doc(const std::vector<std::pair<base::Uuid, std::string>>& links) {
    std::string data;
    int n = 0;
    for (const auto& [id, status] : links) {
        data += fmt::format(
            R"({}{{"type":"share_links","id":"{}","attributes":{{"status":"{}",)"
            R"("updated-at":"2025-03-01T10:00:0{}Z","inserted-at":"2025-03-01T09:00:0{}Z",)"
            R"("project-version-id":"{}"}}}})",
            data.empty() ? "" : ",", id.to_hyphenated(), status, n, n,
            base::Uuid::new_v4().to_hyphenated());
        ++n;
    }
    return R"({"data":[)" + data + "]}";
}

class EditOperatorStyles : public EditOperatorBuild {
  protected:
    void SetUp() override {
        EditOperatorBuild::SetUp();
        style_package::testing::PackageFields fields;
        fields.onnx_model = std::vector<std::uint8_t>(1'500'000, 3);
        fields.pre_applied_parameters = "<x/>";
        const auto bytes =
            xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
        packed_.assign(bytes.begin(), bytes.end());
        auto in = inputs("");
        env_of(in)->edit_services_base_url = cloud_.base_url() + "/";
        events_.emplace(in.notifier->sender().subscribe());
        auto op = EditOperator::create(std::move(in));
        ASSERT_TRUE(op.ok()) << op.error().chain();
        op_ = std::move(*op);
    }
    std::string project() const { return "/api/select/projects/" + style_.to_hyphenated(); }
    std::string links() const { return project() + "/relationships/sharelinks"; }
    std::string model_of(const base::Uuid& sharelink) const {
        return links() + "/" + sharelink.to_hyphenated() + "/model";
    }
    fs::path file_of(const base::Uuid& sharelink) const {
        return dir_.path() / "models" / style_.to_hyphenated() /
               (sharelink.to_hyphenated() + ".nml");
    }
    cloud::testing::FakeReply model(std::string body, std::chrono::milliseconds delay = {}) {
        cloud::testing::FakeReply r;
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.body = std::move(body);
        r.delay = delay;
        return r;
    }
    base::Result<void> start(const std::string& authorization, bool force) {
        return base::spawn_task(ioc_.get_executor(),
                                op_->download_style_model(authorization, style_, force), "download")
            .wait();
    }
    // The events sent until the download's completion, or all of them when none comes.
    std::vector<sse::SseEvent> until_completed() {
        std::vector<sse::SseEvent> out;
        for (;;) {
            auto e = events_->recv_for(std::chrono::seconds(10));
            if (!e.ok()) return out;
            out.push_back(e.value());
            if (out.back().name == "edit_model_download_completed") return out;
        }
    }
    std::vector<std::string> names(const std::vector<sse::SseEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }

    cloud::testing::FakeCloud cloud_;
    std::string packed_;
    base::Uuid style_ = base::Uuid::new_v4();
    std::optional<base::broadcast::Receiver<sse::SseEvent>> events_;
    std::shared_ptr<EditOperator> op_;
};

TEST_F(EditOperatorStyles, AModelDownloadStartsInTheBackgroundAndEndsWithOneCompletion) {
    const auto old = base::Uuid::new_v4();
    const auto newest = base::Uuid::new_v4();
    const auto training = base::Uuid::new_v4();
    cloud_.on(
        "GET", links(),
        cloud::testing::FakeReply::json(
            200, sharelinks_doc({{old, "active"}, {newest, "active"}, {training, "training"}})));
    cloud_.on("GET", model_of(newest), {model(packed_), model("")});
    ASSERT_TRUE(start("Bearer tok", false).ok());
    auto events = until_completed();
    ASSERT_GE(events.size(), 3u);
    const auto sent = names(events);
    EXPECT_EQ(sent.front(), "edit_model_download_progress");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("edit_model_download_completed")),
              1);
    EXPECT_THAT(http::serialize_jsonapi_document(events.back().document),
                HasSubstr(R"("download_succeeded":true)"));
    ASSERT_TRUE(fs::exists(file_of(newest)));
    EXPECT_EQ(fs::file_size(file_of(newest)), packed_.size());
    for (const auto& r : cloud_.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok");

    // Once it is on disk nothing more happens unless forced.
    ASSERT_TRUE(start("tok", false).ok());
    EXPECT_FALSE(events_->recv_for(std::chrono::milliseconds(200)).ok());
    EXPECT_EQ(cloud_.requests().back().target, links());

    // Forced, the second reply is empty: the failure reaches the front-end in the one
    // completion event, and the model on disk stays.
    ASSERT_TRUE(start("tok", true).ok());
    events = until_completed();
    ASSERT_FALSE(events.empty());
    EXPECT_THAT(http::serialize_jsonapi_document(events.back().document),
                HasSubstr(R"("download_succeeded":false)"));
    EXPECT_EQ(fs::file_size(file_of(newest)), packed_.size());
}

TEST_F(EditOperatorStyles, ASecondDownloadWhileOneRunsIsRefused) {
    const auto link = base::Uuid::new_v4();
    cloud_.on("GET", links(),
              cloud::testing::FakeReply::json(200, sharelinks_doc({{link, "active"}})));
    cloud_.on("GET", model_of(link), model(packed_, std::chrono::milliseconds(400)));
    ASSERT_TRUE(start("tok", false).ok());
    for (const bool force : {false, true}) {
        auto again = start("tok", force);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().status(), 409);
        EXPECT_EQ(again.error().chain(),
                  "Model download for style " + style_.to_hyphenated() + " already in progress");
    }
    until_completed();
    EXPECT_TRUE(eventually([&] { return start("tok", false).ok(); }));
}

TEST_F(EditOperatorStyles, AStyleWithoutATrainedModelHasNothingToDownload) {
    struct Case {
        cloud::testing::FakeReply reply;
        std::string chain;
    };
    const std::vector<Case> cases{
        {cloud::testing::FakeReply::json(200, sharelinks_doc({{base::Uuid::new_v4(), "training"},
                                                              {base::Uuid::new_v4(), "failed"}})),
         "Failed to resolve model sharelink id: Unable to find a sharelink for model download"},
        {cloud::testing::FakeReply::empty(503),
         "Failed to resolve model sharelink id: "
         "Failed to list sharelinks"},
    };
    for (const auto& c : cases) {
        cloud_.on("GET", links(), c.reply);
        auto r = start("tok", false);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().chain(), StartsWith(c.chain));
        // A refused call holds no place: the next one is decided afresh, not refused.
        auto next = start("tok", false);
        ASSERT_FALSE(next.ok());
        EXPECT_NE(next.error().status(), 409);
    }
    EXPECT_FALSE(events_->try_recv().ok());
    EXPECT_FALSE(fs::exists(dir_.path() / "models" / style_.to_hyphenated()));
}

TEST_F(EditOperatorStyles, TheStyleListAndDeletionGoThroughTheCloudService) {
    const auto account = base::Uuid::new_v4();
    const auto select = base::Uuid::new_v4();
    cloud_.on("GET", "/api/accounts/" + account.to_hyphenated() + "/relationships/products",
              cloud::testing::FakeReply::json(
                  200, fmt::format(R"({{"data":[{{"type":"products","id":"{}","attributes":)"
                                   R"({{"name":"select"}}}}]}})",
                                   select.to_hyphenated())));
    cloud_.on(
        "GET", "/api/select/" + select.to_hyphenated() + "/relationships/projects",
        cloud::testing::FakeReply::json(
            200, fmt::format(R"({{"data":[{{"type":"projects","id":"{}","attributes":)"
                             R"({{"version-id":"{}","created-at":"2025-03-01T10:00:00Z",)"
                             R"("name":"Mine","locked":false,"allow-corrections":true}}}}]}})",
                             style_.to_hyphenated(), base::Uuid::new_v4().to_hyphenated())));
    const auto link = base::Uuid::new_v4();
    cloud_.on("GET", links(),
              cloud::testing::FakeReply::json(200, sharelinks_doc({{link, "active"}})));
    auto listed =
        base::spawn_task(ioc_.get_executor(), op_->list_styles("Bearer tok", account), "list")
            .wait();
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "Mine");
    EXPECT_EQ(listed->front().status, edit::style::StyleStatus::Complete);
    EXPECT_EQ(listed->front().model_sharelink_id, link);

    // A failing cloud call fails the list, named by account, as a bad gateway.
    cloud_.on("GET", links(), cloud::testing::FakeReply::empty(500));
    auto failed =
        base::spawn_task(ioc_.get_executor(), op_->list_styles("tok", account), "list").wait();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              "Failed to list styles for account " + account.to_hyphenated());
    EXPECT_EQ(failed.error().status(), 502);

    cloud_.on("GET", links(),
              cloud::testing::FakeReply::json(200, sharelinks_doc({{link, "active"}})));
    cloud_.on("DELETE", links() + "/" + link.to_hyphenated(),
              cloud::testing::FakeReply::empty(204));
    cloud_.on("DELETE", project(), cloud::testing::FakeReply::empty(204));
    auto deleted =
        base::spawn_task(ioc_.get_executor(), op_->delete_style("tok", style_), "delete").wait();
    ASSERT_TRUE(deleted.ok()) << deleted.error().chain();
    const auto requests = cloud_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].target, links() + "/" + link.to_hyphenated());
    EXPECT_EQ(requests.back().method + " " + requests.back().target, "DELETE " + project());
}

// An artist style of the catalogue needs no edit services: its current version comes from
// the edit-resources service into the resource cache.
TEST_F(EditOperatorBuild, AnArtistStyleModelComesFromTheEditResourcesService) {
    const std::string model_target = fmt::format("/res/styles/{}/{}/model.nml", kStyle, kVersion);
    server_.serve("/res/styles/index.json", {Reply::ok(index_doc())});
    server_.serve(model_target, {Reply::ok("ARTIST MODEL")});
    auto in = inputs(server_.base_url() + "/res/");
    auto events = in.notifier->sender().subscribe();
    auto op = EditOperator::create(std::move(in));
    ASSERT_TRUE(op.ok()) << op.error().chain();
    ASSERT_TRUE(eventually([&] { return (*op)->style_index().version == 18; }));
    const auto started = base::spawn_task(ioc_.get_executor(),
                                          (*op)->download_style_model(
                                              "tok", *base::Uuid::parse(kStyle), /*force=*/true),
                                          "download")
                             .wait();
    ASSERT_TRUE(started.ok()) << started.error().chain();
    std::optional<sse::SseEvent> completed;
    for (auto e = events.recv_for(std::chrono::seconds(10)); e.ok();
         e = events.recv_for(std::chrono::seconds(10))) {
        if (e.value().name == "edit_model_download_completed") {
            completed = e.value();
            break;
        }
    }
    ASSERT_TRUE(completed.has_value());
    EXPECT_THAT(http::serialize_jsonapi_document(completed->document),
                HasSubstr(R"("download_succeeded":true)"));
    const auto file = dir_.path() / "models" / kStyle / kVersion / "model.nml";
    ASSERT_TRUE(fs::exists(file));
    std::ifstream cached(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cached), {}), "ARTIST MODEL");
}

TEST_F(EditOperatorBuild, WithoutEditServicesTheStyleCallsSaySo) {
    auto in = inputs("");
    auto events = in.notifier->sender().subscribe();
    auto op = EditOperator::create(std::move(in));
    ASSERT_TRUE(op.ok());
    const auto style = base::Uuid::new_v4();
    std::vector<base::Result<void>> results;
    results.push_back(
        base::spawn_task(ioc_.get_executor(), (*op)->delete_style("tok", style), "delete").wait());
    results.push_back(base::spawn_task(ioc_.get_executor(),
                                       (*op)->download_style_model("tok", style, false), "download")
                          .wait());
    auto listed = base::spawn_task(ioc_.get_executor(),
                                   (*op)->list_styles("tok", base::Uuid::new_v4()), "list")
                      .wait();
    ASSERT_FALSE(listed.ok());
    results.push_back(base::Result<void>(listed.error()));
    for (const auto& r : results) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().status(), 503);
        EXPECT_EQ(r.error().chain(),
                  "No edit services are configured (set --edit-services-base-url)");
    }
    // Nothing was started, so no download event was sent.
    EXPECT_FALSE(events.try_recv().ok());
    EXPECT_FALSE(fs::exists(dir_.path() / "models" / style.to_hyphenated()));
}

}  // namespace
}  // namespace tavo::engine::operators
