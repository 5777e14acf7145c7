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
#include "engine/analytics/analytics.hpp"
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

// A cloud that serves one packed model, and knows the account's one style.
class ModelCloud final : public edit::style::EditModelSource, public edit::style::StyleCloudApi {
  public:
    std::string body;
    base::Uuid style = base::Uuid::new_v4();
    std::vector<std::string> tokens;

    boost::asio::awaitable<base::Result<std::unique_ptr<edit::style::ModelChunkStream>>>
    download_model(base::Uuid, base::Uuid) override {
        class Stream final : public edit::style::ModelChunkStream {
          public:
            explicit Stream(std::string b) : b_(std::move(b)) {}
            [[nodiscard]] std::optional<std::uint64_t> content_length() const override {
                return b_.size();
            }
            boost::asio::awaitable<base::Result<std::optional<std::string>>> next_chunk() override {
                if (sent_) co_return std::optional<std::string>();
                sent_ = true;
                co_return std::optional<std::string>(b_);
            }

          private:
            std::string b_;
            bool sent_ = false;
        };
        co_return std::unique_ptr<edit::style::ModelChunkStream>(std::make_unique<Stream>(body));
    }
    boost::asio::awaitable<base::Result<std::vector<edit::style::ProjectSharelink>>>
    list_project_sharelinks(base::Uuid) override {
        co_return std::vector<edit::style::ProjectSharelink>{};
    }
    boost::asio::awaitable<base::Result<std::vector<base::Uuid>>> list_project_asset_locations(
        base::Uuid) override {
        co_return std::vector<base::Uuid>{};
    }
    boost::asio::awaitable<base::Result<std::vector<edit::style::Preset>>> list_presets() override {
        edit::style::Preset p;
        p.id = style;
        co_return std::vector<edit::style::Preset>{p};
    }
    boost::asio::awaitable<base::Result<void>> delete_project_sharelink(base::Uuid,
                                                                        base::Uuid) override {
        co_return base::ok();
    }
    boost::asio::awaitable<base::Result<void>> delete_select_project(base::Uuid) override {
        co_return base::ok();
    }
};

TEST_F(EditOperatorBuild, AModelDownloadSendsProgressAndOneCompletion) {
    auto cloud = std::make_shared<ModelCloud>();
    style_package::testing::PackageFields fields;
    fields.onnx_model = std::vector<std::uint8_t>{1, 2, 3};
    fields.pre_applied_parameters = "<x/>";
    const auto packed =
        xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
    cloud->body.assign(packed.begin(), packed.end());
    auto in = inputs("");
    env_of(in)->edit_services_base_url = "http://127.0.0.1:9/";
    auto events = in.notifier->sender().subscribe();
    in.cloud_clients.models = [cloud](const edit::style::StyleCloudSettings&,
                                      const std::string& token) {
        cloud->tokens.push_back(token);
        return base::Result<std::shared_ptr<edit::style::EditModelSource>>(
            std::static_pointer_cast<edit::style::EditModelSource>(cloud));
    };
    in.cloud_clients.styles = [cloud](const edit::style::StyleCloudSettings&, const std::string&) {
        return base::Result<std::shared_ptr<edit::style::StyleCloudApi>>(
            std::static_pointer_cast<edit::style::StyleCloudApi>(cloud));
    };
    auto op = EditOperator::create(std::move(in));
    ASSERT_TRUE(op.ok()) << op.error().chain();
    const auto sharelink = base::Uuid::new_v4();
    auto task = base::spawn_task(ioc_.get_executor(),
                                 (*op)->download_style_model("Bearer tok", cloud->style, sharelink),
                                 "download");
    auto done = task.wait();
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(cloud->tokens, std::vector<std::string>{"tok"});
    const auto path = dir_.path() / "models" / cloud->style.to_hyphenated() /
                      (sharelink.to_hyphenated() + ".nml");
    EXPECT_TRUE(fs::exists(path));
    std::vector<std::string> names;
    for (;;) {
        auto e = events.try_recv();
        if (!e.ok()) break;
        names.push_back(e.value().name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"edit_model_download_progress",
                                               "edit_model_download_progress",
                                               "edit_model_download_completed"}));

    // An empty body leaves the model that is there and still sends one completion.
    cloud->body.clear();
    auto again =
        base::spawn_task(ioc_.get_executor(),
                         (*op)->download_style_model("tok", cloud->style, sharelink), "download");
    auto failed = again.wait();
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().chain(),
                StartsWith("Downloaded edit model failed validation; not caching"));
    EXPECT_TRUE(fs::exists(path));

    auto listing = base::spawn_task(ioc_.get_executor(), (*op)->list_styles("tok", "acct"), "list");
    auto listed = listing.wait();
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().status, edit::style::StyleStatus::Incomplete);
}

TEST_F(EditOperatorBuild, WithoutEditServicesTheStyleCallsSaySo) {
    struct Case {
        std::string base_url;
        int status;
        std::string text;
    };
    const std::vector<Case> cases{
        {"", 503, "No edit services are configured (set --edit-services-base-url)"},
        {"http://127.0.0.1:9/", 501, "Edit services requests are not available in this build yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_url);
        auto in = inputs("");
        env_of(in)->edit_services_base_url = c.base_url;
        auto events = in.notifier->sender().subscribe();
        auto op = EditOperator::create(std::move(in));
        ASSERT_TRUE(op.ok());
        const auto style = base::Uuid::new_v4();
        std::vector<base::Result<void>> results;
        results.push_back(
            base::spawn_task(ioc_.get_executor(), (*op)->delete_style("tok", style), "delete")
                .wait());
        // Model downloads already go through the cloud session once a base URL is set.
        if (c.base_url.empty()) {
            results.push_back(base::spawn_task(ioc_.get_executor(),
                                               (*op)->download_style_model("tok", style, style),
                                               "download")
                                  .wait());
        }
        auto listed =
            base::spawn_task(ioc_.get_executor(), (*op)->list_styles("tok", "acct"), "list").wait();
        ASSERT_FALSE(listed.ok());
        results.push_back(base::Result<void>(listed.error()));
        for (const auto& r : results) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().status(), c.status);
            EXPECT_EQ(r.error().chain(), c.text);
        }
        // Nothing was started, so no download event was sent.
        EXPECT_FALSE(events.try_recv().ok());
        EXPECT_FALSE(fs::exists(dir_.path() / "models" / style.to_hyphenated()));
    }
}

}  // namespace
}  // namespace tavo::engine::operators
