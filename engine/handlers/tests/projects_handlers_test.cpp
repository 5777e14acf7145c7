// The projects list and read through the route set, on a real operator over temporary
// databases, and the error values of bad project requests.

#include "engine/handlers/projects.hpp"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/handlers/project_lifecycle.hpp"
#include "engine/http/handlers.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/projects.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::projects {
namespace {

using nlohmann::json;
using query::testing::TestDb;
using query::testing::uid;

// Runs requests through the projects routes and compares the JSON that comes back, with rows
// placed straight into temporary databases. The constructor wires registry, operator and routes in
// that order, and the registry takes its pool from main, which must therefore be declared first.
// Each test adds its rows, calls serve and parses the reply with body. Where the lifecycle fixture
// passes a scanner, this one passes null, so its requests stay with those that finish without
// queuing a scan. The last test needs no routes and calls the error builders and the rescan mode
// parser directly.
class ProjectsRoutesTest : public ::testing::Test {
  protected:
    ProjectsRoutesTest()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          blocking(std::make_shared<base::BlockingPool>("test-blocking", 2)) {
        filters::ProjectsContext context;
        context.bundle.project = std::make_shared<operators::ProjectsOperator>(
            registry, nullptr, std::shared_ptr<cache::DiskPreviewCache>(), nullptr,
            base::mpsc::unbounded<base::Uuid>().first);
        context.blocking = blocking;
        tree = filters::projects_routes(std::move(context), handlers());
    }

    // No content type is added for a body, so a test can send a wrong one on purpose. Headers come
    // before the body in the argument list.
    http::Reply serve(const std::string& method, const std::string& target,
                      http::Headers headers = {}, const std::string& body = "") {
        http::Request request(method, target, std::move(headers));
        if (!body.empty()) request.set_body(body);
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }

    static json body(const http::Reply& reply) { return json::parse(reply.body); }

    TestDb main;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::shared_ptr<base::BlockingPool> blocking;
    http::BoxedFilter tree;
};

TEST_F(ProjectsRoutesTest, AnEmptyEngineListsNoProjects) {
    const auto reply = serve("GET", "/projects");
    EXPECT_EQ(reply.status, 200u);
    // The whole text is compared: with no projects, data is an empty array and not null or absent.
    EXPECT_EQ(reply.body, R"({"data":[]})");
    EXPECT_THAT(reply.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                   "content-type", "application/vnd.api+json")));
}

TEST_F(ProjectsRoutesTest, ListsMainProjectsThenPackagesWithTheirCounts) {
    TestDb package;
    package.project(30, ", project_type", ", 2");
    main.project(1);
    main.project(2, ", project_type", ", 1");
    main.asset(10, 1);
    main.asset(11, 1);
    // The package is a second database with its own pool, registered together with the ids of the
    // projects it holds. From here on the list has to draw on both databases.
    ASSERT_TRUE(registry->packages.add(uid(30), package.pool(), {uid(30)}).ok());

    const auto reply = serve("GET", "/projects");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json doc = body(reply);
    ASSERT_EQ(doc.size(), 1u);  // `data` alone
    const json& data = doc.at("data");
    ASSERT_EQ(data.size(), 3u);
    for (const auto& r : data) EXPECT_EQ(r.at("type"), "project");
    // The package project must come last. The order of the two main projects is not checked, which
    // is why the counts below are looked up by id and not by position.
    EXPECT_EQ(data[2].at("id"), uid(30).to_simple());
    EXPECT_EQ(data[2].at("attributes").at("read_only"), true);
    for (const auto& r : data) {
        // Both assets belong to project 1, so it counts 2 and the others 0. A total taken over the
        // whole table would give 2 for project 2 as well.
        const int want = r.at("id") == uid(1).to_simple() ? 2 : 0;
        EXPECT_EQ(r.at("attributes").at("asset_count"), want) << r.at("id");
    }

    // A package whose database cannot be read fails the list; nothing partial is sent.
    package.exec("UPDATE projects SET project_type = 7");
    // The main database can still be read at this point, so the package alone turns the whole
    // reply into a 500.
    const auto broken = serve("GET", "/projects");
    EXPECT_EQ(broken.status, 500u);
    EXPECT_EQ(body(broken).at("errors").at(0).at("detail"),
              "Failed to load projects from database");
    EXPECT_EQ(body(broken).count("data"), 0u);
}

TEST_F(ProjectsRoutesTest, ReadsOneProjectInAnyIdForm) {
    // An id with letters, so that the upper-case form differs.
    main.project(1);
    main.exec("UPDATE projects SET id = X'ABCDEF0123456789ABCDEF0123456789'");
    // The asset is inserted by hand because it must refer to the id just written, which is no
    // longer the one that the numbered helper would use.
    main.exec("INSERT INTO assets (id, project_id, status, path) VALUES (" +
              query::testing::lit(10) +
              ", X'ABCDEF0123456789ABCDEF0123456789', 0, '/photos/10.CR3')");
    const std::string hyphenated = "abcdef01-2345-6789-abcd-ef0123456789";
    std::string upper = hyphenated;
    // The cast to unsigned char matters because toupper is undefined for negative values, which a
    // plain char can hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The plain form is wrapped in std::string because the elements of such a list must share one
    // type for the loop to compile. Whatever the spelling in the URL, the reply gives the id in
    // lower case without hyphens.
    for (const std::string& id : {hyphenated, std::string("abcdef0123456789abcdef0123456789"),
                                  "{" + hyphenated + "}", "urn:uuid:" + hyphenated, upper}) {
        const auto reply = serve("GET", "/projects/" + id);
        ASSERT_EQ(reply.status, 200u) << id << ": " << reply.body;
        const json doc = body(reply);
        ASSERT_EQ(doc.size(), 1u);
        EXPECT_EQ(doc.at("data").at("type"), "project");
        EXPECT_EQ(doc.at("data").at("id"), "abcdef0123456789abcdef0123456789");
        EXPECT_EQ(doc.at("data").at("attributes").at("asset_count"), 1);
    }
}

TEST_F(ProjectsRoutesTest, UnknownProjectsAndPathsThatNoRouteTakes) {
    const auto unknown = serve("GET", "/projects/" + uid(9).to_hyphenated());
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(body(unknown).at("errors").at(0).at("detail"), "Project not found");

    struct Case {
        std::string method;
        std::string target;
        http::Headers headers;
        std::string body;
        std::string answer;  // a piece of the rejection's text; empty: not checked
    };
    const http::Headers charset = {{"content-type", "application/vnd.api+json; charset=utf-8"},
                                   {"host", "127.0.0.1"}};
    const http::Headers jsonapi = {{"content-type", "application/vnd.api+json"},
                                   {"host", "127.0.0.1"}};
    // The last case has two faults, a query value that is not a boolean and a null document, and
    // the query is the one reported. In the case before it, the charset parameter alone makes the
    // content type unacceptable.
    const std::vector<Case> rejected = {
        {"GET", "/projects/abc", {}, "", ""},
        {"PUT", "/projects", {}, "", ""},
        {"GET", "/projects/" + uid(1).to_hyphenated() + "/assets/x", {}, "", ""},
        // The content type is refused before the body, which is not even JSON, is read.
        {"POST", "/projects", charset, "{not json", "content-type"},
        {"POST", "/projects?_skip_disk_detect=yes", jsonapi, R"({"data":null})",
         "Invalid query string"},
    };
    for (const auto& c : rejected) {
        const auto reply = serve(c.method, c.target, c.headers, c.body);
        // Any status from 400 to 499 will do, so the test does not pin which code each rejection
        // gets. An empty answer is found in any text, so the last check then passes by itself.
        EXPECT_GE(reply.status, 400u) << c.method << " " << c.target;
        EXPECT_LT(reply.status, 500u) << c.method << " " << c.target;
        EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr("not implemented")))
            << c.method << " " << c.target;
        EXPECT_THAT(reply.body, ::testing::HasSubstr(c.answer)) << c.method << " " << c.target;
    }
}

TEST(ProjectsErrorValues, ResourceHostAndRescanMode) {
    struct ResourceCase {
        data::ResourceError cause;
        unsigned status;
    };
    // A wrong type is a conflict, 409, and the other three faults are 400. The outer message is
    // the same for all four, so the cause is what tells them apart, and it must be kept.
    const std::vector<ResourceCase> resources = {
        {data::ResourceError::invalid_type("project"), 409},
        {data::ResourceError::invalid_id(), 400},
        {data::ResourceError::missing_attribute("name"), 400},
        {data::ResourceError::invalid_attribute("seq"), 400},
    };
    for (const auto& c : resources) {
        const http::RouteError e = project_resource_error(c.cause);
        EXPECT_EQ(e.error().status(), static_cast<int>(c.status)) << c.cause.message();
        EXPECT_EQ(e.error().message(), "Failed to parse project resource");
        ASSERT_NE(e.error().cause(), nullptr);
        EXPECT_EQ(e.error().cause()->message(), c.cause.message());
    }

    const http::RouteError host = host_header_error("exa mple:99", base::Error("invalid host"));
    EXPECT_EQ(host.error().status(), 400);
    EXPECT_EQ(host.error().message(),
              "Failed to parse host from Host header 'exa mple:99', project not created");
    ASSERT_NE(host.error().cause(), nullptr);
    EXPECT_EQ(host.error().cause()->message(), "invalid host");
    // The error is also turned into a reply, to show that its status of 400 reaches the client.
    const http::Reply reply = http::reply_jsonapi_result(http::RouteResult(host));
    EXPECT_EQ(reply.status, 400u);

    EXPECT_EQ(*parse_rescan_mode("force"), RescanMode::Force);
    EXPECT_EQ(*parse_rescan_mode("update"), RescanMode::Update);
    EXPECT_EQ(*parse_rescan_mode("rederive"), RescanMode::Rederive);
    // Names are matched exactly: no change of case, no trimming of the trailing space, and no
    // default for an empty string.
    for (const std::string bad : {"Force", "", "UPDATE", "rederive "}) {
        auto mode = parse_rescan_mode(bad);
        ASSERT_FALSE(mode.ok()) << bad;
        EXPECT_EQ(mode.error().message(),
                  "unknown variant `" + bad + "`, expected one of `force`, `update`, `rederive`");
        // The parser leaves the status unset, so choosing one, such as the 400 of the rescan
        // route, is up to its caller.
        EXPECT_EQ(mode.error().status(), std::nullopt);
    }
    // Writing a mode as text and parsing it again must give the same mode, so a new mode has to be
    // added to both functions.
    for (auto mode : {RescanMode::Force, RescanMode::Update, RescanMode::Rederive})
        EXPECT_EQ(*parse_rescan_mode(to_text(mode)), mode);
}

}  // namespace
}  // namespace tavo::engine::handlers::projects
