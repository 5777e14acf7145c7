// POST /projects/{id}/ai_metadata through the projects route set on a real operator over a
// temporary database: the checks the route answers at once, and the upload it leaves
// running against a fake cloud service and object store on loopback, which marks the
// project submitted only when the document arrived.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/tests/gunzip.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "engine/handlers/projects.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/projects.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::projects::ai_metadata_route_test {
namespace {

namespace fs = std::filesystem;
using cloud::testing::FakeCloud;
using cloud::testing::FakeReply;
using nlohmann::json;
using query::testing::TestDb;
using query::testing::uid;
using namespace std::chrono_literals;

// The text a gzip stream holds; empty when it is not one.
std::string gunzip(const std::string& bytes) { return base::testing::gunzip(bytes).value_or(""); }

// Polls for work that finishes on another thread: up to 500 tries with 10 ms between them, so
// about five seconds at most, then one last check after the final sleep. It returns as soon as the
// condition holds.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Fixture that runs an io_context on its own thread, because the upload goes on after the route
// has replied. Test bodies post a request on the test thread and then poll the database, the log
// or the temp directory to see what the background work did.
class AiMetadataRouteTest : public ::testing::Test {
  protected:
    // The work guard is made before the thread starts; without it run() would return at once,
    // since nothing is queued yet, and later uploads would not be carried out.
    AiMetadataRouteTest()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          blocking(std::make_shared<base::BlockingPool>("test-blocking", 2)),
          work(boost::asio::make_work_guard(runtime)),
          runner([this] { runtime.run(); }) {
        fs::create_directories(dir.path() / "covers");
        // The upload's scratch directory, kept apart from the covers so that temp_empty can check
        // that nothing was left behind.
        fs::create_directories(dir.path() / "tmp");
        main.project(1);
        // The only photo, which is why the first test expects exactly one entry in images.
        main.asset(2, 1, "/shoot/a.jpg");
        // The scanner gets only the first half of each channel and the other halves are dropped
        // here, so no scan engine runs behind it in these tests.
        auto scanner = std::make_shared<scan::scanner::Scanner>(scan::scanner::ScannerChannels{
            {},
            base::mpsc::unbounded<engine::scan::ProjectScanRequest>().first,
            base::mpsc::bounded<engine::scan::WatchCmd>(8).first,
            base::watch::channel(engine::scan::ScanOrder{}).first,
            base::mpsc::bounded<std::shared_ptr<engine::scan::PauseBarrier>>(1).first,
            std::make_shared<engine::scan::MountedDrives>(),
            base::broadcast::channel<engine::scan::DriveEvent>(8).first});
        auto op = std::make_shared<operators::ProjectsOperator>(
            registry, scanner, dir.path() / "covers", nullptr,
            base::mpsc::unbounded<base::Uuid>().first);
        // The session factory reads `configured` and the fake's address when it is called, not
        // when it is set up. A test can therefore switch the cloud off after the fixture is built.
        op->set_ai_metadata_upload(operators::AiMetadataUploadServices{
            runtime.get_executor(), blocking,
            [this](const cloud::AuthStore& store)
                -> base::Result<std::shared_ptr<const cloud::Session>> {
                std::optional<boost::urls::url> base;
                // With `configured` false the base stays empty, which is how the 503 case arises.
                if (configured) base = boost::urls::url(api.base_url());
                TAVO_TRY(auto s, cloud::Session::create(base, store, std::nullopt));
                return std::make_shared<const cloud::Session>(std::move(s));
            },
            dir.path() / "tmp"});
        filters::ProjectsContext context;
        context.bundle.project = op;
        context.blocking = blocking;
        // Tests sign in and out through the fixture's `auth` after this copy is made, so they
        // count on the copy sharing its state.
        context.auth = auth;
        tree = filters::projects_routes(std::move(context), handlers());
    }
    // The guard is dropped, the loop is stopped without waiting for pending work, and the thread
    // is joined. The join must happen here: the members declared after the thread, such as the
    // fakes and the route tree, are destroyed before it, and destroying a joinable std::thread
    // ends the process.
    ~AiMetadataRouteTest() override {
        work.reset();
        runtime.stop();
        runner.join();
    }

    http::Reply post(const base::Uuid& project, const std::string& body,
                     bool with_user_agent = true) {
        http::Headers headers{{"content-type", "application/vnd.api+json"}};
        if (with_user_agent) headers.emplace_back("user-agent", "Tavo/1");
        http::Request request("POST",
                              fmt::format("/projects/{}/ai_metadata", project.to_hyphenated()),
                              std::move(headers));
        request.set_body(body);
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }
    static std::string detail(const http::Reply& reply) {
        // at() throws on a missing member, so a reply that is not in the error format fails the
        // test instead of yielding an empty text.
        return json::parse(reply.body).at("errors").at(0).at("detail");
    }
    // Makes the cloud fake hand out an address on the second fake. Doubled braces are literal ones
    // for fmt; only the single {} is filled in. The address ends in /m.gz?s=1, while the tests
    // look up or answer /m.gz, without the query.
    void offer_upload_url() {
        api.on(
            "GET", "/api/ml-meta-upload/" + uid(1).to_hyphenated(),
            FakeReply::json(200, fmt::format(R"({{"data":{{"type":"uploads","id":"u",)"
                                             R"("attributes":{{"upload-url":"{}/m.gz?s=1"}}}}}})",
                                             store.base_url())));
    }
    // No WHERE clause is needed because the fixture stores a single project.
    std::int64_t submitted() { return main.integer("SELECT submitted FROM projects"); }
    bool temp_empty() const { return fs::is_empty(dir.path() / "tmp"); }

    // zeta comes before alpha on purpose for the first test, which expects them in key order in
    // the uploaded text.
    static constexpr const char* kDocument =
        R"({"data":{"type":"anything","id":"x","attributes":{"zeta":[1,2],"alpha":"a"}}})";

    ::tavo::db::testing::TempDir dir;
    TestDb main;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::shared_ptr<base::BlockingPool> blocking;
    boost::asio::io_context runtime;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    // Declared after the runtime and the guard, since members are built in declaration order and
    // the thread uses the runtime as soon as it starts.
    std::thread runner;
    FakeCloud api;
    FakeCloud store;
    cloud::AuthStore auth;
    bool configured = true;
    http::BoxedFilter tree;
};

TEST_F(AiMetadataRouteTest, TheRouteAnswersAtOnceAndTheUploadMarksTheProjectSubmitted) {
    auth.set({"tok", "2.4.1", "user-7"});
    offer_upload_url();
    store.act_as_object_store();

    const auto reply = post(uid(1), kDocument);
    ASSERT_EQ(reply.status, 204u) << reply.body;
    // The reply says nothing about the upload, so the stored flag is awaited before the object is
    // read.
    ASSERT_TRUE(eventually([&] { return submitted() == 1; }));

    // A missing object becomes an empty text here, which makes the parse below throw and the test
    // fail.
    const auto text = gunzip(store.object("/m.gz").value_or(""));
    const auto doc = json::parse(text);
    EXPECT_EQ(doc.at("project_id"), uid(1).to_hyphenated());
    EXPECT_EQ(doc.at("select_version"), "2.4.1");
    EXPECT_EQ(doc.at("user_id"), "user-7");
    EXPECT_EQ(doc.at("images").size(), 1u);
    // The attributes follow the images, in key order.
    EXPECT_THAT(text, ::testing::EndsWith(R"(],"alpha":"a","zeta":[1,2]})"));
    EXPECT_TRUE(temp_empty());
}

TEST_F(AiMetadataRouteTest, AFailedUploadIsOnlyLoggedAndLeavesTheProjectUnsubmitted) {
    auth.set({"tok", "1", "u"});
    offer_upload_url();
    store.on("PUT", "/m.gz", FakeReply::text(403, "expired"));
    // Installed before the request is posted, so that a warning logged quickly by the other thread
    // is not missed.
    base::log::ScopedCapture log(base::log::Level::Warn);

    // Still 204, because the reply does not wait for the store's 403.
    EXPECT_EQ(post(uid(1), kDocument).status, 204u);
    ASSERT_TRUE(eventually([&] {
        return log->contains(base::log::Level::Warn,
                             "Failed to upload AI metadata for project " + uid(1).to_hyphenated());
    }));
    EXPECT_TRUE(
        log->contains("Pre-signed upload returned non-success status 403 Forbidden: "
                      "expired"));
    EXPECT_EQ(submitted(), 0);
    // Polled, because the temporary file may be removed only after the warning is logged.
    EXPECT_TRUE(eventually([&] { return temp_empty(); }));
}

TEST_F(AiMetadataRouteTest, ChecksAnswerBeforeAnythingStarts) {
    struct Case {
        const char* name;
        bool signed_in;
        bool cloud;
        base::Uuid project;
        std::string body;
        unsigned status;
        std::string detail;
    };
    // Apart from the first, each row breaks one condition. The first breaks two, no sign-in and a
    // bad document, and expects the sign-in message, which fixes the order of those checks.
    const std::vector<Case> cases = {
        {"nobody signed in, whatever the document", false, true, uid(1), R"({"data":[]})", 400,
         "Expected an auth token to be available"},
        {"an array of one resource", true, true, uid(1),
         R"({"data":[{"type":"a","id":"b","attributes":{}}]})", 400,
         "Expected a single data value in JSON:API request"},
        {"no data at all", true, true, uid(1), R"({"meta":{}})", 400,
         "Expected a single data value in JSON:API request"},
        {"an unknown project", true, true, uid(7), kDocument, 404, "Project not found"},
        {"no cloud service configured", true, false, uid(1), kDocument, 503,
         cloud::kCloudNotConfigured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signed_in) {
            auth.set({"tok", "1", "u"});
        } else {
            auth.clear();
        }
        configured = c.cloud;
        const auto reply = post(c.project, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(detail(reply), c.detail);
    }
    // Gives an upload started by mistake time to reach the fake; without the pause the zero counts
    // below could pass too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(api.request_count(), 0u);
    EXPECT_EQ(submitted(), 0);

    // Without a user agent the request never reaches the handler.
    auth.set({"tok", "1", "u"});
    // The last case left this false. Restoring it makes the missing header the only difference
    // from a request that succeeds.
    configured = true;
    EXPECT_NE(post(uid(1), kDocument, false).status, 204u);
    EXPECT_EQ(api.request_count(), 0u);
}

}  // namespace
}  // namespace tavo::engine::handlers::projects::ai_metadata_route_test
