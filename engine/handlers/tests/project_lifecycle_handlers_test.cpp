// Creating, changing, rescanning, archiving and deleting projects, their shoot type and
// their cover, through the projects route set on a real operator over a temporary
// database, with a scanner queue and a drive list of the test's own.

#include "engine/handlers/project_lifecycle.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/cache/project_cover.hpp"
#include "engine/handlers/projects.hpp"
#include "engine/http/handlers.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/projects.hpp"
#include "os/disk.hpp"
#include "os/tests/fake_disks.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::projects::project_lifecycle_handlers_test {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using nlohmann::json;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using Kind = engine::scan::ScanReason::Kind;
using os::testing::FakeDisks;

// Sends HTTP requests through the projects route tree and checks the reply, the rows left in the
// database and the scans put on the queue. The fixture builds a real operator and scanner over a
// temporary directory and keeps three handles for the tests: the receiving end of the scan queue,
// the table of fake drives and the record of which project is being scanned. A test seeds rows
// first, sends a request with serve or create, then reads the outcome. Reading the queue empties
// it, so each look at it covers just the requests since the previous one.
constexpr const char* kHost = "127.0.0.1:33045";

class LifecycleRoutesTest : public ::testing::Test {
  protected:
    // The initializer list takes the pool from main, so main has to be declared before registry.
    // The rest is built in the body because the scanner, the operator and the routes depend on one
    // another in that order.
    LifecycleRoutesTest()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          blocking(std::make_shared<base::BlockingPool>("test-blocking", 2)),
          disks(std::make_shared<FakeDisks>()) {
        // The scanner gets the sending end and the fixture keeps the receiving end, so a test sees
        // exactly what was queued. The optional is there because the receiver does not exist until
        // this point in the body.
        auto [queue_tx, queue_rx] = base::mpsc::unbounded<engine::scan::ProjectScanRequest>();
        queue.emplace(std::move(queue_rx));
        // For the other channels just the first half of each pair is kept, so what goes through
        // them is not observed here. The last field shares running with the fixture, which lets a
        // test pretend that a scan is under way.
        auto scanner = std::make_shared<scan::scanner::Scanner>(scan::scanner::ScannerChannels{
            {},
            std::move(queue_tx),
            base::mpsc::bounded<engine::scan::WatchCmd>(8).first,
            base::watch::channel(engine::scan::ScanOrder{}).first,
            base::mpsc::bounded<std::shared_ptr<engine::scan::PauseBarrier>>(1).first,
            std::make_shared<engine::scan::MountedDrives>(),
            base::broadcast::channel<engine::scan::DriveEvent>(8).first,
            {},
            running});
        fs::create_directories(dir.path() / "covers");
        fs::create_directories(shoot());
        fs::create_directories(card() / "DCIM");
        // Two drives are mounted: the root, which holds the shoot folder, and the card folder
        // inside the temporary directory. A path under the card also lies under the root, so the
        // memory card test depends on the closer mount being chosen.
        disks->add("/", {{"DAVolumePath", std::string("file:///")},
                         {"DADeviceVendor", std::string("Samsung")},
                         {"DADeviceModel", std::string("SSD 990 PRO")}});
        disks->add(card().string(), {{"DAVolumePath", "file://" + card().string()},
                                     {"DADeviceVendor", std::string("Apple")},
                                     {"DADeviceModel", std::string("SD Card Reader")}});

        filters::ProjectsContext context;
        context.bundle.project = std::make_shared<operators::ProjectsOperator>(
            registry, scanner, dir.path() / "covers", nullptr,
            base::mpsc::unbounded<base::Uuid>().first);
        context.blocking = blocking;
        // The fake drives go to the handlers, not to the operator, while the operator comes in
        // through the context. Both must be ready here, since the context is moved away.
        tree = filters::projects_routes(std::move(context), handlers(disks));
    }

    fs::path shoot() const { return dir.path() / "Wedding"; }
    fs::path card() const { return dir.path() / "CARD"; }

    // The JSON:API content type is added just when there is a body, and it must be added before
    // the headers are moved into the request. Requests without a body, such as a rescan, go out
    // with no content type.
    http::Reply serve(const std::string& method, const std::string& target,
                      const std::string& body = "", http::Headers headers = {}) {
        if (!body.empty()) headers.emplace_back("content-type", "application/vnd.api+json");
        http::Request request(method, target, std::move(headers));
        if (!body.empty()) request.set_body(body);
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }
    http::Reply create(const std::string& query, const std::string& body,
                       const std::string& host = kHost) {
        return serve("POST", "/projects" + query, body, {{"host", host}});
    }

    // The (project, kind) of every scan queued since the last call.
    std::vector<std::pair<base::Uuid, Kind>> queued() {
        // Reads until the queue has nothing more to give, without waiting. A second call straight
        // after returns an empty list, so a test that skips a call leaves its scans to show up in
        // the next comparison.
        std::vector<std::pair<base::Uuid, Kind>> out;
        for (auto r = queue->try_recv(); r.ok(); r = queue->try_recv())
            out.emplace_back(r.value().project_id, r.value().reason.kind());
        return out;
    }
    // Project n with the given status.
    void project(int n, std::int32_t status = 0) {
        // The row is inserted with its default status and then overwritten, so leaving out the
        // argument gives status 0. The same n gives the same id through uid in a URL and through
        // lit in SQL.
        main.project(n);
        main.exec(fmt::format("UPDATE projects SET status = {} WHERE id = {}", status, lit(n)));
    }

    static json body(const http::Reply& reply) { return json::parse(reply.body); }
    // The details of an error document, outermost first.
    static std::vector<std::string> details(const http::Reply& reply) {
        std::vector<std::string> out;
        const json doc = body(reply);
        for (const auto& e : doc.at("errors")) out.push_back(e.at("detail"));
        return out;
    }
    static std::string resource(const std::string& type, const std::string& id,
                                const json& attributes) {
        return json{{"data", {{"type", type}, {"id", id}, {"attributes", attributes}}}}.dump();
    }
    // The document carries the id uid(99), which the server is expected to replace with one of its
    // own. A test can therefore tell a generated id from one copied out of the request.
    std::string new_project(const fs::path& path) const {
        return resource("project", uid(99).to_hyphenated(),
                        {{"name", "W"}, {"path", path.string()}, {"generate_previews", false}});
    }

    ::tavo::db::testing::TempDir dir;
    // Members are destroyed in reverse order: the routes go first and the temporary directory
    // last, after whatever may still use files in it. Keep main above registry for the same kind
    // of reason at construction.
    TestDb main;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::shared_ptr<base::BlockingPool> blocking;
    std::shared_ptr<FakeDisks> disks;
    std::optional<base::mpsc::Receiver<engine::scan::ProjectScanRequest>> queue;
    std::shared_ptr<scan::RunningProject> running = std::make_shared<scan::RunningProject>();
    http::BoxedFilter tree;
};

TEST_F(LifecycleRoutesTest, CreationAnswers201WithTheNewIdAndItsLocation) {
    const auto reply = create("?_skip_disk_detect=false", new_project(shoot()));
    ASSERT_EQ(reply.status, 201u) << reply.body;
    const json doc = body(reply);
    ASSERT_EQ(doc.size(), 1u);
    const json& data = doc.at("data");
    EXPECT_EQ(data.at("type"), "project");
    const std::string id = data.at("id");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_NE(id, uid(99).to_simple());
    EXPECT_EQ(data.at("attributes").at("asset_count"), 0);
    // The body gives the id as 32 plain digits while the Location header uses the hyphenated form,
    // so the text is parsed once and then written out again for the comparison.
    const auto stored = base::Uuid::parse(id);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(reply.header("location"),
              fmt::format("http://{}/projects/{}", kHost, stored->to_hyphenated()));
    EXPECT_EQ(reply.header("content-type"), "application/vnd.api+json");
    // A new project queues exactly one scan, of kind Resume, under the id just handed out and not
    // the one that the client sent.
    EXPECT_EQ(queued(), (std::vector<std::pair<base::Uuid, Kind>>{{*stored, Kind::Resume}}));
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(LifecycleRoutesTest, TheMemoryCardTestRunsOnlyWhenAskedForAndAFailingTestOnlyWarns) {
    const std::string on_card = new_project(card() / "DCIM");
    const auto refused = create("?_skip_disk_detect=false", on_card);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(details(refused),
              std::vector<std::string>{"Destination is considered a digital card"});
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects"), 0);
    EXPECT_TRUE(queued().empty());

    // Without the query, or with "true", the test does not run.
    EXPECT_EQ(create("", on_card).status, 201u);
    // The same folder is used twice and both requests succeed, so a path that another project
    // already has is no reason for refusal.
    EXPECT_EQ(create("?_skip_disk_detect=true", on_card).status, 201u);

    // No drive holds the path: one warning, and the project is created.
    disks->table.emplace();
    // The capture has to be in place before the request, because the warning is logged while the
    // request is handled.
    base::log::ScopedCapture capture;
    EXPECT_EQ(create("?_skip_disk_detect=false", new_project(shoot())).status, 201u);
    EXPECT_TRUE(capture->contains(
        Level::Warn, fmt::format("Failed to determine drive type for {}: ", shoot().string())));
    // Two projects on the card plus the one made without drive information give 3. The refused
    // request left no row.
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects"), 3);
}

// The first case breaks two things at once, a bad Host and a null document, and the Host error
// must win. The later cases have a valid Host and one fault each. None may leave a row or queue a
// scan.
TEST_F(LifecycleRoutesTest, CreationChecksHostDocumentResourceAndFolderInThatOrder) {
    struct Case {
        const char* label;
        std::string host;
        std::string body;
        unsigned status;
        std::vector<std::string> details;  // the first ones of the error document
    };
    const std::string valid = new_project(shoot());
    const std::vector<Case> cases = {
        {"a Host that makes no URL comes first",
         "exa mple:99",
         R"({"data":null})",
         400,
         {"Failed to parse host from Host header 'exa mple:99', project not created"}},
        {"no data", kHost, R"({"data":null})", 400, {"Request document has no data attribute"}},
        {"an array, even of one",
         kHost,
         R"({"data":[)" + json::parse(valid)["data"].dump() + "]}",
         400,
         {"Expected a single data value in JSON:API request"}},
        {"a plural type is 400 here",
         kHost,
         resource("projects", uid(1).to_hyphenated(),
                  {{"name", "W"}, {"path", shoot().string()}, {"generate_previews", false}}),
         400,
         {"Failed to parse project resource", R"(Resource has invalid type, should be "project")"}},
        {"no generate_previews",
         kHost,
         resource("project", uid(1).to_hyphenated(), {{"name", "W"}, {"path", shoot().string()}}),
         400,
         {"Failed to parse project resource"}},
        {"a folder that is not there",
         kHost,
         new_project(dir.path() / "missing"),
         400,
         {fmt::format("'{}' is not an existing folder", (dir.path() / "missing").string())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto reply = create("?_skip_disk_detect=false", c.body, c.host);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const auto got = details(reply);
        // The check must stop the test body here: with fewer details than expected, the range
        // built on the next line would run past the end of got.
        ASSERT_GE(got.size(), c.details.size());
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.details.size()), c.details);
    }
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects"), 0);
    EXPECT_TRUE(queued().empty());
}

TEST_F(LifecycleRoutesTest, UpdatesAnswer204AndRefuseBadResources) {
    project(1, 0x16f);
    const std::string p = "/projects/" + uid(1).to_hyphenated();
    const std::string id = uid(1).to_simple();

    // The path has the wrong type here and the update still succeeds, so a rename does not depend
    // on a valid path. It also queues no scan, unlike the style change below.
    auto renamed = serve("PATCH", p, resource("project", id, {{"name", "Renamed"}, {"path", 5}}));
    EXPECT_EQ(renamed.status, 204u) << renamed.body;
    EXPECT_TRUE(renamed.body.empty());
    EXPECT_EQ(main.text("SELECT name FROM projects"), "Renamed");
    EXPECT_TRUE(queued().empty());

    const json style = {{"style_id", uid(7).to_hyphenated()}};
    // A change of style alters what was derived from the photos, and it queues one Rederive scan.
    // The document id has no hyphens while the URL has them, so the two are compared as ids and
    // not as text.
    EXPECT_EQ(serve("PATCH", p, resource("project", id, {{"primary_style", style}})).status, 204u);
    EXPECT_EQ(queued(), (std::vector<std::pair<base::Uuid, Kind>>{{uid(1), Kind::Rederive}}));

    struct Case {
        std::string body;
        unsigned status;
        std::string detail;
    };
    // The second case has both a wrong type and a malformed style and gets 409, so the type is
    // judged before the attributes. An id that cannot be parsed gives 400, while a valid id of
    // another project gives 409.
    const std::vector<Case> refused = {
        {R"({"data":null})", 400, "Request document has no data attribute"},
        {resource("projects", id, {{"primary_style", 5}}), 409, "Failed to parse project resource"},
        {resource("project", id, {{"primary_style", {{"model_id", nullptr}}}}), 400,
         "Failed to parse project resource"},
        {resource("project", "abc", {{"name", "x"}}), 400, "Failed to parse project resource"},
        {resource("project", uid(2).to_simple(), {{"name", "x"}}), 409,
         "Resource id doesn't match id given in URL"},
    };
    for (const auto& c : refused) {
        const auto reply = serve("PATCH", p, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(details(reply).at(0), c.detail) << c.body;
    }
    EXPECT_EQ(main.text("SELECT name FROM projects"), "Renamed");

    const std::string unknown = "/projects/" + uid(9).to_hyphenated();
    // The URL and the document name the same id, so the mismatch check passes and the request gets
    // as far as the missing row.
    const auto missing =
        serve("PATCH", unknown, resource("project", uid(9).to_simple(), {{"name", "x"}}));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(details(missing).at(0),
              fmt::format("Project {} not found in the database", uid(9).to_hyphenated()));
}

TEST_F(LifecycleRoutesTest, ShootTypeChecksRunInOrder) {
    project(1);
    const std::string p = "/projects/" + uid(1).to_hyphenated() + "/shoot_type";
    const std::string id = uid(1).to_simple();
    struct Case {
        std::string body;
        unsigned status;
        std::string detail;
    };
    // From the third case on, each document mends the fault that the one before was refused for.
    // With type projects, id abc and no attributes the type is reported; with the type mended, the
    // id; then the mismatch with the URL, then the missing attribute, and last its wrong kind.
    // Swapping two checks would change an answer.
    const std::vector<Case> cases = {
        {R"({"data":null})", 400, "Request document has no data attribute"},
        {R"({"data":[]})", 400, "Expected a single data value in JSON:API request"},
        // The type is tested first, whatever the id.
        {resource("projects", "abc", json::object()), 409, "Failed to parse project resource"},
        // The id before the attribute.
        {resource("project", "abc", json::object()), 400, "Resource id is not a valid UUID"},
        {resource("project", uid(2).to_simple(), json::object()), 409,
         "Resource id doesn't match id given in URL"},
        {resource("project", id, json::object()), 400, "Missing 'shoot_type' attribute"},
        {resource("project", id, {{"shoot_type", 3}}), 400,
         "Attribute 'shoot_type' must be a string or null"},
    };
    for (const auto& c : cases) {
        const auto reply = serve("PUT", p, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(details(reply).at(0), c.detail) << c.body;
    }
    EXPECT_EQ(main.integer("SELECT shoot_type IS NULL FROM projects"), 1);

    EXPECT_EQ(serve("PUT", p, resource("project", id, {{"shoot_type", "wedding"}})).status, 204u);
    // Joining the columns checks both at once: wedding followed by source 1 reads wedding1. Had
    // either been NULL, the joined value would be NULL too.
    EXPECT_EQ(main.text("SELECT shoot_type || shoot_type_source FROM projects"), "wedding1");
    EXPECT_EQ(serve("PUT", p, resource("project", id, {{"shoot_type", nullptr}})).status, 204u);
    // A null clears the source together with the type. The expression is 1 just when both columns
    // are NULL.
    EXPECT_EQ(main.integer("SELECT shoot_type IS NULL AND shoot_type_source IS NULL FROM projects"),
              1);

    const auto unknown = serve("PUT", "/projects/" + uid(9).to_hyphenated() + "/shoot_type",
                               resource("project", uid(9).to_simple(), {{"shoot_type", "x"}}));
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(details(unknown).at(0),
              fmt::format("Project {} not found in the database", uid(9).to_hyphenated()));
}

TEST_F(LifecycleRoutesTest, RescanModesFromTheQuery) {
    // The two statuses differ in one bit: 0x16f is 0x6f with 0x100 added. That bit decides the
    // rederive cases below, where project 1 is accepted and project 2 gets 409.
    project(1, 0x16f);
    project(2, 0x6f);
    struct Case {
        int project;
        std::string query;
        unsigned status;
        std::optional<Kind> queued;
    };
    // An explicit mode wins over shortcut, as the rederive case with shortcut=true shows, and an
    // unknown parameter is ignored. Without a mode, shortcut=true means Update and anything else
    // accepted means Force. Mode names are case-sensitive, shortcut takes no 1 for true, and a
    // repeated mode is refused.
    const std::vector<Case> cases = {
        {1, "", 204, Kind::Force},
        {1, "?shortcut=false", 204, Kind::Force},
        {1, "?shortcut=true", 204, Kind::Update},
        {1, "?mode=rederive&shortcut=true", 204, Kind::Rederive},
        {1, "?mode=update&other=1", 204, Kind::Update},
        {2, "?mode=force", 204, Kind::Force},
        // Incomplete with no scan running (it failed or was cut): the update goes ahead.
        {2, "?shortcut=true", 204, Kind::Update},
        {2, "?mode=rederive", 409, std::nullopt},
        {1, "?mode=Force", 400, std::nullopt},
        {1, "?shortcut=1", 400, std::nullopt},
        {1, "?mode=force&mode=update", 400, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto reply =
            serve("PATCH", "/projects/" + uid(c.project).to_hyphenated() + "/rescan" + c.query);
        EXPECT_EQ(reply.status, c.status) << c.query << ": " << reply.body;
        // A case without a kind expects an empty queue. Since queued drains it, a scan from one
        // case cannot leak into the next.
        std::vector<std::pair<base::Uuid, Kind>> want;
        if (c.queued) want.emplace_back(uid(c.project), *c.queued);
        EXPECT_EQ(queued(), want) << c.query;
    }

    // While its scan runs, the incomplete project is in progress.
    running->set(uid(2));
    const auto busy = serve("PATCH", "/projects/" + uid(2).to_hyphenated() + "/rescan?mode=update");
    EXPECT_EQ(busy.status, 409u) << busy.body;
    EXPECT_NE(busy.body.find("is already in progress"), std::string::npos) << busy.body;
    EXPECT_TRUE(queued().empty());
}

TEST_F(LifecycleRoutesTest, DeleteArchiveAndCover) {
    project(1, 0x16f);
    main.asset(10, 1);
    const std::string p = "/projects/" + uid(1).to_hyphenated();

    // No photo can serve as the cover.
    project(3);
    const auto no_cover = serve("GET", "/projects/" + uid(3).to_hyphenated() + "/cover");
    EXPECT_EQ(no_cover.status, 404u);
    EXPECT_EQ(details(no_cover).at(0),
              fmt::format("Failed to find a cover for project {}", uid(3).to_hyphenated()));
    // A cached cover is served as it is.
    const std::string jpeg = "\xff\xd8\xff\xe0 cover \xff\xd9";
    // The file goes where the cache looks for it, in the folder that the operator was given. The
    // stream is a temporary, so it is flushed and closed at the end of this statement, before the
    // request reads the file.
    std::ofstream(cache::project_cover_file(dir.path() / "covers", uid(1)), std::ios::binary)
        << jpeg;
    const auto cover = serve("GET", p + "/cover");
    EXPECT_EQ(cover.status, 200u);
    EXPECT_EQ(cover.header("content-type"), "image/jpeg");
    EXPECT_EQ(cover.body, jpeg);

    const auto archived = serve("POST", p + "/archive");
    EXPECT_EQ(archived.status, 200u);
    EXPECT_EQ(archived.body, "{}");
    EXPECT_EQ(archived.header("content-type"), "application/vnd.api+json");
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 0);
    // Archiving removes the assets but keeps the project row and adds bit 0x10 to its status:
    // 0x16f becomes 0x17f, with the other bits untouched.
    EXPECT_EQ(main.integer("SELECT status FROM projects WHERE id = " + lit(1)), 0x16f | 0x10);
    // Archiving again is no error, whereas deleting a second time, further down, gives 404 because
    // the row is gone.
    EXPECT_EQ(serve("POST", p + "/archive").status, 200u);
    const auto unknown = serve("POST", "/projects/" + uid(9).to_hyphenated() + "/archive");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(details(unknown).at(0),
              fmt::format("Project {} not found in the database", uid(9).to_hyphenated()));

    const auto deleted = serve("DELETE", p);
    EXPECT_EQ(deleted.status, 204u);
    EXPECT_TRUE(deleted.body.empty());
    // The count is limited to this id because project 3, made for the missing cover, is still in
    // the table.
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM projects WHERE id = " + lit(1)), 0);
    const auto again = serve("DELETE", p);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(details(again).at(0),
              fmt::format("Project {} not found in the database", uid(1).to_hyphenated()));
}

}  // namespace
}  // namespace tavo::engine::handlers::projects::project_lifecycle_handlers_test
