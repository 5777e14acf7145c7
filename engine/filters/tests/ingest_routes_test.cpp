// The ingest route group on its own: which route takes a request, the values its typed
// query hands the handler, and how a request that fits no route is refused.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/filters/route_groups.hpp"
#include "engine/http/handlers.hpp"
#include "engine/http/tests/run_sync.hpp"

namespace tavo::engine::filters::ingest_table {
namespace {

using http::Headers;
using http::Reply;

std::string text(bool v) { return v ? "true" : "false"; }

// Handlers that answer 200 with their name and the values they received.
IngestHandlers recording() {
    IngestHandlers h;
    h.list = [](const IngestContext&, IngestListQuery q) -> Task {
        co_return Reply::text(200, "list " + q.path.str() + " " + text(q.recursive));
    };
    h.directory_list = [](const IngestContext&, IngestPathQuery q) -> Task {
        co_return Reply::text(200, "directory_list " + q.path.str());
    };
    h.thumb = [](const IngestContext&, IngestThumbQuery q) -> Task {
        co_return Reply::text(200, "thumb " + q.doc_str + " " + std::to_string(q.min_size));
    };
    h.metadata = [](const IngestContext&, JsonApiDocument) -> Task {
        co_return Reply::text(200, "metadata");
    };
    h.ingest = [](const IngestContext&, engine::ingest::IngestBody, IngestStartQuery q) -> Task {
        co_return Reply::text(200, "ingest " + text(q.check_available_space));
    };
    h.resume = [](const IngestContext&, base::Uuid id) -> Task {
        co_return Reply::text(200, "resume " + id.to_simple());
    };
    h.incomplete = [](const IngestContext&) -> Task { co_return Reply::text(200, "incomplete"); };
    h.del = [](const IngestContext&, base::Uuid id) -> Task {
        co_return Reply::text(200, "delete " + id.to_simple());
    };
    h.stop = [](const IngestContext&, base::Uuid id) -> Task {
        co_return Reply::text(200, "stop " + id.to_simple());
    };
    h.destinations = [](const IngestContext&, IngestDestinationsQuery q) -> Task {
        co_return Reply::text(200, "destinations " + (q.path ? q.path->str() : "-"));
    };
    h.sessions = [](const IngestContext&, IngestSessionsQuery q) -> Task {
        co_return Reply::text(200, "sessions " + q.path.str() + " " + text(q.recursive) + " " +
                                       std::to_string(q.session_gap_minutes));
    };
    return h;
}

const std::string ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string ID_HEX = "67e5504410b1426f9247bb680e5fe0c8";
const std::string DOC = R"({"data":{"type":"ingest","id":"1"}})";
const Headers CT = {{"content-type", "application/vnd.api+json"}};

struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::string> body;
    unsigned status;
    std::string answer;  // the handler's text; empty: no handler may run
};

// The reply as the server sends it, rejections answered as the server answers them.
Reply serve(const http::BoxedFilter& tree, const Case& c) {
    http::Request request(c.method, c.target, c.headers);
    if (c.body) request.set_body(*c.body);
    auto outcome = http::testing::run_filter(tree, request);
    if (!outcome.is_reply()) outcome = http::handle_rejection(std::move(outcome.rejection()));
    return http::testing::final_reply(std::move(outcome));
}

void check(const std::vector<Case>& cases) {
    const auto tree = ingest_routes({}, recording());
    for (const auto& c : cases) {
        const Reply reply = serve(tree, c);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.target;
        } else {
            EXPECT_NE(reply.status, 200u) << c.method << " " << c.target << " ran " << reply.body;
        }
    }
}

TEST(IngestRoutes, EveryRouteWithItsQueryDefaults) {
    check({
        {"GET", "/ingest/list?_path=/card", {}, {}, 200, "list /card true"},
        {"GET", "/ingest/list?_path=/card&_recursive=false", {}, {}, 200, "list /card false"},
        // Form decoding: "+" is a blank, escapes are decoded; unknown keys are ignored.
        {"GET",
         "/ingest/list?_path=%2Fmy+card%2FDCIM&other=1",
         {},
         {},
         200,
         "list /my card/DCIM true"},
        {"GET", "/ingest/list/?_path=/c", {}, {}, 200, "list /c true"},
        // A path the request-path check refuses never reaches the handler.
        {"GET",
         "/ingest/directory_list?_path=/c/",
         {},
         {},
         400,
         R"({"errors":[{"status":"400","detail":"`_path` has a doubled or trailing separator"}]})"},
        {"GET",
         "/ingest/list?_path=card",
         {},
         {},
         400,
         R"({"errors":[{"status":"400","detail":"`_path` is not an absolute path"}]})"},
        {"GET", "/ingest/destinations?_path=", {}, {}, 200, "destinations -"},
        // A page (here one of a browser without fetch metadata) reaches no GET with an effect.
        {"GET",
         "/ingest/" + ID + "/stop",
         {{"referer", "http://127.0.0.1:8000/"}},
         {},
         403,
         "CORS request forbidden: only the application may ask for this"},
        {"GET",
         "/ingest/list?_path=/card",
         {{"sec-fetch-site", "same-origin"}},
         {},
         403,
         "CORS request forbidden: only the application may ask for this"},
        {"GET",
         "/ingest/incomplete",
         {{"referer", "http://127.0.0.1:8000/"}},
         {},
         200,
         "incomplete"},
        {"GET", "/ingest/thumb?_asset=%7B%7D", {}, {}, 200, "thumb {} 500"},
        {"GET", "/ingest/thumb?_asset=x&_min_size=0", {}, {}, 200, "thumb x 0"},
        {"GET", "/ingest/thumb?_asset=x&_min_size=%2B64", {}, {}, 200, "thumb x 64"},
        {"PATCH", "/ingest/metadata", CT, DOC, 200, "metadata"},
        {"POST", "/ingest", CT, DOC, 200, "ingest true"},
        {"POST", "/ingest?_check_available_space=false", CT, DOC, 200, "ingest false"},
        {"GET", "/ingest/" + ID + "/resume", {}, {}, 200, "resume " + ID_HEX},
        {"GET", "/ingest/incomplete", {}, {}, 200, "incomplete"},
        {"DELETE", "/ingest/" + ID, {}, {}, 200, "delete " + ID_HEX},
        {"GET", "/ingest/" + ID_HEX + "/stop", {}, {}, 200, "stop " + ID_HEX},
        {"GET", "/ingest/destinations?_path=/d", {}, {}, 200, "destinations /d"},
        {"GET", "/ingest/sessions?_path=/s", {}, {}, 200, "sessions /s true 120"},
        // A negative gap is handed on unchanged.
        {"GET",
         "/ingest/sessions?_path=/s&_recursive=false&_time_gap_minutes=-5",
         {},
         {},
         200,
         "sessions /s false -5"},
    });
}

TEST(IngestRoutes, BadQueriesAreRejectedBeforeAnyHandler) {
    check({
        {"GET", "/ingest/list", {}, {}, 400, ""},
        {"GET", "/ingest/list?_path=/a&_path=/b", {}, {}, 400, ""},
        {"GET", "/ingest/list?_path=/a&_recursive=1", {}, {}, 400, ""},
        {"GET", "/ingest/list?_path=/a&_recursive=True", {}, {}, 400, ""},
        {"GET", "/ingest/list?path=/a", {}, {}, 400, ""},
        {"GET", "/ingest/directory_list", {}, {}, 400, ""},
        {"GET", "/ingest/thumb", {}, {}, 400, ""},
        {"GET", "/ingest/thumb?_asset=x&_min_size=-1", {}, {}, 400, ""},
        {"GET", "/ingest/thumb?_asset=x&_min_size=4294967296", {}, {}, 400, ""},
        {"GET", "/ingest/thumb?_asset=x&_asset=y", {}, {}, 400, ""},
        {"POST", "/ingest?_check_available_space=yes", CT, DOC, 400, ""},
        {"GET", "/ingest/destinations", {}, {}, 400, ""},
        {"GET", "/ingest/sessions?_path=/s&_time_gap_minutes=1.5", {}, {}, 400, ""},
        {"GET", "/ingest/sessions?_path=/s&_time_gap_minutes=9223372036854775808", {}, {}, 400, ""},
    });
}

TEST(IngestRoutes, HeaderAndBodyOfTheDocumentRoutes) {
    check({
        {"PATCH", "/ingest/metadata", {}, DOC, 400, ""},
        {"PATCH",
         "/ingest/metadata",
         {{"content-type", "application/vnd.api+json; charset=utf-8"}},
         DOC,
         400,
         ""},
        {"PATCH", "/ingest/metadata", {{"content-type", "Application/vnd.api+json"}}, DOC, 400, ""},
        {"PATCH", "/ingest/metadata", CT, "", 400, ""},
        {"POST",
         "/ingest",
         {{"content-type", "application/vnd.api+json; charset=utf-8"}},
         DOC,
         400,
         ""},
    });
    // The body is checked before the query: both wrong, the body's error is the answer.
    const auto tree = ingest_routes({}, recording());
    const auto reply =
        serve(tree, {"POST", "/ingest?_check_available_space=1&_check_available_space=1", CT,
                     "not json", 0, ""});
    EXPECT_EQ(reply.status, 400u);
    const auto doc = nlohmann::json::parse(reply.body);
    EXPECT_EQ(doc["errors"][0]["detail"], "Failed to parse body as a JSON:API document")
        << reply.body;
}

TEST(IngestRoutes, RequestsNoRouteTakesAreMethodNotAllowed) {
    check({
        {"GET", "/ingest/nothing", {}, {}, 405, ""},
        {"GET", "/ingest", {}, {}, 405, ""},
        // Paths outside "ingest" are the other groups' to answer.
        {"GET", "/elsewhere", {}, {}, 404, ""},
        {"GET", "/ingest/not-a-uuid/resume", {}, {}, 405, ""},
        // Only DELETE takes /ingest/{id}.
        {"GET", "/ingest/" + ID, {}, {}, 405, ""},
        {"POST", "/ingest/list?_path=/a", {}, {}, 405, ""},
        {"DELETE", "/ingest/" + ID + "/x", {}, {}, 405, ""},
        {"GET", "/ingest/list//?_path=/a", {}, {}, 405, ""},
        {"GET", "/ingest/incomplete/more", {}, {}, 405, ""},
    });
}

}  // namespace
}  // namespace tavo::engine::filters::ingest_table
