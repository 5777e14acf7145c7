/*
 * Runs filters and small route trees on requests built in memory and checks the status, body and
 * headers that come out. A route made by named() answers 200 with its own name followed by the
 * values its filters extracted, so the body of a reply shows both which alternative won and what
 * it received. make() builds a request and serve() runs it through the tree and turns the outcome,
 * a reply or a rejection, into the final reply. Tests that need the rejection itself stop before
 * that last step, and some also read the captured log, since part of the detail goes there and not
 * to the client.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/http/filter.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/run_sync.hpp"

namespace tavo::engine::http {
namespace {

using base::log::Level;
using testing::final_reply;
using testing::run_filter;
namespace asio = boost::asio;

// Written in lower case with hyphens, the form to_hyphenated() gives, so the tests can send other
// spellings of the same id and compare with one text.
const base::Uuid kId = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// With no body given, set_body is not called at all, which is different from setting an empty
// body: the content-length tests depend on a request whose body was never set.
Request make(std::string method, std::string target, Headers headers = {},
             std::optional<std::string> body = std::nullopt) {
    Request r(std::move(method), std::move(target), std::move(headers));
    if (body) r.set_body(*body);
    return r;
}

// named() calls describe() on each value its filters extract, so a filter yielding a new type
// needs an overload here. Those for types from other namespaces, such as std::string, must stand
// before named(): argument-dependent lookup would not find them later.
std::string describe(const base::Uuid& id) { return id.to_hyphenated(); }
std::string describe(const std::string& s) { return s; }
std::string describe(const JsonApiDocument& d) { return serialize_jsonapi_document(d); }
// A request built by make() has no connection behind it, and the upgrade test accordingly expects
// "no-upgrade" even when the headers are right.
std::string describe(const WsUpgrade& u) { return u.upgradable ? "upgradable" : "no-upgrade"; }
std::string describe(const Json& j) { return j.dump(); }
// A query form that reads nothing.
struct EmptyQuery {
    // Succeeds for any query, so a route can include a query filter without its requests needing
    // parameters.
    static base::Result<EmptyQuery> from_query(const QueryParams&) { return EmptyQuery{}; }
};
std::string describe(const EmptyQuery&) { return "query"; }

// A route that answers 200 with a text naming what it received.
template <typename... Fs>
BoxedFilter named(std::string name, Fs... filters) {
    // The handler is a coroutine, and the captured name lives in the closure, not in the
    // coroutine's frame, so the route must outlive a running handler. The values are parameters
    // taken by value and live in the frame.
    return route(std::move(filters)...).to([name](auto... values) -> asio::awaitable<RouteResult> {
        // The fold below appends the values in the order of the filters, each after a space: "get"
        // with one id gives "get 67e55044-...", and a route that extracts nothing gives just its
        // name.
        std::string text = name;
        ((text += " " + describe(values)), ...);
        co_return Reply::text(200, text);
    });
}

// Takes the request by value because run_filter works on a request it can change; each call thus
// starts from a fresh path position, even when one tree is used many times.
Reply serve(const BoxedFilter& f, Request r) { return final_reply(run_filter(f, r)); }

// The check happens while the filter is built, so a wrong literal shows up when the routes are put
// together and not as a route that never matches.
TEST(SegmentFilter, RefusesLiteralsWithSlashes) {
    try {
        (void)segment("assets/style");
        // FAIL returns from the test, so a construction that does not throw cannot pass unnoticed.
        FAIL() << "expected the construction to fail";
    } catch (const std::invalid_argument& e) {
        // what() returns a C string, so STREQ is needed to compare the text and not the pointers.
        EXPECT_STREQ(e.what(), R"(exact path segments should not contain a slash: "assets/style")");
    }
}

// segment() and param() take one path segment each, and end() demands that nothing is left. The
// same id is sent in several spellings to show that param() yields the parsed id and not the text
// from the path.
TEST(PathFilters, SegmentsParametersAndEnd) {
    const auto f = any_of({
        named("all", method(Method::Get), segment("projects"), end()),
        named("get", method(Method::Get), segment("projects"), param(), end()),
        named("root", method(Method::Get), end()),
        named("incomplete", method(Method::Get), segment("ingest"), segment("incomplete"), end()),
        named("resume", method(Method::Get), segment("ingest"), param(), segment("resume"), end()),
    });
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    // A trailing slash counts as something left over, so "/projects/" is 404, while a query string
    // is no part of the path. An id that does not parse is a path that does not match (404), not a
    // bad request. Percent escapes are decoded before parsing: "%7B...%7D" reaches the id parser
    // as "{...}". "/projectsx" shows that a literal must equal the whole segment, not just its
    // beginning.
    const std::vector<Case> cases = {
        {"/projects", 200, "all"},
        {"/projects?x=1", 200, "all"},
        {"/projects/", 404, ""},
        {"/projects/not-a-uuid", 404, ""},
        {"/projects//", 404, ""},
        {"/projects/67e55044-10b1-426f-9247-bb680e5fe0c8", 200, "get " + kId.to_hyphenated()},
        {"/projects/67e5504410b1426f9247bb680e5fe0c8", 200, "get " + kId.to_hyphenated()},
        {"/projects/67E55044-10B1-426F-9247-BB680E5FE0C8", 200, "get " + kId.to_hyphenated()},
        {"/projects/%7B67e55044-10b1-426f-9247-bb680e5fe0c8%7D", 200, "get " + kId.to_hyphenated()},
        {"/projects/urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", 200,
         "get " + kId.to_hyphenated()},
        {"/projects/67e55044-10b1-426f-9247-bb680e5fe0c8/", 404, ""},
        {"/", 200, "root"},
        {"/ingest/incomplete", 200, "incomplete"},
        {"/ingest/67e55044-10b1-426f-9247-bb680e5fe0c8/resume", 200,
         "resume " + kId.to_hyphenated()},
        {"/projectsx", 404, ""},
    };
    for (const auto& c : cases) {
        // Names the target in a failure message, as the expectations in the loop are the same
        // lines for each case.
        SCOPED_TRACE(c.target);
        const auto reply = serve(f, make("GET", c.target));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

// The method filter stands first in each route, yet its refusal may decide the answer only if the
// rest of that route fits the path; otherwise an unknown path would answer 405 because some route
// has another method.
TEST(PathFilters, WrongMethodIsReportedOnlyForAMatchingPath) {
    const auto f = any_of({
        named("all", method(Method::Get), segment("projects"), end()),
        named("create", method(Method::Post), segment("projects"), end()),
        named("primary", method(Method::Put), segment("projects"), param(), segment("duplicates"),
              param(), segment("primary"), end()),
    });
    EXPECT_EQ(serve(f, make("DELETE", "/projects")).status, 405u);
    EXPECT_EQ(serve(f, make("DELETE", "/projects")).body, "HTTP method not allowed");
    // "all" accepts the method but not the path, and the other two refuse the method on paths that
    // do not fit either, so 404 is left.
    EXPECT_EQ(serve(f, make("GET", "/nowhere")).status, 404u);
    EXPECT_EQ(serve(f, make("DELETE", "/projects/" + kId.to_simple() + "/duplicates/" +
                                          kId.to_simple() + "/primary"))
                  .status,
              405u);
    // "x" is not an id, so the route does not fit the path and its wrong method no longer counts:
    // 404, where the same request with two ids got 405.
    EXPECT_EQ(
        serve(f, make("DELETE", "/projects/" + kId.to_simple() + "/duplicates/x/primary")).status,
        404u);
}

// Both routes start with "a", so the second can match "/a/c" only if it starts again from the
// beginning of the path. Continuing where the first one stopped, it would look for "a" at "c" and
// fail.
TEST(OrFilter, TriesAlternativesFromTheSamePathPosition) {
    const auto first = named("first", segment("a"), segment("b"), end());
    const auto second = named("second", segment("a"), segment("c"), end());
    const auto f = or_(first, second);
    EXPECT_EQ(serve(f, make("GET", "/a/c")).body, "second");
    // Nested alternatives are flattened and keep their order.
    const auto g = or_(or_(named("x", segment("a"), end()), named("y", segment("a"), end())),
                       named("z", segment("a"), end()));
    // All three alternatives fit, so the body shows that the innermost, leftmost one is tried
    // first.
    EXPECT_EQ(serve(g, make("GET", "/a")).body, "x");
}

// Once a route has matched and its handler runs, an error from the handler is the answer. Trying
// the next alternative then could run a second handler for one request.
TEST(OrFilter, AHandlerErrorIsNotARejection) {
    int second_runs = 0;
    const auto failing = route(segment("a"), end()).to([]() -> asio::awaitable<RouteResult> {
        co_return HttpError(409, "Busy");
    });
    const auto second = route(segment("a"), end()).to([&]() -> asio::awaitable<RouteResult> {
        // Counted apart from the reply: a second handler that ran and had its result thrown away
        // would not show in the status.
        ++second_runs;
        co_return Reply::text(200, "second");
    });
    base::log::ScopedCapture capture;
    const auto reply = serve(or_(failing, second), make("GET", "/a"));
    EXPECT_EQ(reply.status, 409u);
    EXPECT_EQ(second_runs, 0);
}

// When every alternative refuses, one rejection has to be chosen. The three trees below check the
// rules one by one: 405 yields to a more specific refusal, then the higher status wins, then the
// earlier route.
TEST(OrFilter, CombinesRejectionsByPreference) {
    const auto ct_route = named("ct", method(Method::Patch), segment("p"), end(),
                                exact_header("content-type", "application/vnd.api+json"));
    const auto limit_route =
        named("limit", method(Method::Post), segment("p"), end(), content_length_limit(10));
    const auto get_route = named("get", method(Method::Get), segment("p"), end());
    const auto f = any_of({get_route, ct_route, limit_route});
    // 405 from the other routes gives way to the header rejection.
    const auto r1 = serve(f, make("PATCH", "/p", {{"content-type", "text/plain"}}));
    // The GET and POST routes refuse with 405 and the PATCH route with 400. By number alone 405
    // would win, so it has to be ranked below the others.
    EXPECT_EQ(r1.status, 400u);
    EXPECT_EQ(r1.body, R"(Invalid request header "content-type")");
    // The higher status wins whatever the order.
    const auto g = any_of({named("a", segment("p"), exact_header("x-a", "1")),
                           named("b", segment("p"), content_length_limit(1))});
    const auto r2 = serve(g, make("GET", "/p", {{"x-a", "2"}}));
    // The first route refuses the value "2" with 400 and the second misses the content length with
    // 411; 411 is higher and wins although its route comes later.
    EXPECT_EQ(r2.status, 411u);
    // A tie goes to the earlier route.
    const auto h = any_of({named("a", segment("p"), exact_header("x-a", "1")),
                           named("b", segment("p"), exact_header("x-b", "1"))});
    // Both routes refuse with 400 for a missing header, so only the header named in the body tells
    // which rejection was kept.
    EXPECT_EQ(serve(h, make("GET", "/p")).body, R"(Missing request header "x-a")");
}

// Forwards to a filter but names no leading segment, so that an "or" over such filters
// tries every alternative in turn.
class Opaque final : public FilterNode {
  public:
    explicit Opaque(BoxedFilter inner) : inner_(std::move(inner)) {}
    // Both steps of the inner filter are forwarded, but no leading segment is. Adding that here
    // would let the "or" skip alternatives again, and the comparison in the next test would prove
    // nothing.
    std::optional<Rejection> precheck(Request& request) const override {
        return inner_.precheck(request);
    }
    // Returns the inner awaitable directly instead of awaiting it in a coroutine of its own. The
    // request is passed by reference and must outlive that awaitable.
    asio::awaitable<Outcome> apply(Request& request) const override {
        return inner_.apply(request);
    }

  private:
    BoxedFilter inner_;
};

// Builds the same alternatives twice, once as they are and once wrapped in Opaque, and expects
// equal answers. Skipping routes by their first segment is allowed only as long as nobody can tell
// from the reply, including which rejection is reported.
TEST(OrFilter, AnswersAsIfEveryAlternativeWereTriedInOrder) {
    // Routes needing a fixed first segment, routes that look at a header or a parameter
    // before any segment (so they answer whatever the path), a nested group sharing its
    // segment, the root, and two routes at one path where the first one wins.
    const auto alternatives = [] {
        // The order matters to the expected answers: "first" must precede "second", and the routes
        // that check a header or a parameter first must be tried for any path.
        return std::vector<BoxedFilter>{
            named("all", method(Method::Get), segment("projects"), end()),
            named("get", method(Method::Get), segment("projects"), param(), end()),
            named("header-first", method(Method::Post), exact_header("x-a", "1"),
                  segment("projects"), end()),
            named("param-first", method(Method::Get), param(), segment("cover"), end()),
            BoxedFilter(std::make_shared<const Opaque>(
                any_of({named("g-list", method(Method::Get), segment("g"), end()),
                        named("g-put", method(Method::Put), segment("g"), param(), end())}))),
            any_of({named("h-list", method(Method::Get), segment("h"), end()),
                    named("h-del", method(Method::Delete), segment("h"), end())}),
            named("root", method(Method::Get), end()),
            named("first", method(Method::Get), segment("twice"), end()),
            named("second", method(Method::Get), segment("twice"), end()),
            named("limited", method(Method::Post), segment("upload"), end(),
                  content_length_limit(4)),
            named("late", method(Method::Patch), segment("projects"), param(), end()),
        };
    };
    const auto indexed = any_of(alternatives());
    std::vector<BoxedFilter> wrapped;
    // The temporary vector lives until the loop ends, so its elements can be moved into the
    // wrappers.
    for (auto& alternative : alternatives()) {
        wrapped.push_back(BoxedFilter(std::make_shared<const Opaque>(std::move(alternative))));
    }
    const auto walked = any_of(std::move(wrapped));

    struct Case {
        std::string method, target;
        Headers headers;
        unsigned status;
    };
    const std::string id = kId.to_hyphenated();
    // POST to "/upload" with length 9 is over the limit of 4 and gives 413, although the
    // header-first route also refuses it with 400, as the higher status wins; without a length it
    // is 411 for the same reason. HEAD is served by a GET route. "//projects" has an empty first
    // segment, so it must not be treated as "/projects".
    const std::vector<Case> cases = {
        {"GET", "/projects", {}, 200},
        {"GET", "/projects/" + id, {}, 200},
        {"DELETE", "/projects", {}, 405},
        {"PATCH", "/projects/" + id, {}, 200},
        {"PUT", "/projects/" + id, {}, 405},
        {"POST", "/projects", {{"x-a", "1"}}, 200},
        {"POST", "/projects", {}, 400},  // the header-first route refuses it first
        {"POST", "/nowhere", {}, 400},   // and any other path too
        {"GET", "/nowhere", {}, 404},
        {"GET", "/" + id + "/cover", {}, 200},
        {"GET", "/g", {}, 200},
        {"PUT", "/g/" + id, {}, 200},
        {"DELETE", "/g", {}, 405},
        {"GET", "/h", {}, 200},
        {"DELETE", "/h", {}, 200},
        {"PUT", "/h", {}, 405},
        {"GET", "/", {}, 200},
        {"HEAD", "/", {}, 200},
        {"GET", "/twice", {}, 200},
        {"POST", "/upload", {{"content-length", "9"}}, 413},
        {"POST", "/upload", {}, 411},
        {"GET", "/upload", {}, 405},
        {"GET", "/projectsx", {}, 404},
        {"GET", "//projects", {}, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto reply = serve(indexed, make(c.method, c.target, c.headers));
        // A second, fresh request for the reference tree, since the first one was used up by the
        // indexed tree.
        const auto expected = serve(walked, make(c.method, c.target, c.headers));
        // The fixed status guards against both trees being wrong in the same way; the comparisons
        // below it guard against the index changing the body or headers while the status stays
        // right.
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.status, expected.status);
        EXPECT_EQ(reply.body, expected.body);
        EXPECT_EQ(reply.headers, expected.headers);
    }
    // Both routes answer 200 at this path, so the status alone would not show a changed order.
    EXPECT_EQ(serve(indexed, make("GET", "/twice")).body, "first");
    // A group whose routes all need one segment is itself left out for other segments.
    EXPECT_EQ(any_of({named("a", segment("h"), end()), named("b", segment("h"), param(), end())})
                  .leading_segment(),
              std::optional<std::string_view>("h"));
    // The alternatives start with different segments, or with none, so the whole tree has no
    // single segment by which an outer "or" could leave it out.
    EXPECT_EQ(indexed.leading_segment(), std::nullopt);
}

// Header names match in any case. An error message spells the name as the filter was given it, not
// as the request sent it.
TEST(HeaderFilters, ExactTextAndUuidHeaders) {
    const auto exact = named("ok", jsonapi_content_type());
    EXPECT_EQ(serve(exact, make("GET", "/", {{"Content-Type", "application/vnd.api+json"}})).body,
              "ok");
    // The value is compared as a whole, so even a harmless parameter such as a charset makes it
    // invalid. json_body, tested further down, does accept one.
    EXPECT_EQ(serve(exact,
                    make("GET", "/", {{"content-type", "application/vnd.api+json; charset=utf-8"}}))
                  .body,
              R"(Invalid request header "content-type")");
    EXPECT_EQ(serve(exact, make("GET", "/")).body, R"(Missing request header "content-type")");

    const auto text = named("agent", text_header("user-agent"));
    // A tab is accepted within a text header, while the bytes above ASCII in the next request are
    // refused as invalid.
    EXPECT_EQ(serve(text, make("GET", "/", {{"User-Agent", "Tavo\t1.0"}})).body, "agent Tavo\t1.0");
    EXPECT_EQ(serve(text, make("GET", "/", {{"user-agent", "caf\xc3\xa9"}})).body,
              R"(Invalid request header "user-agent")");

    const auto id = named("account", uuid_header("TavoCore-Account-Id"));
    EXPECT_EQ(serve(id, make("GET", "/", {{"tavocore-account-id", kId.to_simple()}})).body,
              "account " + kId.to_hyphenated());
    EXPECT_EQ(serve(id, make("GET", "/", {{"tavocore-account-id", "nope"}})).body,
              R"(Invalid request header "TavoCore-Account-Id")");
    EXPECT_EQ(serve(id, make("GET", "/")).body, R"(Missing request header "TavoCore-Account-Id")");
}

// The limit applies to the declared length and includes the limit itself: 33554432 passes and
// 33554433 is 413. As it stands before the body filter, a refusal comes without the body being
// read.
TEST(ContentLengthLimit, ChecksTheDeclaredLengthBeforeTheBody) {
    const auto f = named("style", content_length_limit(33554432), jsonapi_document_body());
    // No body is set on these requests: reading it would fail the test below.
    EXPECT_EQ(serve(f, make("POST", "/")).status, 411u);
    EXPECT_EQ(serve(f, make("POST", "/")).body, "A content-length header is required");
    EXPECT_EQ(serve(f, make("POST", "/", {{"Content-Length", "33554433"}})).status, 413u);
    // The number does not fit in 64 bits. It must count as too large (413), not as malformed (400)
    // and not wrap round to a small value; "12x" is the malformed case.
    EXPECT_EQ(serve(f, make("POST", "/", {{"Content-Length", "99999999999999999999999"}})).status,
              413u);
    EXPECT_EQ(serve(f, make("POST", "/", {{"Content-Length", "12x"}})).status, 400u);
    // The declared length is at the limit while the body has two bytes, which shows that the
    // filter goes by the header and does not measure the body.
    const auto ok = serve(f, make("POST", "/", {{"Content-Length", "33554432"}}, "{}"));
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, "style {}");
}

TEST(JsonApiBodyFilter, RejectsBodiesThatAreNotDocuments) {
    const auto f = named("doc", jsonapi_document_body());
    // Stops at the outcome, because the final reply would no longer show which kind of rejection
    // it was.
    auto outcome = [&](std::string body) {
        auto r = make("PATCH", "/", {}, body);
        return run_filter(f, r);
    };
    // This is well-formed JSON, so the refusal comes from the rules for a document and not from
    // the parser.
    auto bad = outcome("{\"data\":{\"type\":\"a\"}}");
    ASSERT_FALSE(bad.is_reply());
    EXPECT_TRUE(bad.rejection().has_custom("JsonApiBodyError"));
    EXPECT_EQ(bad.rejection().debug(), "Rejection(JsonApiBodyError)");
    // The filter itself does not look at the content type.
    auto ok = make("PATCH", "/", {{"content-type", "text/plain"}}, R"({"data":null})");
    // A null "data" is accepted and left out when the document is written again, hence "{}".
    EXPECT_EQ(final_reply(run_filter(f, ok)).body, "doc {}");
}

struct Catalog {
    std::string catalog_path;
    int limit = 0;
};
// at() throws when catalog_path is absent, which makes that field required; value() falls back to
// 0, which makes limit optional.
void from_json(const Json& j, Catalog& c) {
    j.at("catalog_path").get_to(c.catalog_path);
    c.limit = j.value("limit", 0);
}

// Unlike an exact header, the media type may be absent or carry parameters. Only another type is
// refused, with 415, before the content of the body matters.
TEST(JsonBodyFilter, ChecksTheMediaTypeAndDecodes) {
    const auto f = route(json_body<Catalog>()).to([](Catalog c) -> asio::awaitable<RouteResult> {
        co_return Reply::text(200, c.catalog_path + " " + std::to_string(c.limit));
    });
    const std::string body = R"({"catalog_path":"/photos/a.lrcat","limit":3})";
    EXPECT_EQ(serve(f, make("POST", "/", {}, body)).body, "/photos/a.lrcat 3");
    EXPECT_EQ(
        serve(f, make("POST", "/", {{"Content-Type", "application/json; charset=utf-8"}}, body))
            .body,
        "/photos/a.lrcat 3");
    const auto wrong_type = serve(f, make("POST", "/", {{"content-type", "text/plain"}}, body));
    EXPECT_EQ(wrong_type.status, 415u);
    EXPECT_EQ(wrong_type.body, "The request's content-type is not supported");

    base::log::ScopedCapture capture;
    // The body is valid JSON but lacks catalog_path, so decoding fails. The client gets 400 with
    // the reason, and the log gets it at debug level.
    const auto missing = serve(f, make("POST", "/", {}, R"({"limit":1})"));
    EXPECT_EQ(missing.status, 400u);
    EXPECT_TRUE(missing.body.starts_with("Request body deserialize error: ")) << missing.body;
    EXPECT_TRUE(capture->contains(Level::Debug, "request json body error: "));
    EXPECT_EQ(serve(f, make("POST", "/", {}, "{")).status, 400u);
}

struct Paging {
    std::uint64_t offset = 0;
    std::optional<bool> skip;
    // An absent offset is turned into an error by required(), while an absent _skip_disk_detect
    // stays empty. offset is read first, so it is the field reported when both have a problem.
    static base::Result<Paging> from_query(const QueryParams& q) {
        Paging p;
        TAVO_TRY(p.offset, QueryParams::required(q.get_u64("offset"), "offset"));
        TAVO_TRY(p.skip, q.get_bool("_skip_disk_detect"));
        return p;
    }
};

// The client gets one fixed text for a bad query; the field and the value at fault appear only in
// the log, so the details are checked there.
TEST(QueryFilter, DecodesOrRejects) {
    const auto f = route(query<Paging>()).to([](Paging p) -> asio::awaitable<RouteResult> {
        // Three different endings keep an absent flag ("unset") apart from one given as false
        // ("no").
        co_return Reply::text(
            200, std::to_string(p.offset) + (p.skip ? (*p.skip ? " skip" : " no") : " unset"));
    });
    EXPECT_EQ(serve(f, make("GET", "/?offset=5&_skip_disk_detect=true")).body, "5 skip");
    EXPECT_EQ(serve(f, make("GET", "/?offset=%35")).body, "5 unset");

    base::log::ScopedCapture capture;
    const auto missing = serve(f, make("GET", "/"));
    EXPECT_EQ(missing.status, 400u);
    EXPECT_EQ(missing.body, "Invalid query string");
    EXPECT_TRUE(capture->contains(Level::Trace,
                                  "route was called without a query string, defaulting to empty"));
    EXPECT_TRUE(capture->contains(Level::Debug,
                                  "failed to decode query string '': missing field `offset`"));
    EXPECT_EQ(serve(f, make("GET", "/?offset=x")).status, 400u);
    EXPECT_TRUE(capture->contains(
        Level::Debug,
        "failed to decode query string 'offset=x': invalid value `x` for field `offset`"));
    // A repeated field is refused, not settled by taking the first or the last value.
    EXPECT_EQ(serve(f, make("GET", "/?offset=1&offset=2")).status, 400u);

    // One input for four decoding rules: "+" and "%20" both become a space, a name without "=" is
    // kept as a pair, and an invalid escape stays as it was written instead of failing the parse.
    const auto decoded = QueryParams::parse("a=x+y%20z&b&c=%zz");
    // An assertion and not an expectation, as the lines below index into the pairs.
    ASSERT_EQ(decoded.pairs().size(), 3u);
    EXPECT_EQ(decoded.pairs()[0].second, "x y z");
    EXPECT_EQ(decoded.pairs()[1].first, "b");
    EXPECT_EQ(decoded.pairs()[2].second, "%zz");
}

TEST(WsUpgradeFilter, RequiresTheUpgradeHeaders) {
    const auto f = named("ws", segment("analytics_ws"), end(), ws_upgrade());
    // Connection is a list, and "upgrade" is looked for among its entries in any case; the Upgrade
    // value is also matched without regard to case.
    const Headers good = {{"Connection", "keep-alive, Upgrade"},
                          {"Upgrade", "WebSocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // Copies the good headers except one, so that each refused case departs from a valid request
    // in a single point.
    auto without = [&](std::string_view name) {
        Headers h;
        for (const auto& kv : good) {
            if (!iequals(kv.first, name)) h.push_back(kv);
        }
        return h;
    };
    // Removes the old header before adding the new one; otherwise both values would be present and
    // the case would test a duplicate.
    auto with = [&](std::string_view name, std::string value) {
        Headers h = without(name);
        h.emplace_back(std::string(name), std::move(value));
        return h;
    };
    struct Case {
        std::string method;
        Headers headers;
        unsigned status;
        std::string body;
    };
    // The route has no method filter, so the 405 for POST comes from ws_upgrade itself. With no
    // headers at all, the connection header is the one reported, which fixes the order of the
    // checks.
    const std::vector<Case> cases = {
        {"GET", good, 200, "ws no-upgrade"},
        {"POST", good, 405, "HTTP method not allowed"},
        {"GET", {}, 400, R"(Missing request header "connection")"},
        {"GET", with("Connection", "keep-alive"), 400,
         "Connection header did not include 'upgrade'"},
        {"GET", without("Upgrade"), 400, R"(Missing request header "upgrade")"},
        {"GET", with("Upgrade", "h2c"), 400, R"(Invalid request header "upgrade")"},
        {"GET", without("Sec-WebSocket-Version"), 400,
         R"(Missing request header "sec-websocket-version")"},
        {"GET", with("Sec-WebSocket-Version", "8"), 400,
         R"(Invalid request header "sec-websocket-version")"},
        {"GET", without("Sec-WebSocket-Key"), 400, R"(Missing request header "sec-websocket-key")"},
    };
    for (const auto& c : cases) {
        // The target is the same in every case, so the expected body serves to tell them apart.
        SCOPED_TRACE(c.body);
        const auto reply = serve(f, make(c.method, "/analytics_ws", c.headers));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

// The copy is of the shared pointer, so requests share the number behind it: the second one sees
// the first one's increment and answers "2".
TEST(StateFilter, HandsEveryRequestACopyOfTheCapturedValue) {
    auto counter = std::make_shared<int>(0);
    const auto f = route(segment("s"), state(counter))
                       .to([](std::shared_ptr<int> c) -> asio::awaitable<RouteResult> {
                           co_return Reply::text(200, std::to_string(++*c));
                       });
    EXPECT_EQ(serve(f, make("GET", "/s")).body, "1");
    EXPECT_EQ(serve(f, make("GET", "/s")).body, "2");
    // Each request's copy must be gone once its reply is there; a handler kept alive by the route
    // would show up as a higher count.
    EXPECT_EQ(counter.use_count(), 2);  // the test and the route
}

// Describing a tree collects what each filter says about itself, without a request. The routes are
// listed depth first: "folders" is 0, the two inside the nested "or" are 1 and 2, and "drive" is
// 3.
TEST(RouteDescriptions, TheTableListsEachRouteWithWhatItReadsAndThePathsItTakes) {
    // The 200 is read back below as missing_status. path_fields only describes: the request at the
    // end sends "{}" without lrcat_path and is still served.
    static constexpr PathField kFolders[] = {
        {PathPlace::Body, "lrcat_path", R"({"lrcat_path":$P})", 200}};
    // The second entry also sets the last member, read back below as takes_relative; the first
    // leaves it at its default.
    static constexpr PathField kList[] = {{PathPlace::Query, "_path", "_path=$P", 404},
                                          {PathPlace::Query, "_other", "_other=$P", 0, true}};
    const auto routes = any_of({
        named("folders", method(Method::Post), segment("edit"), segment("folders"), end(),
              path_fields(kFolders), text_header("authorization"), uuid_header("account"),
              json_body<Json>()),
        or_(named("list", method(Method::Get), segment("ingest"), param(), segment("list"), end(),
                  path_fields(kList), query<EmptyQuery>()),
            named("plain", method(Method::Patch), segment("projects"), param(), end(),
                  jsonapi_content_type(), jsonapi_document_body())),
        named("drive", method(Method::Get), segment("scan"), end(), ws_upgrade()),
    });
    // The outer layers list what they hold.
    const auto described = describe_routes(wrap_route_tree(routes, build_cors_config({}, {})));
    ASSERT_EQ(described.size(), 4u);

    EXPECT_EQ(described[0].method, "POST");
    EXPECT_EQ(described[0].path, "/edit/folders");
    // json_body adds this header to the description by itself; the route names no content type.
    EXPECT_EQ(
        described[0].headers,
        (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
    // Headers read for their value have no fixed content to list, so they are kept by name, in
    // filter order and apart from the headers with a required value.
    EXPECT_EQ(described[0].read_headers, (std::vector<std::string>{"authorization", "account"}));
    ASSERT_EQ(described[0].path_fields.size(), 1u);
    EXPECT_EQ(described[0].path_fields[0].field, "lrcat_path");
    EXPECT_EQ(described[0].path_fields[0].missing_status, 200u);
    EXPECT_FALSE(described[0].websocket);

    EXPECT_EQ(described[1].method, "GET");
    // A parameter has no literal text, so it appears as "{id}" in its place in the path.
    EXPECT_EQ(described[1].path, "/ingest/{id}/list");
    ASSERT_EQ(described[1].path_fields.size(), 2u);
    EXPECT_EQ(described[1].path_fields[1].sample, "_other=$P");
    EXPECT_TRUE(described[1].path_fields[1].takes_relative);

    EXPECT_EQ(described[2].method, "PATCH");
    EXPECT_EQ(described[2].path, "/projects/{id}");
    // Here the header comes from jsonapi_content_type; the body filter beside it does not look at
    // the content type.
    EXPECT_EQ(described[2].headers, (std::vector<std::pair<std::string, std::string>>{
                                        {"content-type", std::string(kJsonApiMediaType)}}));
    EXPECT_TRUE(described[2].path_fields.empty());

    EXPECT_EQ(described[3].path, "/scan");
    // The flag comes from ws_upgrade in the route; "folders", which has no such filter, was
    // checked to leave it false.
    EXPECT_TRUE(described[3].websocket);

    // The description checks nothing: the route answers as it did.
    EXPECT_EQ(serve(routes, make("POST", "/edit/folders",
                                 {{"authorization", "t"},
                                  {"account", describe(kId)},
                                  {"content-type", "application/json"}},
                                 "{}"))
                  .status,
              200u);
}

}  // namespace
}  // namespace tavo::engine::http
