// Building the edit operator: what it starts, what it refuses, and its style resources end
// to end against a loopback fake of the edit-resources service.

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "edit/style/cloud_client.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/tests/edit_operator_fixture.hpp"
#include "ml/model_files.hpp"
#include "ml/tests/artifact_server.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;

using engine::testing::EditOperatorTest;
using ml::testing::ArtifactServer;
using ml::testing::Reply;
using tavo::edit::style::StyleResourceKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs real operators over loopback HTTP, with an ArtifactServer answering for style resources and
// a FakeCloud answering for sharelinks, projects and user models. Tests on EditOperatorBuild
// create their own operator from adjusted inputs; those on EditOperatorStyles share the setup that
// leaves a ready operator in op_. Operator calls are coroutines spawned on ioc_ and waited for
// from the test thread. What happens later, on other threads, is seen by polling, through captured
// log lines or through a receiver of the notifier's events. Replies are registered before the call
// that needs them, and a receiver is subscribed before the inputs are moved into the operator.
constexpr const char* kStyle = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The version the index gives for kStyle. Callers pass only the style, so this id turning up in
// request paths and cache paths shows that the operator looked the version up in the index.
constexpr const char* kVersion = "9f0c2f6e-4b3f-4c7e-8d3b-1f2a3b4c5d6e";

std::string index_doc() {
    return fmt::format(
        R"({{"version":"18","generated":"2024-05-01T12:00:00Z","styles":[{{"id":"{}","version_id":"{}","created_at":"2024-01-02T03:04:05Z","name":"Warm","locked":false,"allow_corrections":true,"status":"Complete"}}]}})",
        kStyle, kVersion);
}

// Whether `condition` holds within a minute: what it waits for runs on other threads, which
// a loaded machine may hold back for seconds.
bool eventually(const std::function<bool()>& condition) {
    // A steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        // The deadline is looked at only after the condition has failed, so a condition that
        // already holds returns without sleeping, and one that turns true during the last sleep is
        // still seen before giving up.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Fixture for tests that build an operator themselves. Each test has its own temporary workspace,
// log capture and resource server, so request counts and cached files start from zero.
class EditOperatorBuild : public EditOperatorTest {
  protected:
    EditOperatorBuild() : EditOperatorTest({.pool = "edit-operator-test", .blocking_threads = 4}) {}

    // Returned as a pointer to a non-const object, so a test can set further fields, such as the
    // proxy, before the operator is built. The workspace is the temporary directory, which puts
    // the cache under dir_/models.
    std::shared_ptr<scan::EditEnvironment> environment(const std::string& resources_base_url) {
        auto env = std::make_shared<scan::EditEnvironment>();
        env->edit_workspace_dir = dir_.path();
        env->edit_resources_base_url = resources_base_url;
        return env;
    }
    EditOperatorInputs inputs(const std::string& resources_base_url) {
        return operator_inputs(environment(resources_base_url));
    }
    // The inputs hold their settings as const. Writing through this cast is defined as long as
    // settings still points at the object environment() made, which is not const itself. Use it
    // before the inputs are moved into create().
    std::shared_ptr<scan::EditEnvironment> env_of(EditOperatorInputs& in) {
        return std::const_pointer_cast<scan::EditEnvironment>(in.settings);
    }
    // Fetches the cover of kStyle and flattens two outcomes into one result: no answer in time
    // becomes the error "timed out", and otherwise the operator's own result is handed on, success
    // or failure.
    base::Result<tavo::edit::style::ResourceBytes> cover(EditOperator& op) {
        auto task = base::spawn_task(
            ioc_.get_executor(),
            op.downloadable_style_resource(StyleResourceKind::Cover, *base::Uuid::parse(kStyle)),
            "cover");
        // The bounded wait turns a request that is never answered into a failed test instead of
        // one that hangs.
        auto r = task.wait_for(std::chrono::seconds(10));
        if (!r) return base::Error("timed out");
        return std::move(*r);
    }
    // Style, then version, then file name: the same order as in the resource's URL, but below
    // models/ instead of styles/.
    std::filesystem::path cover_path() const {
        return dir_.path() / "models" / kStyle / kVersion / "covers.bin";
    }

    base::log::ScopedCapture capture_;
    base::testing::TempDir dir_{"edit-operator"};
    ArtifactServer server_;
};

TEST_F(EditOperatorBuild, StylesEndToEndThroughTheOperator) {
    // The path contains the version, which cover() never passes. The request can only match this
    // entry if the version was taken from the index.
    const std::string cover_target = fmt::format("/res/styles/{}/{}/covers.bin", kStyle, kVersion);
    server_.serve("/res/styles/index.json", {Reply::ok(index_doc())});
    server_.serve(cover_target, {Reply::ok("COVER BYTES")});
    auto op = EditOperator::create(inputs(server_.base_url() + "/res/"));
    ASSERT_TRUE(op.ok()) << op.error().chain();
    EXPECT_TRUE((*op)->style_index_guard().holds_manager());
    EXPECT_FALSE((*op)->has_style_downloader());

    // The cover's version comes from the index, so the test waits for version 18 before asking for
    // any resource of the style.
    ASSERT_TRUE(eventually([&] { return (*op)->style_index().version == 18; }));
    EXPECT_TRUE(
        capture_->contains(base::log::Level::Info, "Replaced model index with latest from remote"));
    // The index in memory and its copy on disk are separate effects, so the file gets its own wait
    // rather than being assumed to exist as soon as the version is visible.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "models/index.json"); }));

    auto first = cover(**op);
    auto second = cover(**op);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_EQ(*first, "COVER BYTES");
    EXPECT_EQ(*second, "COVER BYTES");
    // Two successful calls but one request: the second answer came from what the first one stored,
    // which the next lines find on disk byte for byte.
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
    // The status travels with the error, so an unlisted style can be told apart from a service
    // that is not configured, which gives 503 in a later test.
    EXPECT_EQ(missing.error().status(), 404);

    // A resource the service does not have reaches the caller with every message.
    auto previews = base::spawn_task(
        ioc_.get_executor(),
        (*op)->downloadable_style_resource(StyleResourceKind::Previews, *base::Uuid::parse(kStyle)),
        "previews");
    auto absent = previews.wait();
    ASSERT_FALSE(absent.ok());
    // No previews were registered with the server. The start of the chain pins the outer messages
    // in their order, with style and version; the check after it looks for the HTTP cause further
    // in.
    EXPECT_THAT(absent.error().chain(),
                StartsWith(fmt::format("Failed to fetch downloadable style previews for style {} "
                                       "version {}: Failed to retrieve resource for style",
                                       kStyle, kVersion)));
    EXPECT_THAT(absent.error().chain(),
                HasSubstr("Failed to retrieve downloadable style previews: 404 Not Found"));

    // Dropping the operator ends the four fetching tasks.
    op = base::Error("dropped");
    // Assigning an error to the result releases the operator it held. Each fetching task logs this
    // line when its request channel closes, and they end on other threads, so the lines are
    // counted until there are exactly four.
    EXPECT_TRUE(eventually([&] {
        std::size_t closed = 0;
        for (const auto& r : capture_->records()) {
            if (r.message == "Resource request channel closed, resource prefetching shutting down")
                ++closed;
        }
        return closed == 4;
    }));
}

// Each block starts from a complete set of inputs and spoils one thing, so the message can only be
// about that one. The sets cannot be shared, because create() takes them by move.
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
        // The factory itself runs and reports an error. The expected chain has the operator's
        // message first and the factory's cause after it, so neither may be lost.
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
        // A proxy with an unsupported scheme stops the creation of the operator instead of
        // surfacing at the first request. The text after the last colon is left open, so only the
        // two outer messages are fixed.
        env_of(in)->http_proxy = "ftp://nowhere";
        auto op = EditOperator::create(std::move(in));
        ASSERT_FALSE(op.ok());
        EXPECT_THAT(op.error().chain(),
                    StartsWith("Failed to initialize edit CDN session: Failed to set up cdn "
                               "proxy: "));
    }
    {
        // A plain http address is accepted for the loopback server in the other tests, but not for
        // this host. The refusal comes from create(), before any request is made.
        auto op = EditOperator::create(inputs("http://cdn.example/res/"));
        ASSERT_FALSE(op.ok());
        EXPECT_THAT(op.error().chain(), StartsWith("The edit resources base URL cannot be used: "));
    }
}

TEST_F(EditOperatorBuild, AMissingPluginOrNotifierIsRefusedBeforeAnyFetchingTaskStarts) {
    server_.serve("/res/styles/index.json", {Reply::ok(index_doc())});
    // One pass without the plugin and one without the notifier; the other input stays set each
    // time, so each message is tied to its own missing input.
    for (const bool without_plugin : {true, false}) {
        auto in = inputs(server_.base_url() + "/res/");
        if (without_plugin) {
            in.lightroom_plugin.reset();
        } else {
            in.notifier = nullptr;
        }
        auto op = EditOperator::create(std::move(in));
        ASSERT_FALSE(op.ok());
        EXPECT_EQ(op.error().chain(),
                  without_plugin ? "lightroom_plugin is not set" : "notifier is not set");
    }
    // The style index task was started and stopped with the builder; the fetching tasks
    // come after these checks, so none was ever started to be shut down.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A line that must not appear cannot be polled for, so the check comes after a fixed pause
    // that gives a wrongly started task time to log its shutdown.
    EXPECT_FALSE(
        capture_->contains("Resource request channel closed, resource prefetching shutting down"));
}

TEST_F(EditOperatorBuild, AGivenReceiverAndSourceStartNoIndexTaskAndNoClient) {
    // The test keeps the sending end, and the channel starts with a default index. The operator
    // can therefore learn about kStyle only from what the test sends further down.
    auto [tx, rx] = base::watch::channel(tavo::edit::style::DownloadableStyleIndex{});
    auto env = environment(server_.base_url() + "/res/");
    env->http_proxy = "ftp://unusable";  // never looked at: no client is built
    // The builder is used directly because the receiver and the source have to be put in place
    // before build().
    auto b = operator_builder(env);
    b.artist_style_index_receiver = rx;
    // Answers any kind, style and version with status 200 and one fixed body. Getting exactly that
    // body back proves that the request went to this source and not to the server.
    class FixedSource final : public tavo::edit::style::StyleResourceSource {
      public:
        boost::asio::awaitable<base::Result<tavo::edit::style::HttpGetResponse>> request(
            StyleResourceKind, base::Uuid, base::Uuid, tavo::edit::style::AbortFlag) override {
            tavo::edit::style::HttpGetResponse r;
            r.status = 200;
            r.body = std::string("from the given source");
            co_return r;
        }
    };
    b.style_downloader = std::make_shared<FixedSource>();
    auto op = std::move(b).build();
    ASSERT_TRUE(op.ok()) << op.error().chain();
    EXPECT_FALSE((*op)->has_style_downloader());
    // With a receiver supplied, the operator has no index manager of its own; in the end-to-end
    // test, where none is supplied, the same call gives true.
    EXPECT_FALSE((*op)->style_index_guard().holds_manager());

    // The fetching tasks follow the given channel.
    auto index = *tavo::edit::style::read_style_index(index_doc());
    tx.send(index);
    // style_index() reads from the supplied channel. Waiting here also makes sure that kStyle is
    // listed before the cover is requested, since a style missing from the index is refused with
    // 404.
    ASSERT_TRUE(eventually([&] { return (*op)->style_index().version == 18; }));
    auto got = cover(**op);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, "from the given source");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Neither an index request nor an index file: an index that arrives through a supplied channel
    // is used from memory and not written to the workspace.
    EXPECT_EQ(server_.count("/res/styles/index.json"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "models/index.json"));
}

TEST_F(EditOperatorBuild, ResourcesGoThroughAProxyWithoutAScheme) {
    // The index request never uses the proxy: it goes to the service itself.
    server_.serve("/res/styles/index.json", {Reply::ok(index_doc())});
    // A client that talks to an HTTP proxy puts the whole URL in the request line, while a direct
    // request carries only the path. One server can thus play both service and proxy: this
    // full-URL entry is matched only by a proxied request, and the index entry above only by a
    // direct one.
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

// An empty base URL is a valid setup, unlike an unusable one: the operator is created, and only a
// request for a resource fails, with status 503 and the name of the option to set.
TEST_F(EditOperatorBuild, WithoutAServiceNothingStartsAndRequestsSayWhy) {
    auto op = EditOperator::create(inputs(""));
    ASSERT_TRUE(op.ok()) << op.error().chain();
    EXPECT_FALSE((*op)->style_resources_configured());
    auto got = cover(**op);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().status(), 503);
    EXPECT_EQ(got.error().message(),
              "No edit resources service is configured (set --edit-resources-base-url)");
    // Neither building the operator nor the refused request created a cache directory.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "models"));
    ASSERT_NE((*op)->build_index_semaphore(), nullptr);
}

// The cloud side of the style calls: the loopback fake cloud with the documents it answers.
std::string sharelinks_doc(const std::vector<std::pair<base::Uuid, std::string>>& links) {
    std::string data;
    // The position in the list becomes the second of both timestamps, so later entries are newer:
    // the third one gets 10:00:02 and 09:00:02. The digit follows a fixed 0, which keeps the times
    // well formed for up to ten entries.
    int n = 0;
    for (const auto& [id, status] : links) {
        // The separating comma is written in front of an entry and depends on data still being
        // empty, so there is none before the first. The quadrupled braces come out as the two that
        // close the attributes and the entry.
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

// Fixture for user styles, whose models come from the cloud service. The resource service is left
// unconfigured, so no style index is fetched, and requests to the cloud are those the tests cause.
// A random style id per test keeps targets and files apart.
class EditOperatorStyles : public EditOperatorBuild {
  protected:
    void SetUp() override {
        EditOperatorBuild::SetUp();
        style_package::testing::PackageFields fields;
        // This only has to pass as a package, not run as a network: the download test expects at
        // least three events from a body of this size, and the test that loads it expects the load
        // to fail.
        fields.onnx_model = std::vector<std::uint8_t>(1'500'000, 3);
        fields.pre_applied_parameters = "<x/>";
        const auto bytes =
            xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
        packed_.assign(bytes.begin(), bytes.end());
        auto in = inputs("");
        // Has to be set while the inputs are still here; create() takes them by move a few lines
        // below.
        env_of(in)->edit_services_base_url = cloud_.base_url() + "/";
        // Subscribed before the operator exists, so no event it sends can be missed. It also has
        // to come before the move, after which the notifier can no longer be reached through these
        // inputs.
        events_.emplace(in.notifier->sender().subscribe());
        auto op = EditOperator::create(std::move(in));
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests may
        // use op_ without checking it.
        ASSERT_TRUE(op.ok()) << op.error().chain();
        op_ = std::move(*op);
    }
    std::string project() const { return "/api/select/projects/" + style_.to_hyphenated(); }
    std::string links() const { return project() + "/relationships/sharelinks"; }
    std::string model_of(const base::Uuid& sharelink) const {
        return links() + "/" + sharelink.to_hyphenated() + "/model";
    }
    // A user model is one file per sharelink, directly in the style's directory. An artist model
    // has a directory per version instead, with a fixed file name in it.
    fs::path file_of(const base::Uuid& sharelink) const {
        return dir_.path() / "models" / style_.to_hyphenated() /
               (sharelink.to_hyphenated() + ".nml");
    }
    // The delay holds back the reply, which keeps a download running long enough for a test to act
    // in the meantime. It defaults to zero.
    cloud::testing::FakeReply model(std::string body, std::chrono::milliseconds delay = {}) {
        cloud::testing::FakeReply r;
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.body = std::move(body);
        r.delay = delay;
        return r;
    }
    // Waits only until the download has been accepted or refused. Success does not mean that the
    // file is there: the transfer goes on in the background, and its outcome arrives as an event.
    base::Result<void> start(const std::string& authorization, bool force) {
        return base::spawn_task(ioc_.get_executor(),
                                op_->download_style_model(authorization, style_, force), "download")
            .wait();
    }
    // A download's task ends a moment after its completion event; until then its style
    // still counts as downloading, so a start right after the event may be refused.
    base::Result<void> start_after_previous(const std::string& authorization, bool force) {
        // Only status 409 is worth another attempt; success or any other error is returned at
        // once. A hundred pauses of 20 ms make about two seconds, after which one last attempt
        // decides, whatever it gives.
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto started = start(authorization, force);
            if (started.ok() || started.error().status() != 409) return started;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return start(authorization, force);
    }
    // The events sent until the download's completion, or all of them when none comes.
    std::vector<sse::SseEvent> until_completed() {
        // Takes the events out of the receiver, so a later call sees only newer ones. The limit of
        // ten seconds applies to each event, not to the whole wait. If no event comes the result
        // is empty, so callers check that before using back(); a completion, when there is one, is
        // the last element.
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
    // Optional because the receiver can only be made in SetUp, once there is a notifier to
    // subscribe to.
    std::optional<base::broadcast::Receiver<sse::SseEvent>> events_;
};

TEST_F(EditOperatorStyles, AModelDownloadStartsInTheBackgroundAndEndsWithOneCompletion) {
    const auto old = base::Uuid::new_v4();
    const auto newest = base::Uuid::new_v4();
    const auto training = base::Uuid::new_v4();
    // By position the training link is the newest of the three, but it is not active. The download
    // has to take the second entry, the newest one that is.
    cloud_.on(
        "GET", links(),
        cloud::testing::FakeReply::json(
            200, sharelinks_doc({{old, "active"}, {newest, "active"}, {training, "training"}})));
    // Two replies for the same target, used in turn: the first download gets the package, the
    // forced one later an empty body.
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
    // The caller passed "Bearer tok" with its prefix, and exactly that is sent: the prefix is
    // neither dropped nor doubled.
    for (const auto& r : cloud_.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok");

    // Once it is on disk nothing more happens unless forced.
    ASSERT_TRUE(start_after_previous("tok", false).ok());
    // The start is accepted, yet no event follows. The next line shows how far it got: the last
    // request is the sharelink listing, so the newest version was looked up, but its model was not
    // requested.
    EXPECT_FALSE(events_->recv_for(std::chrono::milliseconds(200)).ok());
    EXPECT_EQ(cloud_.requests().back().target, links());

    // Forced, the second reply is empty: the failure reaches the front-end in the one
    // completion event, and the model on disk stays.
    ASSERT_TRUE(start_after_previous("tok", true).ok());
    events = until_completed();
    ASSERT_FALSE(events.empty());
    EXPECT_THAT(http::serialize_jsonapi_document(events.back().document),
                HasSubstr(R"("download_succeeded":false)"));
    // The size is still that of the first download, so a failed transfer does not replace or
    // truncate the file already in the cache.
    EXPECT_EQ(fs::file_size(file_of(newest)), packed_.size());
}

TEST_F(EditOperatorStyles, ASecondDownloadWhileOneRunsIsRefused) {
    const auto link = base::Uuid::new_v4();
    cloud_.on("GET", links(),
              cloud::testing::FakeReply::json(200, sharelinks_doc({{link, "active"}})));
    // The delay of 400 ms keeps the first download running while the loop below tries to start two
    // more.
    cloud_.on("GET", model_of(link), model(packed_, std::chrono::milliseconds(400)));
    ASSERT_TRUE(start("tok", false).ok());
    // Forcing changes nothing here: it allows replacing a file on disk, not a second download
    // beside a running one.
    for (const bool force : {false, true}) {
        auto again = start("tok", force);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().status(), 409);
        EXPECT_EQ(again.error().chain(),
                  "Model download for style " + style_.to_hyphenated() + " already in progress");
    }
    until_completed();
    // The style's place is released shortly after the completion event, so this polls until a
    // start is accepted again.
    EXPECT_TRUE(eventually([&] { return start("tok", false).ok(); }));
}

TEST_F(EditOperatorStyles, AStyleWithoutATrainedModelHasNothingToDownload) {
    struct Case {
        cloud::testing::FakeReply reply;
        std::string chain;
    };
    // Two ways to end without a sharelink: a listing in which none is active, and a listing that
    // fails. The messages share their beginning and differ in the cause.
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
    // Both cases fail while the sharelink is being chosen, before a download exists, so there is
    // no completion event either and no directory for the style.
    EXPECT_FALSE(events_->try_recv().ok());
    EXPECT_FALSE(fs::exists(dir_.path() / "models" / style_.to_hyphenated()));
}

TEST_F(EditOperatorStyles, ThePreEditLoaderResolvesDownloadsAndLoadsAStylesModel) {
    // This context carries a ready cloud client and no credential store. The sign-in test below
    // does the opposite, with no client and a store.
    auto context = std::make_shared<const ModelLoadContext>(ModelLoadContext{
        tavo::edit::style::build_cloud_http_client({cloud_.base_url() + "/", std::nullopt}, "tok")
            .value(),
        std::nullopt});
    // Neither a trained version nor a catalogue entry: nothing to load, nothing to fetch.
    const data::PreEditStyle bare{style_, std::nullopt};
    EXPECT_FALSE(op_->has_model_source(bare));
    EXPECT_FALSE(op_->model_identifier(bare).has_value());
    // With nothing to load, the style counts as cached, so code that fetches whatever is not
    // cached leaves it alone.
    EXPECT_TRUE(op_->is_model_cached(bare));
    auto none =
        base::spawn_task(ioc_.get_executor(), op_->load_model(bare, context), "load").wait();
    ASSERT_TRUE(none.ok()) << none.error().chain();
    // A null model inside a successful result means "no model for this style". Callers have to
    // test the pointer as well as the result.
    EXPECT_EQ(*none, nullptr);
    EXPECT_TRUE(capture_->contains(
        base::log::Level::Info,
        "No model identifier for pre-edit style " + style_.to_hyphenated() + "; skipping"));
    EXPECT_TRUE(base::spawn_task(ioc_.get_executor(), op_->download_model(bare, context), "fetch")
                    .wait()
                    .ok());
    EXPECT_EQ(cloud_.request_count(), 0u);

    // A user style's trained version: fetched ahead of use into the model cache.
    const auto link = base::Uuid::new_v4();
    const data::PreEditStyle trained{style_, link};
    cloud_.on("GET", model_of(link), model(packed_));
    EXPECT_TRUE(op_->has_model_source(trained));
    EXPECT_EQ(op_->model_identifier(trained), link);
    EXPECT_FALSE(op_->is_model_cached(trained));
    // Unlike download_style_model, this call finishes only when the download has: the file can be
    // checked right after the wait.
    auto fetched =
        base::spawn_task(ioc_.get_executor(), op_->download_model(trained, context), "fetch")
            .wait();
    ASSERT_TRUE(fetched.ok()) << fetched.error().chain();
    EXPECT_TRUE(op_->is_model_cached(trained));
    EXPECT_EQ(fs::file_size(file_of(link)), packed_.size());
    // Besides checking the completion, this empties the receiver of the first download's events.
    EXPECT_EQ(names(until_completed()).back(), "edit_model_download_completed");

    // Its bytes are no runnable model: the cached file is fetched once more, and the load
    // still fails, naming the style.
    auto loaded =
        base::spawn_task(ioc_.get_executor(), op_->load_model(trained, context), "load").wait();
    ASSERT_FALSE(loaded.ok());
    // message() gives only the outermost text, here the one naming the style; chain() also holds
    // the causes, among them that the second fetch did not help. The registered reply is the same
    // package, so fetching it again cannot repair the load.
    EXPECT_EQ(loaded.error().message(),
              "Failed to load pre-edit model for style " + style_.to_hyphenated());
    EXPECT_THAT(loaded.error().chain(),
                HasSubstr("Failed to load edit model after corrupt-cache re-fetch"));
    EXPECT_TRUE(capture_->contains(base::log::Level::Warn,
                                   "failed to load; deleting and re-fetching once"));
}

TEST_F(EditOperatorStyles, TheStyleListAndDeletionGoThroughTheCloudService) {
    const auto account = base::Uuid::new_v4();
    const auto select = base::Uuid::new_v4();
    // The replies are linked by ids: the account leads to its products, the product named "select"
    // gives the id in the projects path, and the project's id is the style whose sharelinks are
    // listed next.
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
    cloud_.on("GET", model_of(link), model(packed_));
    // The last argument asks for the automatic model download. The failing call further down
    // leaves it out.
    auto listed =
        base::spawn_task(ioc_.get_executor(), op_->list_styles("Bearer tok", account, true), "list")
            .wait();
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "Mine");
    // The status follows from the sharelinks: the style has an active one, so it is Complete, and
    // that link's id is reported as its model.
    EXPECT_EQ(listed->front().status, tavo::edit::style::StyleStatus::Complete);
    EXPECT_EQ(listed->front().model_id, link);
    // The newest trained model was not on disk: the listing fetched it in the background.
    const auto fetched = until_completed();
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.back().name, "edit_model_download_completed");
    EXPECT_THAT(http::serialize_jsonapi_document(fetched.back().document),
                HasSubstr(R"("download_succeeded":true)"));
    EXPECT_EQ(fs::file_size(file_of(link)), packed_.size());
    EXPECT_TRUE(capture_->contains(base::log::Level::Info, "Successfully downloaded model for " +
                                                               style_.to_hyphenated() + "/" +
                                                               link.to_hyphenated()));

    // A failing cloud call fails the list, named by account, as a bad gateway.
    cloud_.on("GET", links(), cloud::testing::FakeReply::empty(500));
    auto failed =
        base::spawn_task(ioc_.get_executor(), op_->list_styles("tok", account), "list").wait();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              "Failed to list styles for account " + account.to_hyphenated());
    // The cloud's own 500 is not passed on; the caller gets 502, which places the failure behind
    // this service.
    EXPECT_EQ(failed.error().status(), 502);

    // Deleting needs the listing again, and the target still answers 500 from the step before.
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
    // Order matters here: the sharelink is deleted before the project it belongs to, and the
    // project's deletion is the last request of all.
    EXPECT_EQ(requests[requests.size() - 2].target, links() + "/" + link.to_hyphenated());
    EXPECT_EQ(requests.back().method + " " + requests.back().target, "DELETE " + project());
}

TEST_F(EditOperatorStyles, ListingAgainWhileTheModelDownloadsStartsNoSecondDownload) {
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
    // The reply is held for 600 ms so that both listings and the explicit request fall within the
    // one running download.
    cloud_.on("GET", model_of(link), model(packed_, std::chrono::milliseconds(600)));
    // The second listing finds the model neither on disk nor free to be fetched. It has to succeed
    // all the same, without an error about the running download.
    for (int i = 0; i < 2; ++i) {
        auto listed =
            base::spawn_task(ioc_.get_executor(), op_->list_styles("tok", account, true), "list")
                .wait();
        ASSERT_TRUE(listed.ok()) << listed.error().chain();
    }
    // The explicit request is refused while the automatic download runs.
    EXPECT_EQ(start("tok", false).error().status(), 409);
    const auto fetched = until_completed();
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.back().name, "edit_model_download_completed");
    EXPECT_TRUE(fs::exists(file_of(link)));
    std::size_t model_requests = 0;
    // Counted by target, because the listings add requests of their own to the total.
    for (const auto& r : cloud_.requests()) model_requests += r.target == model_of(link) ? 1 : 0;
    EXPECT_EQ(model_requests, 1u);
    // Once on disk, a listing downloads nothing more.
    auto again =
        base::spawn_task(ioc_.get_executor(), op_->list_styles("tok", account, true), "list")
            .wait();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(events_->recv_for(std::chrono::milliseconds(300)).ok());
}

TEST_F(EditOperatorStyles, ThePreEditDownloadsWithTheSignedInUsersCredentials) {
    cloud::AuthStore auth;
    // The context is made while nobody is signed in, and the same one is used after the sign-in.
    // The later download succeeds, so the context sees what is set on auth afterwards instead of a
    // snapshot.
    auto context = std::make_shared<const ModelLoadContext>(ModelLoadContext{nullptr, auth});
    const auto link = base::Uuid::new_v4();
    cloud_.on("GET", model_of(link), model(packed_));
    const data::PreEditStyle trained{style_, link};
    auto fetch = [&] {
        return base::spawn_task(ioc_.get_executor(), op_->download_model(trained, context), "fetch")
            .wait();
    };
    // Signed out: nothing reaches the cloud service, and the failure says why.
    EXPECT_FALSE(fetch().ok());
    EXPECT_EQ(cloud_.request_count(), 0u);
    // A download that fails before any request is still closed with a completion event, so whoever
    // follows the events is not left waiting.
    const auto signed_out = until_completed();
    ASSERT_FALSE(signed_out.empty());
    EXPECT_EQ(signed_out.back().name, "edit_model_download_completed");
    EXPECT_TRUE(capture_->contains(base::log::Level::Warn,
                                   "Failed to download edit model when loading the model: "
                                   "Not signed in to the cloud service"));
    // Signed in later: the same context downloads with the new credentials.
    auth.set({"tok-2", "1", "user"});
    auto fetched = fetch();
    ASSERT_TRUE(fetched.ok()) << fetched.error().chain();
    EXPECT_TRUE(op_->is_model_cached(trained));
    // The count covers the whole test, so the attempt made while signed out added nothing. The
    // header is looked up with another capitalisation than in the download test, and the stored
    // token gets its "Bearer " prefix on the way.
    ASSERT_EQ(cloud_.request_count(), 1u);
    EXPECT_EQ(cloud_.requests().front().header("Authorization"), "Bearer tok-2");
}

// The generated colour and levelling networks, installed once for the whole binary: the
// edit operator's loader reads the levelling network from the installed model roots.
bool install_levelling_model() {
    // A local static is initialised once, even with several threads calling, and the outcome is
    // kept: later calls return the same answer without installing anything again.
    static const bool installed = [] {
        if (ml::get_model_dirs().ok()) return false;  // someone else's roots
        // Static because the installed directories are used after this function has returned.
        static const ml::testing::ModelRoots roots;   // lives as long as the process
        roots.add_bytes("rotation", xor_stream::testing::read_file(fs::path(TAVO_TEST_MODELS_DIR) /
                                                                   "rotation.onnx"));
        ml::set_model_dirs(roots.dirs());
        return true;
    }();
    return installed;
}

TEST_F(EditOperatorStyles, ConcurrentStyledRendersDownloadAndLoadTheModelOnce) {
    // The levelling network is needed to load a model. If other roots are installed already, they
    // are left as they are and the test is skipped.
    if (!install_levelling_model()) GTEST_SKIP() << "model roots were installed elsewhere";
    style_package::testing::PackageFields fields;
    // A real network this time, unlike the filler bytes in packed_, because here the load has to
    // succeed.
    fields.onnx_model =
        xor_stream::testing::read_file(fs::path(TAVO_TEST_MODELS_DIR) / "colour_v1.onnx");
    fields.pre_applied_parameters = "<x/>";
    fields.version_string = "1.0.0";
    const auto bytes =
        xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
    const auto link = base::Uuid::new_v4();
    // The delay keeps the first caller's download open while the second caller arrives, so the two
    // really overlap.
    cloud_.on("GET", model_of(link),
              model(std::string(bytes.begin(), bytes.end()), std::chrono::milliseconds(300)));

    cloud::AuthStore auth;
    auth.set({"tok", "1", "user"});
    auto slot = std::make_shared<scan::EditModelLoaderSlot>();
    // The service reaches the operator through this slot, so the loader is installed before the
    // service is used.
    ASSERT_TRUE(slot->install(op_));
    auto service = std::make_shared<scan::project::pre_edit::StyledRenderService>(
        std::make_shared<scan::project::pre_edit::IntermediateDngCells>(),
        scan::project::pre_edit::ModelLoading{
            slot, std::make_shared<const ModelLoadContext>(ModelLoadContext{nullptr, auth}), {}});
    const data::PreEditStyle style{style_, link};
    // Both tasks are spawned before either is waited for; waiting in between would run them one
    // after the other and prove nothing about sharing.
    auto first = base::spawn_task(ioc_.get_executor(), service->ensure_model(style, op_), "a");
    auto second = base::spawn_task(ioc_.get_executor(), service->ensure_model(style, op_), "b");
    const auto a = first.wait();
    const auto b = second.wait();
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_NE(a->model, nullptr);
    // The same pointer, not merely an equal model: both callers hold the one loaded instance.
    EXPECT_EQ(a->model, b->model);
    EXPECT_TRUE(fs::exists(file_of(link)));
    // The style names its sharelink, so no listing is needed and the model itself is the only
    // request.
    EXPECT_EQ(cloud_.request_count(), 1u);
    std::size_t loaded_lines = 0;
    for (const auto& r : capture_->records()) {
        // rfind with position 0 tests for a prefix; the rest of the line holds the load time,
        // which varies.
        loaded_lines +=
            r.message.rfind("edit model for style " + style_.to_hyphenated() + " loaded in ", 0) ==
                    0
                ? 1
                : 0;
    }
    EXPECT_EQ(loaded_lines, 1u);
    const auto events = until_completed();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "edit_model_download_completed");
    EXPECT_THAT(http::serialize_jsonapi_document(events.back().document),
                HasSubstr(R"("download_succeeded":true)"));
    EXPECT_FALSE(events_->recv_for(std::chrono::milliseconds(200)).ok());
    // What the two callers shared while loading is dropped once the load is over, so finished
    // loads do not pile up in the service.
    EXPECT_EQ(service->model_load_cell_count(), 0u);
}

TEST_F(EditOperatorStyles, AFailedDownloadAheadOfUseIsAnErrorWithOneCompletion) {
    auto context = std::make_shared<const ModelLoadContext>(ModelLoadContext{
        tavo::edit::style::build_cloud_http_client({cloud_.base_url() + "/", std::nullopt}, "tok")
            .value(),
        std::nullopt});
    const auto link = base::Uuid::new_v4();
    cloud_.on("GET", model_of(link), cloud::testing::FakeReply::empty(404));
    const data::PreEditStyle trained{style_, link};
    auto fetched =
        base::spawn_task(ioc_.get_executor(), op_->download_model(trained, context), "fetch")
            .wait();
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().message(),
              "Failed to download pre-edit model for style " + style_.to_hyphenated());
    const auto events = until_completed();
    std::size_t completions = 0;
    for (const auto& e : events) {
        if (e.name != "edit_model_download_completed") continue;
        ++completions;
        EXPECT_THAT(http::serialize_jsonapi_document(e.document),
                    HasSubstr(R"("download_succeeded":false)"));
    }
    // until_completed() stops at the first completion, so this count alone would not notice a
    // second one. The silence checked on the next line does.
    EXPECT_EQ(completions, 1u);
    EXPECT_FALSE(events_->recv_for(std::chrono::milliseconds(200)).ok());
    // The 404 left no file behind, so the style still counts as not cached and a later attempt
    // will ask again.
    EXPECT_FALSE(fs::exists(file_of(link)));
    EXPECT_FALSE(op_->is_model_cached(trained));
}

// An artist style of the catalogue needs no edit services: its current version comes from
// the edit-resources service into the resource cache.
TEST_F(EditOperatorBuild, AnArtistStyleModelComesFromTheEditResourcesService) {
    const std::string model_target = fmt::format("/res/styles/{}/{}/model.nml", kStyle, kVersion);
    server_.serve("/res/styles/index.json", {Reply::ok(index_doc())});
    style_package::testing::PackageFields fields;
    fields.onnx_model = std::vector<std::uint8_t>(64, 9);
    fields.pre_applied_parameters = "<x/>";
    const auto packed =
        xor_stream::testing::obfuscate(style_package::testing::build_style_package(fields));
    const std::string artist_model(packed.begin(), packed.end());
    server_.serve(model_target, {Reply::ok(artist_model)});
    auto in = inputs(server_.base_url() + "/res/");
    // Taken before the inputs are moved, so the events of the download started below are all
    // received.
    auto events = in.notifier->sender().subscribe();
    auto op = EditOperator::create(std::move(in));
    ASSERT_TRUE(op.ok()) << op.error().chain();
    ASSERT_TRUE(eventually([&] { return (*op)->style_index().version == 18; }));
    // The catalogue's current version, whatever trained version the pre-edit style names.
    EXPECT_EQ((*op)->model_identifier({*base::Uuid::parse(kStyle), base::Uuid::new_v4()}),
              *base::Uuid::parse(kVersion));
    // No cloud service is set up here, yet the download starts: for a catalogue style the token is
    // passed along but the model comes from the resource server.
    const auto started = base::spawn_task(ioc_.get_executor(),
                                          (*op)->download_style_model(
                                              "tok", *base::Uuid::parse(kStyle), /*force=*/true),
                                          "download")
                             .wait();
    ASSERT_TRUE(started.ok()) << started.error().chain();
    std::optional<sse::SseEvent> completed;
    // Progress events are skipped. The loop ends at the completion or after ten seconds without an
    // event, and the check after it tells the two apart.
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
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cached), {}), artist_model);
}

TEST_F(EditOperatorBuild, WithoutEditServicesTheStyleCallsSaySo) {
    auto in = inputs("");
    auto events = in.notifier->sender().subscribe();
    auto op = EditOperator::create(std::move(in));
    ASSERT_TRUE(op.ok());
    const auto style = base::Uuid::new_v4();
    // The three calls return different types. Only the error matters, so the one from the listing
    // is wrapped again as a result without a value, and one loop can check them all.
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
    // The refused calls left no directory for the style in the workspace.
    EXPECT_FALSE(fs::exists(dir_.path() / "models" / style.to_hyphenated()));
}

}  // namespace
}  // namespace tavo::engine::operators
