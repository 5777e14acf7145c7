/*
 * Drives the HTTP server end to end: a test client sends requests over a real connection and the
 * tests compare status, headers, body and connection state with what the layers should give. The
 * ServerTest fixture builds one tree from two route groups, wraps it with the CORS layer and
 * serves it, so a request passes the outer checks first, then the hit signal and first group, then
 * the second group. The last three tests build their own small trees for streaming, HEAD and the
 * site check. Log capture, a counting crash client and the hit queue expose effects that a reply
 * does not show.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/http/ws_connection.hpp"
#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::http::server_test {
namespace {

using base::log::Level;
using testing::Client;
using testing::Response;
using testing::TestServer;
namespace asio = boost::asio;

// The one origin passed to build_cors_config by each server here; a request naming another origin
// is expected to get 403.
const std::string kOrigin = "tavo://app";
// Replies are compared as text with this string, so it has to be spelled the way to_hyphenated()
// prints an id.
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Stands in the process-wide crash report slot while a ServerTest runs, so a test can tell a
// failure that is reported from one that is only answered. It reports itself enabled and hands
// back a fresh id for each error.
class CountingCrashClient : public sentry_util::CrashReportClient {
  public:
    bool enabled() const override { return true; }
    base::Uuid capture_error(const base::Error&) override {
        ++reports;
        return base::Uuid::new_v4();
    }
    // Atomic because the count goes up where the server handles a request and is read on the
    // test's own thread.
    std::atomic<int> reports{0};
};

// Echoes every text frame back until the client closes.
class EchoSession : public UpgradeSession {
  public:
    // A message of another kind than text ends the session, not only a close.
    asio::awaitable<void> run(std::shared_ptr<WsConnection> connection) override {
        for (;;) {
            auto message = co_await connection->receive();
            if (message.kind != WsMessage::Kind::Text) co_return;
            (void)co_await connection->send_text("echo " + message.payload);
        }
    }
};

// Two groups like the engine's first two: projects behind the API hit signal, then assets.
BoxedFilter projects_group() {
    // The order of the routes shows in replies: a PUT on "/projects/<id>" is expected to list
    // "GET, HEAD, PATCH, DELETE" in its Allow header. A segment that does not parse as a Uuid
    // makes param() miss, so "/projects/not-a-uuid" ends as a 404.
    return any_of({
        route(method(Method::Get), segment("projects"), end())
            .to([]() -> asio::awaitable<RouteResult> {
                co_return Reply::with_body(200, kJsonApiMediaType, R"({"data":[]})");
            }),
        route(method(Method::Get), segment("projects"), param(), end())
            .to([](base::Uuid id) -> asio::awaitable<RouteResult> {
                co_return Reply::text(200, "project " + id.to_hyphenated());
            }),
        route(method(Method::Patch), segment("projects"), param(), end(), jsonapi_content_type(),
              jsonapi_document_body())
            .to([](base::Uuid, JsonApiDocument doc) -> asio::awaitable<RouteResult> {
                // Tests compare this reply byte for byte with the document they sent, so a test
                // document must have the key order and spacing that the serializer writes.
                co_return Reply::with_body(200, kJsonApiMediaType, serialize_jsonapi_document(doc));
            }),
        route(method(Method::Delete), segment("projects"), param(), end())
            .to([](base::Uuid) -> asio::awaitable<RouteResult> {
                // An HttpError can carry a success status too. The message does not reach the
                // client with a 204: the reply is expected to have an empty body.
                co_return HttpError(204, "Project deleted");
            }),
    });
}

// A body of 300,000 bytes held by the route, served as three runs with a gap left out.
std::shared_ptr<const std::vector<std::uint8_t>> held_bytes() {
    // Built once, on the first call. The route and the test then read the same buffer, and the
    // test can work out the expected body from it.
    static const auto bytes = [] {
        auto out = std::make_shared<std::vector<std::uint8_t>>(300000);
        // The pattern repeats every 251 bytes, so a run sent from the wrong offset is noticed:
        // byte 1000 holds 247 (1000 - 3 * 251) and byte 151000 holds 149.
        for (std::size_t i = 0; i < out->size(); ++i)
            out->at(i) = static_cast<std::uint8_t>(i % 251);
        return out;
    }();
    return bytes;
}

// A reply far larger than a socket takes at once.
const std::string& large_text() {
    static const std::string text = [] {
        // 8 MiB of letters from 'a' to 'w'. The period of 23 divides no power of two, so a lost or
        // repeated block changes the text: dropping 4096 bytes shifts the letters by 2.
        std::string out(8 * 1024 * 1024, ' ');
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 23);
        return out;
    }();
    return text;
}

// Literal names and the id route live side by side because "held" or "style" is no Uuid, so
// param() does not take them. That is also why "/assets/style" allows POST alone. The limit on
// that route is 32 MiB, and it stands before the content type and the body, so an oversized length
// is refused before the body filter runs.
BoxedFilter assets_group() {
    return any_of({
        route(method(Method::Get), segment("assets"), segment("held"), end())
            .to([]() -> asio::awaitable<RouteResult> {
                // The spans below only point into this buffer. The handler's own pointer goes away
                // when it returns, so the reply has to carry an owner until the bytes are sent.
                const auto bytes = held_bytes();
                const std::span<const std::uint8_t> all(*bytes);
                SharedBody body;
                body.owner = bytes;
                // Bytes 2 to 999 are left out, and the second and third runs touch at 151000. The
                // body is 2 + 150000 + 149000 = 299002 bytes.
                body.parts = {all.subspan(0, 2), all.subspan(1000, 150000), all.subspan(151000)};
                co_return Reply::with_shared_body(200, "image/jpeg", std::move(body));
            }),
        route(method(Method::Get), segment("assets"), segment("large"), end())
            .to([]() -> asio::awaitable<RouteResult> { co_return Reply::text(200, large_text()); }),
        route(method(Method::Get), segment("assets"), segment("boom"), end())
            .to([]() -> asio::awaitable<RouteResult> {
                // The context becomes the outer message and the first entry in the reply's error
                // list; the cause follows as the second.
                co_return base::Error("database is locked").context("Failed to load asset");
            }),
        route(method(Method::Get), segment("assets"), segment("unconfigured"), end())
            .to([]() -> asio::awaitable<RouteResult> {
                // The explicit status turns what would be a 500 into a 503, which is logged at
                // warn and does not raise the crash count.
                co_return base::Error("No cloud service is configured (set TAVO_AI_AWS_ENVIRO)")
                    .with_status(503);
            }),
        route(method(Method::Get), segment("assets"), param(), end())
            .to([](base::Uuid) -> asio::awaitable<RouteResult> {
                // A 404 made by a handler has a JSON:API error body, unlike the 404 for a path
                // that no route takes, whose body is empty.
                co_return HttpError(404, "Asset not found");
            }),
        route(method(Method::Post), segment("assets"), segment("style"), end(),
              content_length_limit(33554432), jsonapi_content_type(), jsonapi_document_body())
            .to([](JsonApiDocument doc) -> asio::awaitable<RouteResult> {
                // std::get throws if the document's data is not the list form, so requests to this
                // route must send an array, even for one resource.
                const auto n = std::get<std::vector<Resource>>(doc.data).size();
                co_return Reply::text(200, fmt::format("styled {}", n));
            }),
        route(method(Method::Get), segment("ws"), end(), ws_upgrade())
            .to([](WsUpgrade) -> asio::awaitable<RouteResult> {
                // The session travels inside the reply: the 101 goes out first and the connection
                // is then handed to a new EchoSession for this one client.
                Reply reply = Reply::empty(101);
                reply.upgrade = std::make_shared<EchoSession>();
                co_return reply;
            }),
    });
}

// The order of the members matters, since they are built from top to bottom: tree() reads hits_,
// so the queue must exist before server_, and client_ needs the port of a running server. They are
// destroyed in reverse, so the server is gone before the queue and the crash client.
class ServerTest : public ::testing::Test {
  protected:
    // Runs after the members are built, so the server is already up, but before the test body
    // sends its first request.
    void SetUp() override { sentry_util::set_crash_report_client(crash_); }
    void TearDown() override { sentry_util::set_crash_report_client(nullptr); }

    BoxedFilter tree() {
        // CORS sits outside the whole tree, so a refused origin leaves no instant in the queue.
        // The hit signal wraps only the first group, yet it sees each request first, including
        // those that fall through to the assets.
        return wrap_route_tree(or_(request_rate_signal(hits_, projects_group()), assets_group()),
                               build_cors_config({kOrigin}));
    }

    std::shared_ptr<CountingCrashClient> crash_ = std::make_shared<CountingCrashClient>();
    // Holds at most 30 instants; further requests are still served but do not make it grow.
    std::shared_ptr<ApiHitQueue> hits_ = std::make_shared<ApiHitQueue>(30);
    TestServer server_{tree()};
    Client client_{server_.port()};
};

// Separates the ways a request can miss. An unknown path gives an empty 404, while a known path
// with the wrong method gives a 405 even though the second group does not know that path at all. A
// route that matches but lacks a header gives a 400 naming it.
TEST_F(ServerTest, RoutesAndStandardReplies) {
    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        std::string body;
        // nullopt means the reply must have no content-type header, not that the test ignores it.
        std::optional<std::string> content_type;
    };
    const std::vector<Case> cases = {
        {"GET", "/projects", 200, R"({"data":[]})", "application/vnd.api+json"},
        {"GET", "/projects/" + kId, 200, "project " + kId, "text/plain; charset=utf-8"},
        {"GET", "/projects/", 404, "", std::nullopt},
        {"GET", "/projects/not-a-uuid", 404, "", std::nullopt},
        {"GET", "/nowhere", 404, "", std::nullopt},
        {"PUT", "/projects", 405, "HTTP method not allowed", "text/plain; charset=utf-8"},
        {"GET", "/assets/" + kId, 404,
         R"({"errors":[{"status":"404","detail":"Asset not found"}]})", "application/vnd.api+json"},
        {"PATCH", "/projects/" + kId, 400, R"(Missing request header "content-type")",
         "text/plain; charset=utf-8"},
    };
    // All cases share one connection, so each error reply must also leave it fit for the next
    // request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto r = client_.request(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("content-type"), c.content_type);
    }
}

TEST_F(ServerTest, ASharedBodyIsSentWholeFromItsRunsOnAKeptConnection) {
    const auto bytes = held_bytes();
    // Put together from the buffer with iterators rather than from the route's spans, so a slip in
    // either place shows as a difference.
    std::string expected(bytes->begin(), bytes->begin() + 2);
    expected.append(bytes->begin() + 1000, bytes->begin() + 151000);
    expected.append(bytes->begin() + 151000, bytes->end());
    for (int i = 0; i < 2; ++i) {  // the connection stays usable after it
        const auto r = client_.request("GET", "/assets/held");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("content-type"), "image/jpeg");
        // The length must be the sum of the runs, 299002, and not the 300000 bytes of the buffer
        // that holds them.
        EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
        EXPECT_EQ(r.body.size(), expected.size());
        // A plain bool comparison keeps a failure short; EXPECT_EQ would print both long strings.
        EXPECT_TRUE(r.body == expected);
    }
    // An ordinary reply read correctly here shows that no bytes of the shared body were left on
    // the connection.
    EXPECT_EQ(client_.request("GET", "/projects").status, 200u);
}

TEST_F(ServerTest, ALargeReplyReachesAClientThatReadsLate) {
    // Written raw rather than through request(), so that nothing reads the reply until the pause
    // is over.
    client_.write(testing::raw_request("GET", "/assets/large", {{"Host", "127.0.0.1"}}, ""));
    // The server fills the socket and has to wait for room for the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto r = client_.read_response();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.size(), large_text().size());
    EXPECT_TRUE(r.body == large_text());
    // Shows that the long write ended exactly at the reply's end and the connection is still in
    // use.
    EXPECT_EQ(client_.request("GET", "/projects").status, 200u);
}

TEST_F(ServerTest, RequestsArriveInPiecesOrSeveralAtOnce) {
    // 53 bytes, so the cut at 16 bytes into the body below does fall inside it.
    const std::string document = R"({"data":{"type":"projects","id":"p","attributes":{}}})";
    const std::string patch =
        testing::raw_request("PATCH", "/projects/" + kId,
                             {{"Host", "127.0.0.1"},
                              {"Content-Type", "application/vnd.api+json"},
                              {"Content-Length", std::to_string(document.size())}},
                             document);
    // Cut inside the request line, inside the header, at its end and inside the body.
    const auto head_end = patch.find("\r\n\r\n");
    // npos would make the cut positions below meaningless, so the test stops here instead of going
    // on.
    ASSERT_NE(head_end, std::string::npos);
    // Each entry is the end of a piece, not its length: the first piece is the 5 letters of
    // "PATCH", and the third ends right after the blank line, so the body starts in a piece of its
    // own.
    const std::vector<std::size_t> cuts = {5, head_end - 3, head_end + 4, head_end + 20,
                                           patch.size()};
    std::size_t from = 0;
    for (const auto cut : cuts) {
        // Sends the half-open range from "from" to "cut"; the last cut is patch.size(), so the
        // pieces add up to the whole request.
        client_.write(std::string_view(patch).substr(from, cut - from));
        from = cut;
        // The pause gives the server time to read each piece by itself; without it, several could
        // arrive in one read and the cuts would test nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const auto pieces = client_.read_response();
    EXPECT_EQ(pieces.status, 200u);
    EXPECT_EQ(pieces.body, document);

    // Three requests in one write, one with a body: three replies, in order.
    client_.write(testing::raw_request("GET", "/projects/" + kId, {{"Host", "127.0.0.1"}}, "") +
                  patch + testing::raw_request("GET", "/projects", {{"Host", "127.0.0.1"}}, ""));
    // The replies must be read in the order the requests were written. The middle one also shows
    // that the body's length was respected, since the third request starts right after its last
    // byte.
    const auto first = client_.read_response();
    EXPECT_EQ(first.body, "project " + kId);
    const auto second = client_.read_response();
    EXPECT_EQ(second.body, document);
    const auto third = client_.read_response();
    EXPECT_EQ(third.body, R"({"data":[]})");

    // A header the client cuts short is answered as malformed; an end before any byte
    // is not answered at all.
    Client cut(server_.port());
    cut.write("GET /projects HTTP/1.1\r\nHost: 127.");
    // Closes only the sending direction, so the client can still read the 400 that follows.
    cut.shutdown_send();
    const auto [malformed, closed] = cut.read_to_close(std::chrono::seconds(10));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(malformed.starts_with("HTTP/1.1 400 Bad Request")) << malformed;
    Client silent(server_.port());
    silent.shutdown_send();
    // The wait must end because the server closed, not because time ran out; an empty text alone
    // would not tell the two apart.
    const auto [nothing, silent_closed] = silent.read_to_close(std::chrono::seconds(10));
    EXPECT_TRUE(silent_closed);
    EXPECT_EQ(nothing, "");
}

TEST_F(ServerTest, JsonApiBodies) {
    const auto ct = std::pair<std::string, std::string>{"Content-Type", "application/vnd.api+json"};
    const auto ok = client_.request("PATCH", "/projects/" + kId, {ct},
                                    R"({"data":{"type":"projects","id":"p","attributes":{}}})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"data":{"type":"projects","id":"p","attributes":{}}})");

    // The media type must stand without parameters. The reply names the header and not the "{}"
    // body, because the content type filter comes before the body filter in the route.
    const auto charset =
        client_.request("PATCH", "/projects/" + kId,
                        {{"Content-Type", "application/vnd.api+json; charset=utf-8"}}, "{}");
    EXPECT_EQ(charset.status, 400);
    EXPECT_EQ(charset.body, R"(Invalid request header "content-type")");

    // Starts only now, so that the refused charset request above cannot add a line to what is
    // checked below.
    base::log::ScopedCapture capture;
    // This document has neither id nor attributes and fails to parse. The failure is answered as a
    // JSON:API error with the CORS header and without a "Request rejected" line, whereas a path no
    // route takes gets neither that body nor that header.
    const auto bad = client_.request("PATCH", "/projects/" + kId, {ct, {"Origin", kOrigin}},
                                     R"({"data":{"type":"projects"}})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.header("content-type"), "application/vnd.api+json");
    EXPECT_EQ(
        bad.body,
        R"({"errors":[{"status":"400","detail":"Failed to parse body as a JSON:API document"}]})");
    EXPECT_EQ(bad.header("access-control-allow-origin"), kOrigin);
    EXPECT_FALSE(capture->contains("Request rejected"));
}

TEST_F(ServerTest, BodyLimitIsCheckedBeforeAnyByteIsRead) {
    // Only the head is sent: the server must answer without waiting for the body.
    client_.write(testing::raw_request("POST", "/assets/style",
                                       {{"Host", "127.0.0.1"},
                                        {"Content-Type", "application/vnd.api+json"},
                                        {"Content-Length", "33554433"}},
                                       ""));
    // The declared length is 33554433, one byte over the route's limit of 33554432. A server that
    // waited for the body would never answer, because no body follows.
    const auto too_large = client_.read_response();
    EXPECT_EQ(too_large.status, 413);
    EXPECT_EQ(too_large.body, "The request payload is too large");

    // A new connection is needed: the first one announced a body that was never sent, so anything
    // written there next could be taken for that body.
    Client second(server_.port());
    second.write(testing::raw_request("POST", "/assets/style",
                                      {{"Host", "127.0.0.1"},
                                       {"Content-Type", "application/vnd.api+json"},
                                       {"Transfer-Encoding", "chunked"}},
                                      ""));
    // A chunked request does not state its size up front, so the limit filter cannot compare it
    // and asks for a length instead.
    const auto no_length = second.read_response();
    EXPECT_EQ(no_length.status, 411);
    EXPECT_EQ(no_length.body, "A content-length header is required");

    Client third(server_.port());
    // Within the limit the request goes on to the handler, and the final reply is the 200 even
    // though the client announced that it expects a 100 first. Two resources in the list give
    // "styled 2".
    const auto ok =
        third.request("POST", "/assets/style",
                      {{"Content-Type", "application/vnd.api+json"}, {"Expect", "100-continue"}},
                      R"({"data":[{"type":"asset","id":"1"},{"type":"asset","id":"2"}]})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "styled 2");
}

// If two readers could disagree on where a body ends, leftover bytes might be read as a new
// request. The reply alone is therefore not enough: the connection has to close as well.
TEST_F(ServerTest, BodyFramingsThatCouldBeReadTwoWaysAreRefusedAndClose) {
    struct Case {
        const char* name;
        std::string raw;
    };
    // Stops before the blank line, so that each case can add its own framing headers and then end
    // the head.
    const std::string head =
        "POST /assets/style HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/vnd.api+json\r\n";
    // The HTTP/1.0 case writes its own request line and asks for keep-alive, which shows that the
    // server closes even when the client wants the connection kept.
    const Case refused[] = {
        {"an unknown coding with a length",
         head + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello"},
        {"a coding before chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
        {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
                                 "\r\n0\r\n\r\n"},
        {"an empty coding", head + "Transfer-Encoding: \r\nContent-Length: 0\r\n\r\n"},
        {"chunked in HTTP/1.0",
         "POST /assets/style HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Each refusal ends its connection, so the next case needs a new one.
        Client client(server_.port());
        client.write(c.raw);
        const auto [reply, closed] = client.read_to_close(std::chrono::seconds(10));
        // Either version is accepted in the status line, as one of the cases is an HTTP/1.0
        // request.
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400") || reply.starts_with("HTTP/1.0 400"))
            << reply;
        EXPECT_TRUE(closed);
    }
    // A plain chunked body on HTTP/1.1 (any case) is still framed as before: it reaches its
    // route, which asks for a length.
    Client sound(server_.port());
    // The 411 comes from the route's length limit, so it proves that the head got past the framing
    // check; a refused framing would give 400.
    sound.write(head + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(sound.read_response().status, 411);
}

TEST_F(ServerTest, HandlerFailuresAndKeepAlive) {
    base::log::ScopedCapture capture;
    const auto boom = client_.request("GET", "/assets/boom");
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body,
              R"({"errors":[{"detail":"Failed to load asset"},{"detail":"database is locked"}]})");
    // The failure must be reported exactly once, although it passes through several layers on its
    // way out.
    EXPECT_EQ(crash_->reports.load(), 1);
    EXPECT_TRUE(capture->contains(Level::Error, "unable to process request (internal error)"));

    // A service the build does not configure is not the engine's fault: no error line.
    capture->clear();
    const auto unconfigured = client_.request("GET", "/assets/unconfigured");
    EXPECT_EQ(unconfigured.status, 503);
    EXPECT_TRUE(capture->contains(Level::Warn, "unable to serve request (service unavailable)"));
    EXPECT_FALSE(capture->contains(Level::Error, "unable to process request (internal error)"));

    // A 204 carries no body, so the same connection serves the next request.
    const auto deleted = client_.request("DELETE", "/projects/" + kId);
    EXPECT_EQ(deleted.status, 204);
    EXPECT_TRUE(deleted.body.empty());
    EXPECT_EQ(client_.request("GET", "/projects").status, 200);
    // Still 1, so neither the 503 nor the 204 made from an HttpError was reported as a crash.
    EXPECT_EQ(crash_->reports.load(), 1);
}

TEST_F(ServerTest, TracingRecordsStartAndFinish) {
    base::log::ScopedCapture capture;
    (void)client_.request("GET", "/projects", {{"Referer", "tavo://app/index.html"}});
    (void)client_.request("GET", "/nowhere");
    // Taken after both replies have arrived. It must stay in scope for the whole test, since
    // find() returns pointers into it.
    const auto records = capture->records();
    // Gives the first record with exactly this message, or null. Both requests write "received
    // request", so the one found belongs to "/projects", which was sent first.
    auto find = [&](std::string_view message) -> const base::log::Record* {
        for (const auto& r : records) {
            if (r.message == message) return &r;
        }
        return nullptr;
    };
    const auto* received = find("received request");
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->level, Level::Debug);
    EXPECT_EQ(received->span_path, "request");
    const auto field = [](const base::log::Record& r, std::string_view name) {
        for (const auto& [k, v] : r.fields) {
            if (k == name) return v;
        }
        return std::string("<none>");
    };
    EXPECT_EQ(field(*received, "method"), "GET");
    EXPECT_EQ(field(*received, "path"), "/projects");
    EXPECT_EQ(field(*received, "version"), "HTTP/1.1");
    EXPECT_EQ(field(*received, "referer"), "tavo://app/index.html");
    // Only the address is compared, because the client's port differs from run to run.
    EXPECT_TRUE(field(*received, "remote.addr").starts_with("127.0.0.1:"));
    ASSERT_NE(find("processing request"), nullptr);
    const auto* success = find("finished processing with success");
    ASSERT_NE(success, nullptr);
    EXPECT_EQ(success->level, Level::Info);
    EXPECT_EQ(field(*success, "status"), "200");
    EXPECT_EQ(field(*success, "method"), "GET");
    EXPECT_EQ(field(*success, "path"), "/projects");
    // Comes from the "/nowhere" request. Its error field holds the rejection, which the client
    // itself does not see: that reply's body is empty.
    const auto* client_error = find("unable to serve request (client error)");
    ASSERT_NE(client_error, nullptr);
    EXPECT_EQ(client_error->level, Level::Warn);
    EXPECT_EQ(field(*client_error, "status"), "404");
    EXPECT_EQ(field(*client_error, "error"), "Rejection(NotFound)");
    EXPECT_EQ(field(*client_error, "path"), "/nowhere");
    // A rejection leaves further lines besides the request's own closing line: this one at warn
    // and the next at debug.
    EXPECT_TRUE(capture->contains(Level::Warn, "Request rejected: Rejection(NotFound)"));
    EXPECT_TRUE(capture->contains(Level::Debug, "rejected: Rejection(NotFound)"));
}

// A window following a listing asks for its changes many times a second: those asks are
// written at debug, while any that fails is still written as every other request is.
TEST_F(ServerTest, AsksForChangesAreLoggedOnlyWhenTheyFail) {
    // Picks records by their path field, which holds the path without the query. Records that have
    // no such field are passed over, so the levels below count only the lines that name the
    // request's path.
    const auto records_of = [&](const base::log::CaptureSink& sink, std::string_view path) {
        std::vector<base::log::Record> out;
        for (const auto& r : sink.records()) {
            for (const auto& [k, v] : r.fields)
                if (k == "path" && v == path) out.push_back(r);
        }
        return out;
    };
    struct Case {
        std::string target;
        std::string path;
        unsigned status;
        std::vector<Level> at_info;  // levels of the request's records with the filter at info
    };
    // The filter counts whether its brackets are percent-encoded or plain, and whatever other
    // parameters stand beside it. The same listing without it writes two info lines, and a failed
    // ask keeps its single warn or error line.
    const std::vector<Case> cases = {
        {"/projects?filter%5Bchanged_since%5D=3", "/projects", 200, {}},
        {"/projects?filter[changed_since]=3&include=faces", "/projects", 200, {}},
        {"/projects?include=faces", "/projects", 200, {Level::Info, Level::Info}},
        {"/nowhere?filter[changed_since]=3", "/nowhere", 404, {Level::Warn}},
        {"/assets/boom?filter[changed_since]=3", "/assets/boom", 500, {Level::Error}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::vector<Level> levels;
        {
            // The inner block ends this capture before the next case begins, so the records of one
            // request do not mix with those of another.
            base::log::ScopedCapture capture(Level::Info);
            EXPECT_EQ(client_.request("GET", c.target).status, c.status);
            for (const auto& r : records_of(capture.sink(), c.path)) levels.push_back(r.level);
        }
        EXPECT_EQ(levels, c.at_info);
    }
    // With the filter at debug the routine ask is still there, inside its request span.
    base::log::ScopedCapture capture(Level::Debug);
    EXPECT_EQ(client_.request("GET", "/projects?filter[changed_since]=3").status, 200);
    const auto records = records_of(capture.sink(), "/projects");
    // Three lines are expected for one request. On an ordinary request the later ones are at info;
    // here all three drop to debug.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        EXPECT_EQ(r.level, Level::Debug) << r.message;
        EXPECT_EQ(r.span_path, "request") << r.message;
    }
    EXPECT_EQ(records.back().message, "finished processing with success");
}

// Preflights are answered from the CORS settings alone: the origin, the requested method and each
// requested header must all be allowed. Header names are compared without regard to case, and a
// repeated name does no harm. OPTIONS itself is not among the allowed methods.
TEST_F(ServerTest, CorsPreflights) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"patch", {{"Origin", kOrigin}, {"Access-Control-Request-Method", "PATCH"}}, 200, ""},
        {"headers in any case",
         {{"Origin", kOrigin},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "Content-Type, content-type"}},
         200,
         ""},
        {"header not allowed",
         {{"Origin", kOrigin},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "content-type, authorization"}},
         403,
         "CORS request forbidden: header not allowed"},
        {"no method",
         {{"Origin", kOrigin}},
         403,
         "CORS request forbidden: request-method not allowed"},
        {"options is not allowed",
         {{"Origin", kOrigin}, {"Access-Control-Request-Method", "OPTIONS"}},
         403,
         "CORS request forbidden: request-method not allowed"},
        {"other origin",
         {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}},
         403,
         "CORS request forbidden: origin not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = client_.request("OPTIONS", "/projects/" + kId, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // The allow headers are only checked on accepted preflights; for a refusal the status and
        // the reason in the body are compared.
        if (c.status == 200) {
            EXPECT_EQ(r.header("access-control-allow-origin"), kOrigin);
            EXPECT_EQ(r.header("access-control-allow-headers"), "content-type");
            const auto methods = r.header("access-control-allow-methods").value_or("");
            // Looks for each method by itself, because the order in the header is not fixed by
            // this test.
            for (const auto* m : {"POST", "GET", "PATCH", "DELETE", "PUT"}) {
                EXPECT_NE(methods.find(m), std::string::npos) << m;
            }
        }
    }
    // Preflights never reach the route tree.
    EXPECT_EQ(hits_->size(), 0u);
}

TEST_F(ServerTest, CrossOriginRequests) {
    const auto allowed = client_.request("GET", "/projects", {{"Origin", kOrigin}});
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.header("access-control-allow-origin"), kOrigin);

    const auto other = client_.request("GET", "/projects", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, "CORS request forbidden: origin not allowed");
    // An origin of "null" is a value like any other and is not the allowed one. It must not be
    // treated as if the header were missing.
    const auto other_post =
        client_.request("POST", "/assets/style", {{"Origin", "null"}, {"Content-Length", "0"}});
    EXPECT_EQ(other_post.status, 403);

    // Without an Origin header the request is served, and the reply carries no CORS header.
    const auto same_origin = client_.request("GET", "/projects");
    EXPECT_FALSE(same_origin.header("access-control-allow-origin").has_value());

    // A path no route takes gets no allow-origin header even for the allowed origin, whereas a
    // handler's reply or a body that fails to parse does.
    const auto missing = client_.request("GET", "/nowhere", {{"Origin", kOrigin}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.header("access-control-allow-origin").has_value());
}

TEST_F(ServerTest, HostHeaderMustNameLoopback) {
    // The name is compared without regard to case and the port may be left out, so all of these
    // can share the fixture's connection and get 200.
    for (const auto& host : {fmt::format("127.0.0.1:{}", server_.port()), std::string("localhost"),
                             fmt::format("LocalHost:{}", server_.port()),
                             fmt::format("[::1]:{}", server_.port()), std::string("127.0.0.1")}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(client_.request("GET", "/projects", {{"Host", host}}).status, 200);
    }
    // The whole name has to match, so "127.0.0.1.evil.example" fails despite how it starts. A port
    // that is not a number, another IPv6 address and an empty value are refused too.
    for (const auto& host : {std::string("evil.example"), std::string("evil.example:33045"),
                             std::string("127.0.0.1.evil.example"), std::string("localhost:x"),
                             std::string("[::2]:1"), std::string("")}) {
        SCOPED_TRACE(host);
        Client c(server_.port());
        const auto r = c.request("GET", "/projects", {{"Host", host}});
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "Invalid Host header");
    }
    // HTTP/1.0 allows a request without a Host header, but here a missing one is refused like a
    // wrong one.
    Client old(server_.port());
    old.write("GET /projects HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read_response().status, 403);

    // Two Host headers are refused whichever comes first, even when both name loopback.
    for (const auto& [first, second] :
         std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "evil.example"},
                                                          {"evil.example", "127.0.0.1"},
                                                          {"127.0.0.1", "localhost"}}) {
        SCOPED_TRACE(first + " then " + second);
        Client twice(server_.port());
        // The two names differ in case, so the repeat must be found without regard to case. The
        // 400, rather than a 403, shows that the count is judged before the value, even when one
        // value alone would pass.
        twice.write("GET /projects HTTP/1.1\r\nHost: " + first + "\r\nhost: " + second +
                    "\r\n\r\n");
        const auto r = twice.read_response();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "More than one Host header");
    }
}

TEST_F(ServerTest, EveryRequestThatPassesCorsOffersOneInstant) {
    (void)client_.request("GET", "/projects");
    (void)client_.request("GET", "/assets/" + kId);  // answered by the second group
    (void)client_.request("GET", "/nowhere");        // answered by no group
    // One instant for each request, whichever group answered and even when none did.
    EXPECT_EQ(hits_->size(), 3u);
    (void)client_.request("GET", "/projects", {{"Origin", "http://evil.example"}});
    // The refused origin was stopped outside the tree, so the count stays at 3.
    EXPECT_EQ(hits_->size(), 3u);
    // The window following a scan's changes is no sign of a busy window.
    (void)client_.request("GET", "/projects?filter%5Bchanged_since%5D=1.2");
    (void)client_.request("GET", "/projects?filter[changed_since]=");
    EXPECT_EQ(hits_->size(), 3u);
    (void)client_.request("GET", "/projects?filter%5Bchanged%5D=1.2&changed_since=1");
    // Only the exact parameter name is exempt: "filter[changed]" and a bare "changed_since" count
    // as ordinary requests. An empty value, as in the request before, is still exempt.
    EXPECT_EQ(hits_->size(), 4u);
    // With the 4 instants already there this makes 44 offers, more than the queue holds, and each
    // request must still be served.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(client_.request("GET", "/projects").status, 200);
    EXPECT_EQ(hits_->size(), 30u);
    // A closed queue must not disturb serving: the last request still gets its 200.
    hits_->close();
    EXPECT_EQ(client_.request("GET", "/projects").status, 200);
}

TEST_F(ServerTest, WebsocketUpgradesAndTheirOrigin) {
    // The handshake happens while the client is being built, which is why the refused one below is
    // expected to throw from its constructor.
    testing::WsClient ws(server_.port(), "/ws", {{"Origin", kOrigin}});
    EXPECT_EQ(ws.handshake().status, 101);
    EXPECT_EQ(ws.handshake().header("access-control-allow-origin"), kOrigin);
    ws.send_text("hello");
    EXPECT_EQ(ws.read(), "echo hello");
    ws.close();

    try {
        // The exception only tells that the upgrade failed. The raw request after it sends the
        // same kind of handshake by hand to see which reply was given.
        testing::WsClient refused(server_.port(), "/ws", {{"Origin", "http://evil.example"}});
        FAIL() << "the upgrade should have been refused";
    } catch (const std::runtime_error&) {
    }
    Client raw(server_.port());
    const auto r = raw.request("GET", "/ws",
                               {{"Origin", "http://evil.example"},
                                {"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "CORS request forbidden: origin not allowed");
}

TEST_F(ServerTest, WrongMethodsNameWhatThePathTakesAndHeadAnswersAsGet) {
    // No route takes PUT, so each path must name its own methods. HEAD is listed wherever GET is,
    // and a path with POST alone lists neither.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/projects", "GET, HEAD"},
        {"/projects/" + kId, "GET, HEAD, PATCH, DELETE"},
        {"/assets/style", "POST"},
    };
    for (const auto& [target, allow] : cases) {
        SCOPED_TRACE(target);
        const auto r = client_.request("PUT", target);
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.header("allow"), allow);
    }

    // The head of a HEAD is the GET's, length included, and no body follows it: the next
    // reply on the connection starts right after.
    Client c(server_.port());
    // Both requests go out in one write. The second asks for the connection to close, which lets
    // the read below run to the end of the stream.
    c.write("HEAD /projects/" + kId +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /projects HTTP/1.1\r\nHost: "
            "127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto [text, closed] = c.read_to_close(std::chrono::seconds(10));
    EXPECT_TRUE(closed);
    const auto split = text.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string head = text.substr(0, split);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    // The length is that of the body GET would send: 8 characters for "project " plus 36 for the
    // id, so 44.
    EXPECT_NE(head.find(fmt::format("Content-Length: {}", ("project " + kId).size())),
              std::string::npos)
        << head;
    // split + 4 is the first byte after the head's blank line. If a body followed the HEAD reply,
    // it would stand here in place of the next status line.
    EXPECT_TRUE(text.substr(split + 4).starts_with("HTTP/1.1 200")) << text;
    EXPECT_TRUE(text.ends_with(R"({"data":[]})")) << text;
}

// A stream that would never end by itself: only a cancel ends it.
class EndlessStream : public ChunkSource {
  public:
    // Never waits and always has a chunk ready, so a server that tried to send the stream in
    // answer to a HEAD would go on until cancelled.
    asio::awaitable<Next> next() override {
        co_return Next{cancelled_ ? Next::Kind::End : Next::Kind::Chunk, "data: tick\n\n"};
    }
    // Only sets the flag; the end is given by the next call to next().
    void cancel() override { cancelled_ = true; }
    std::atomic<bool> cancelled_{false};
};

TEST(HeadTest, AStreamedReplyGivesItsHeadAndEnds) {
    // The test keeps its own pointer to the stream that the route hands out, so it can look at the
    // flag afterwards.
    auto stream = std::make_shared<EndlessStream>();
    TestServer server(wrap_route_tree(route(method(Method::Get), segment("events"), end())
                                          .to([stream]() -> asio::awaitable<RouteResult> {
                                              Reply reply = Reply::empty(200);
                                              reply.set_header("content-type", "text/event-stream");
                                              reply.stream = stream;
                                              co_return reply;
                                          }),
                                      build_cors_config({kOrigin})));
    Client c(server.port());
    // Does not ask for the connection to close, yet the server is expected to close it after the
    // head, since the streamed reply has no stated length.
    c.write("HEAD /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto [text, closed] = c.read_to_close(std::chrono::seconds(10));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200")) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\n")) << text;  // the head, and nothing after it
    EXPECT_NE(text.find("text/event-stream"), std::string::npos) << text;
    // The source is not just left unread: it has to be told to stop, or its maker would never
    // learn that nobody is listening.
    EXPECT_TRUE(stream->cancelled_.load());
}

// A stream whose next chunk takes its maker's thread until another connection's request has
// been answered, at most `wait`: its chunk says whether that came in time.
class WaitingStream : public ChunkSource {
  public:
    explicit WaitingStream(std::shared_future<void> answered) : answered_(std::move(answered)) {}
    asio::awaitable<Next> next() override {
        // Makes one chunk at most; a later call, or one after a cancel, gets an empty Next.
        if (sent_ || cancelled_) co_return Next{};
        sent_ = true;
        // This blocks the calling thread instead of suspending the coroutine. If next() ran on the
        // only event loop, the other request could not be read in the meantime and the wait would
        // run its full 10 seconds.
        const bool in_time =
            answered_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The outcome is carried in the chunk's text, so the client can see which of the two it
        // was.
        co_return Next{Next::Kind::Chunk, in_time ? "data: answered\n\n" : "data: late\n\n"};
    }
    void cancel() override { cancelled_ = true; }

  private:
    std::shared_future<void> answered_;
    // Not atomic, unlike the cancel flag: only next() touches it, so calls to next() must not
    // overlap.
    bool sent_ = false;
    std::atomic<bool> cancelled_{false};
};

// A streamed reply whose chunks are dear to make holds no other connection's request: on a
// single event loop, a request arriving while a chunk is being made is read and answered.
TEST(StreamTest, AChunkBeingMadeHoldsNoOtherRequest) {
    // Declared before the server, so it outlives the route that holds a reference to it. It can be
    // set only once; a second request to "/ping" would throw in set_value().
    std::promise<void> ping_answered;
    const std::shared_future<void> answered = ping_answered.get_future().share();
    auto tree = any_of({
        route(method(Method::Get), segment("events"), end())
            .to([answered]() -> asio::awaitable<RouteResult> {
                Reply reply = Reply::empty(200);
                reply.set_header("content-type", "text/event-stream");
                reply.stream = std::make_shared<WaitingStream>(answered);
                co_return reply;
            }),
        route(method(Method::Get), segment("ping"), end())
            .to([&ping_answered]() -> asio::awaitable<RouteResult> {
                // Set as the handler runs, just before the reply is made, so it shows that the
                // request was read and routed while the chunk was still waiting.
                ping_answered.set_value();
                co_return Reply::text(200, "pong");
            }),
    });
    ServerOptions options;
    // With more than one loop, the ping could land on a free one and the test would pass even if a
    // chunk blocked its own loop.
    options.event_loops = 1;
    TestServer server(wrap_route_tree(std::move(tree), build_cors_config({kOrigin})), 2, options);
    Client events(server.port());
    events.write("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waits for the head of the streamed reply, so that the stream is already under way when the
    // ping is sent.
    ASSERT_TRUE(events.read_until("\r\n\r\n", std::chrono::seconds(10)));
    Client other(server.port());
    EXPECT_EQ(other.request("GET", "/ping").body, "pong");
    // Longer than the 10 seconds the stream may wait, so a late chunk still arrives and its text
    // appears in the failure message.
    const auto [text, closed] = events.read_to_close(std::chrono::seconds(20));
    EXPECT_NE(text.find("data: answered"), std::string::npos) << text;
}

// The site check: what a browser marks as another site's, and any page's request for a
// route with an effect, is refused; the window and the user's programs are served.
TEST(SiteCheckTest, PagesAreRefusedAndTheWindowAndProgramsServed) {
    // Given to build_cors_config as the window's token; a request presents it in the "_window"
    // query parameter.
    const std::string token(64, 'k');
    // Counts how often the route with an effect really ran, which a 403 by itself would not prove
    // either way.
    auto walked = std::make_shared<std::atomic<int>>(0);
    auto tree = any_of({
        route(method(Method::Get), segment("projects"), end())
            .to([]() -> asio::awaitable<RouteResult> { co_return Reply::text(200, "projects"); }),
        route(method(Method::Get), segment("walk"), end(), window_or_program())
            .to([walked]() -> asio::awaitable<RouteResult> {
                ++*walked;
                co_return Reply::text(200, "walked");
            }),
    });
    TestServer server(wrap_route_tree(std::move(tree), build_cors_config({kOrigin}, token)));
    Client client(server.port());
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The marks a browser puts on an image loaded by another site's page. The cases use them with
    // no token, the right one, a wrong one and a repeated one, so only the token decides.
    const Headers image{{"Sec-Fetch-Site", "cross-site"},
                        {"Sec-Fetch-Mode", "no-cors"},
                        {"Sec-Fetch-Dest", "image"}};
    struct Case {
        std::string name;
        Headers headers;
        std::string query;
        unsigned plain;   // GET /projects
        unsigned effect;  // GET /walk
    };
    // Without browser marks the caller is a program and gets both routes, even with a wrong token.
    // Marks of another site, or an unknown mark, close both. A same-origin page, the address bar
    // or a lone Referer may read but not reach the route with an effect. The right token, given
    // exactly once, or the window's own origin opens both despite the marks.
    const std::vector<Case> cases = {
        {"a program", {}, "", 200, 200},
        {"a program naming a token", {}, "?_window=guess", 200, 200},
        {"another site's image", image, "", 403, 403},
        {"another port's script",
         {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "script"}},
         "",
         403,
         403},
        {"another site's fetch",
         {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
         "",
         403,
         403},
        {"an unknown mark", {{"Sec-Fetch-Site", "elsewhere"}}, "", 403, 403},
        {"a same-origin page", {{"Sec-Fetch-Site", "same-origin"}}, "", 200, 403},
        {"the user's address bar",
         {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-User", "?1"}},
         "",
         200,
         403},
        {"a browser without fetch metadata", {{"Referer", "http://127.0.0.1:8000/"}}, "", 200, 403},
        {"the window's image", image, "?_window=" + token, 200, 200},
        {"a wrong token", image, "?_window=" + std::string(64, 'j'), 403, 403},
        {"a token given twice", image, "?_window=" + token + "&_window=" + token, 403, 403},
        {"the window's own origin",
         {{"Origin", kOrigin}, {"Sec-Fetch-Site", "cross-site"}},
         "",
         200,
         200},
    };
    int served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plain = client.request("GET", "/projects" + c.query, c.headers);
        EXPECT_EQ(plain.status, c.plain) << plain.body;
        const auto effect = client.request("GET", "/walk" + c.query, c.headers);
        EXPECT_EQ(effect.status, c.effect) << effect.body;
        // Adds up the cases in which the effect is expected to happen, which are 4 of them.
        if (c.effect == 200) ++served;
    }
    // Equal counts mean that a refused request was stopped before the handler ran, not after.
    EXPECT_EQ(walked->load(), served);
    // HEAD runs the route as GET does, so it is held to the same check.
    for (const auto& [marks, status] : std::vector<std::pair<std::string, std::string>>{
             {"Sec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403"}, {"", "HTTP/1.1 200"}}) {
        // A connection for each HEAD, read only up to the blank line, as no body follows.
        Client head(server.port());
        head.write("HEAD /walk HTTP/1.1\r\nHost: 127.0.0.1\r\n" + marks + "\r\n");
        const auto reply = head.read_until("\r\n\r\n", std::chrono::seconds(10));
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->starts_with(status)) << *reply;
    }
    // Just one more than before: the marked HEAD was refused without running the route, and the
    // unmarked one ran it.
    EXPECT_EQ(walked->load(), served + 1);
    // A path no route takes stays 404 for a program, whatever the check.
    EXPECT_EQ(client.request("GET", "/walk/more").status, 404);
}

}  // namespace
}  // namespace tavo::engine::http::server_test
