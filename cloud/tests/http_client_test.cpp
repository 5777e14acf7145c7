/*
 * Drives the HTTP client against fake servers on the local machine and checks both what the caller
 * gets and what the servers saw. A test scripts replies on a FakeCloud, builds a request with
 * `get`, and runs it to its end through `fetch`, which gives the whole body, or `drain`, which
 * counts the bytes delivered before a failure. Failures are judged by the TransportError found in
 * the error: its kind separates a request that got no reply head from a body that broke off, and
 * its other fields tell a timeout, a deadline and a size bound apart.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <chrono>

#include "cloud/http_client.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"

namespace tavo::cloud::http {
namespace {

namespace asio = boost::asio;
using testing::FakeCloud;
using testing::FakeReply;
using testing::run_sync;

// parse_uri gives a view into the caller's text, so the result is copied into an owning url that
// can outlive a temporary string. Text with no scheme is not a URI, and value() then throws.
boost::urls::url url(std::string_view text) {
    return boost::urls::url(boost::urls::parse_uri(text).value());
}

// A gtest ASSERT can stand only in a function returning void, so a failed build is recorded here
// with EXPECT.
Client client(ClientOptions options = {}) {
    auto c = Client::build(std::move(options));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

Request get(std::string_view u) {
    Request r;
    r.url = url(u);
    return r;
}

// Waits for the head, then for the whole body; a failure of either comes back in the same Result,
// so tests tell them apart by Kind::Request and Kind::Body. The lambda captures by reference,
// which holds because run_sync finishes the coroutine before the full expression, and with it the
// lambda and `r`, ends.
base::Result<std::string> fetch(const Client& c, Request r) {
    return run_sync([&]() -> asio::awaitable<base::Result<std::string>> {
        auto reply = co_await c.execute(std::move(r));
        if (!reply.ok()) co_return std::move(reply).error();
        co_return co_await reply->bytes();
    }());
}

TEST(HttpClient, RefusesWhatMustNotLeaveTheMachine) {
    const Client c = client();
    for (const char* u : {"http://cloud.example.test/api", "file:///etc/passwd",
                          "ftp://127.0.0.1/x", "smb://127.0.0.1/share"}) {
        auto r = run_sync(c.execute(get(u)));
        ASSERT_FALSE(r.ok()) << u;
        const TransportError* t = r.error().find_kind<TransportError>();
        ASSERT_NE(t, nullptr) << u;
        EXPECT_EQ(t->kind, TransportError::Kind::Builder) << u;
    }
}

TEST(HttpClient, ConnectionRefusedIsARequestFailure) {
    int port = 0;
    {
        // The fake lives only long enough to be given a port; once the block ends, nothing is
        // expected to listen there and a connection is refused.
        FakeCloud gone;
        port = gone.port();
    }
    auto r = run_sync(client().execute(get(fmt::format("http://127.0.0.1:{}/x", port))));
    ASSERT_FALSE(r.ok());
    const TransportError* t = r.error().find_kind<TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, TransportError::Kind::Request);
    EXPECT_TRUE(r.error().message().starts_with("error sending request for url (http://127.0.0.1:"))
        << r.error().message();
}

// A request whose connection closes before any reply is never sent again by the client: on
// a kept-alive connection (where curl would send it again on its own) and on a fresh one
// (where a POST always goes). Whether it may have reached the service is said: it may once
// a connection took it, not when no connection came.
TEST(HttpClient, ARequestWithNoReplyIsNotSentAgain) {
    FakeCloud fake;
    FakeReply lost = FakeReply::json(200, "{}");
    lost.hang_up = true;
    fake.on("GET", "/warm", FakeReply::json(200, "{}"));
    // The second reply in each list is bait: a client that sent the request again would receive it
    // and succeed, and the checks that `got` and `made` failed would catch that.
    fake.on("GET", "/lost", {lost, FakeReply::json(200, R"({"again":true})")});
    fake.on("POST", "/make", {lost, FakeReply::json(201, R"({"again":true})")});
    const Client c = client();
    // Reading this reply to its end leaves a kept-alive connection behind, which is what the GET
    // of /lost needs to cover the reuse case.
    ASSERT_TRUE(fetch(c, get(fake.base_url() + "/warm")).ok());
    auto got = fetch(c, get(fake.base_url() + "/lost"));
    ASSERT_FALSE(got.ok()) << *got;
    Request post = get(fake.base_url() + "/make");
    post.method = "POST";
    post.body = RequestBody::bytes("{}");
    auto made = fetch(c, std::move(post));
    ASSERT_FALSE(made.ok()) << *made;
    const TransportError* t = made.error().find_kind<TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->may_have_arrived);
    std::size_t lost_gets = 0;
    std::size_t posts = 0;
    for (const auto& r : fake.requests()) {
        lost_gets += r.method == "GET" && r.target == "/lost";
        posts += r.method == "POST";
    }
    EXPECT_EQ(lost_gets, 1u);
    EXPECT_EQ(posts, 1u);

    int port = 0;
    {
        FakeCloud gone;
        port = gone.port();
    }
    Request refused = get(fmt::format("http://127.0.0.1:{}/make", port));
    refused.method = "POST";
    auto never = run_sync(c.execute(std::move(refused)));
    ASSERT_FALSE(never.ok());
    ASSERT_NE(never.error().find_kind<TransportError>(), nullptr);
    EXPECT_FALSE(never.error().find_kind<TransportError>()->may_have_arrived);
}

// A header line past what curl takes is said as such, not as curl's "Out of memory".
TEST(HttpClient, AnOverLongHeaderLineIsNamed) {
    FakeCloud fake;
    FakeReply reply = FakeReply::json(200, "{}");
    reply.headers.emplace_back("x-long", std::string(200 << 10, 'a'));
    fake.on("GET", "/long", reply);
    auto r = run_sync(client().execute(get(fake.base_url() + "/long")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt::format("error sending request for url ({}/long): the reply's head was "
                          "refused: a header line longer than 100 KiB",
                          fake.base_url()));
}

TEST(HttpClient, RedirectsAreRepliesNotFollowed) {
    FakeCloud fake;
    // The Location names a route on the same fake, so a client that followed it would raise the
    // request count to 2.
    FakeReply moved = FakeReply::empty(302);
    moved.headers.emplace_back("Location", fake.base_url() + "/elsewhere");
    fake.on("GET", "/x", moved);
    auto r = run_sync(client().execute(get(fake.base_url() + "/x")));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status(), 302);
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST(HttpClient, StalledReplyEndsAsReadTimeOut) {
    FakeCloud fake;
    FakeReply stalled = FakeReply::text(200, std::string(1000, 'a'));
    stalled.stall_after = 10;
    fake.on("GET", "/body", stalled);
    FakeReply silent = FakeReply::empty(200);
    silent.delay = std::chrono::seconds(30);
    fake.on("GET", "/head", silent);
    ClientOptions options;
    // The 300 ms idle timeout lies far below the 30 s delay of /head, so both calls end by the
    // timeout. The same cause gives two kinds: Body when 10 of 1000 bytes have come, Request when
    // no head has.
    options.read_timeout = std::chrono::milliseconds(300);
    const Client c = client(options);

    // Stalled in the body: the head arrived, reading the rest fails.
    auto body = fetch(c, get(fake.base_url() + "/body"));
    ASSERT_FALSE(body.ok());
    const TransportError* t = body.error().find_kind<TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, TransportError::Kind::Body);
    EXPECT_TRUE(t->timeout);

    // Stalled before the head: the request itself fails.
    auto head = run_sync(c.execute(get(fake.base_url() + "/head")));
    ASSERT_FALSE(head.ok());
    t = head.error().find_kind<TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, TransportError::Kind::Request);
    EXPECT_TRUE(t->timeout);
    EXPECT_NE(head.error().message().find("operation timed out"), std::string::npos);
}

// What a body read gave before it ended: the bytes delivered, and the failure if any.
struct Drained {
    std::uint64_t delivered = 0;
    std::optional<base::Error> failure;
};

// Reads piece by piece instead of using `fetch`, because a failed `fetch` loses the count of what
// came before the failure. A send that fails gives a failure with 0 bytes delivered.
Drained drain(const Client& c, Request r) {
    return run_sync([&]() -> asio::awaitable<Drained> {
        Drained out;
        auto reply = co_await c.execute(std::move(r));
        if (!reply.ok()) {
            out.failure = std::move(reply).error();
            co_return out;
        }
        for (;;) {
            auto chunk = co_await reply->chunk();
            if (!chunk.ok()) {
                out.failure = std::move(chunk).error();
                co_return out;
            }
            // An ok result holding no chunk is the normal end of the body, distinct from an error.
            if (!chunk->has_value()) co_return out;
            out.delivered += (*chunk)->size();
        }
    }());
}

TEST(HttpClient, ARepliesBodyStopsAtItsSizeBound) {
    constexpr std::uint64_t kCap = 1 << 20;
    constexpr std::uint64_t kTwoGiB = std::uint64_t{2} << 30;
    struct Case {
        const char* name;
        bool chunked;
        std::uint64_t length;
        bool fits;
    };
    // The bound is inclusive: 1048576 bytes pass and a longer body fails. Both framings are
    // needed, since a declared length can be judged at the head while a chunked body has to be
    // counted as it arrives.
    const Case cases[] = {
        {"a 2 GiB Content-Length", false, kTwoGiB, false},
        {"a chunked body past the bound", true, kTwoGiB, false},
        {"a body of exactly the bound", false, kCap, true},
        {"a chunked body of exactly the bound", true, kCap, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCloud fake;
        FakeReply huge = FakeReply::text(200, std::string(16384, 'x'));
        huge.huge_length = c.length;
        huge.chunked = c.chunked;
        fake.on("GET", "/page", huge);
        ClientOptions options;
        options.limits.max_reply_bytes = kCap;
        const Drained got = drain(client(options), get(fake.base_url() + "/page"));
        // The service's byte count is read further down, so its sending has to be over first;
        // otherwise the count could still be growing.
        ASSERT_TRUE(fake.await_huge_replies_ended(1));
        if (c.fits) {
            EXPECT_FALSE(got.failure.has_value()) << got.failure->chain();
            EXPECT_EQ(got.delivered, kCap);
            continue;
        }
        ASSERT_TRUE(got.failure.has_value());
        const TransportError* t = got.failure->find_kind<TransportError>();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->kind, TransportError::Kind::Body);
        EXPECT_EQ(t->bound, TransportError::Bound::ReplyTooLarge);
        EXPECT_NE(got.failure->message().find("reply too large"), std::string::npos)
            << got.failure->message();
        // Nothing past the bound reached the reader; a declared length past it is refused
        // before any of the body is taken.
        EXPECT_LE(got.delivered, kCap);
        if (!c.chunked) EXPECT_EQ(got.delivered, 0u);
        // The connection was dropped rather than drained: the service got rid of no more
        // than the bound and what the sockets hold.
        EXPECT_LT(fake.huge_bytes_sent(), kCap + (std::uint64_t{32} << 20));
    }
}

TEST(HttpClient, ATricklingReplyEndsAtTheCallsDeadline) {
    FakeCloud fake;
    FakeReply trickle = FakeReply::text(200, std::string(1000, 't'));
    // At a byte every 20 ms the 1000 bytes need about 20 s, which fits the client's 30 s deadline.
    // Ending early therefore proves that the request's own 300 ms, time for about 15 bytes, takes
    // precedence.
    trickle.trickle_every = std::chrono::milliseconds(20);
    fake.on("GET", "/drip", trickle);
    fake.on("GET", "/quick", FakeReply::text(200, "ok"));
    ClientOptions options;
    // Every byte comes well within the idle timeout: only the deadline can end the call.
    options.read_timeout = std::chrono::seconds(30);
    options.limits.deadline = std::chrono::seconds(30);
    const Client c = client(options);

    Request drip = get(fake.base_url() + "/drip");
    drip.limits.deadline = std::chrono::milliseconds(300);
    const Drained got = drain(c, std::move(drip));
    ASSERT_TRUE(got.failure.has_value());
    const TransportError* t = got.failure->find_kind<TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->bound, TransportError::Bound::Deadline);
    EXPECT_TRUE(t->timeout);
    EXPECT_NE(got.failure->message().find("deadline exceeded"), std::string::npos)
        << got.failure->message();
    EXPECT_LT(got.delivered, 1000u);

    // The client's own deadline stands for a request that sets none.
    auto quick = fetch(c, get(fake.base_url() + "/quick"));
    ASSERT_TRUE(quick.ok()) << quick.error().chain();
    EXPECT_EQ(*quick, "ok");
}

TEST(HttpClient, LargeChunkedBodyArrivesInOrderAndConnectionsAreReused) {
    FakeCloud fake;
    std::string big;
    // Running eight-digit numbers make each stretch of the text differ, so a lost, doubled or
    // swapped chunk shows in the comparison; a repeated letter would hide a swap.
    for (int i = 0; big.size() < (3u << 20); ++i) big += fmt::format("{:08d}", i);
    FakeReply reply = FakeReply::text(200, big);
    reply.chunked = true;
    fake.on("GET", "/model", reply);
    fake.on("GET", "/small", FakeReply::text(200, "ok"));
    const Client c = client();

    auto pieces = run_sync([&]() -> asio::awaitable<base::Result<std::pair<std::string, int>>> {
        auto r = co_await c.execute(get(fake.base_url() + "/model"));
        if (!r.ok()) co_return std::move(r).error();
        EXPECT_TRUE(r->streamed());
        EXPECT_FALSE(r->content_length().has_value());
        std::string all;
        int count = 0;
        asio::steady_timer slow(co_await asio::this_coro::executor);
        for (;;) {
            auto chunk = co_await r->chunk();
            if (!chunk.ok()) co_return std::move(chunk).error();
            if (!chunk->has_value()) break;
            all += **chunk;
            // A slow reader: the transfer waits for it instead of buffering everything.
            if (++count % 64 == 0) {
                slow.expires_after(std::chrono::milliseconds(1));
                co_await slow.async_wait(asio::use_awaitable);
            }
        }
        co_return std::make_pair(all, count);
    }());
    ASSERT_TRUE(pieces.ok()) << pieces.error().chain();
    EXPECT_EQ(pieces->first.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 3 MiB.
    EXPECT_TRUE(pieces->first == big);
    EXPECT_GT(pieces->second, 1);

    auto second = fetch(c, get(fake.base_url() + "/small"));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, "ok");
    // One connection for both requests: the first body was read to its end, which is what frees
    // its connection for the second.
    EXPECT_EQ(fake.connection_count(), 1u);
}

TEST(HttpClient, ClosedMidBodyIsABodyFailure) {
    FakeCloud fake;
    FakeReply cut = FakeReply::text(200, std::string(5000, 'b'));
    // The head and 100 of the 5000 bytes arrive before the close, so `execute` succeeds and the
    // failure belongs to the body read.
    cut.close_after = 100;
    fake.on("GET", "/cut", cut);
    auto r = fetch(client(), get(fake.base_url() + "/cut"));
    ASSERT_FALSE(r.ok());
    const TransportError* t = r.error().find_kind<TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, TransportError::Kind::Body);
    EXPECT_TRUE(r.error().message().starts_with("error reading a body from connection"));
}

TEST(HttpClient, StreamedRequestBodyGoesOutWithItsLength) {
    FakeCloud fake;
    fake.on("PUT", "/upload", FakeReply::empty(200));
    // The empty string in the middle must not be taken for the end of the body; the source signals
    // that with an empty optional. The total is 70000 + 0 + 5 + 4 = 70009 bytes.
    std::vector<std::string> chunks = {std::string(70000, 'a'), "", std::string(5, 'b'), "tail"};
    std::uint64_t total = 0;
    for (const auto& ch : chunks) total += ch.size();
    // The position sits behind a shared pointer so that copies of the source advance together, and
    // because the lambda's own captures are const.
    auto next = std::make_shared<std::size_t>(0);
    ChunkSource source = [chunks,
                          next]() -> asio::awaitable<base::Result<std::optional<std::string>>> {
        if (*next == chunks.size()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(chunks[(*next)++]);
    };
    Request put;
    put.method = "PUT";
    put.url = url(fake.base_url() + "/upload");
    put.headers.append("content-type", "application/octet-stream");
    put.body = RequestBody::stream(source, total);
    auto r = run_sync(client().execute(std::move(put)));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto seen = fake.last().value();
    EXPECT_EQ(seen.header("content-length"), std::to_string(total));
    EXPECT_FALSE(seen.has_header("transfer-encoding"));
    EXPECT_EQ(seen.body, chunks[0] + chunks[2] + chunks[3]);
}

TEST(HttpClient, FailingBodySourceFailsTheRequest) {
    FakeCloud fake;
    fake.on("PUT", "/upload", FakeReply::empty(200));
    auto calls = std::make_shared<int>(0);
    ChunkSource source = [calls]() -> asio::awaitable<base::Result<std::optional<std::string>>> {
        if ((*calls)++ == 0) co_return std::optional<std::string>(std::string(1000, 'x'));
        co_return base::Error("disk went away");
    };
    Request put;
    put.method = "PUT";
    put.url = url(fake.base_url() + "/upload");
    // 5000 bytes are promised, but the source gives 1000 and then fails. Its own message has to
    // reach the caller, not just a complaint about a short body.
    put.body = RequestBody::stream(source, 5000);
    auto r = run_sync(client().execute(std::move(put)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("disk went away"), std::string::npos) << r.error().message();
}

TEST(HttpClient, CancelledRequestStopsAndTheClientStaysUsable) {
    FakeCloud fake;
    FakeReply slow = FakeReply::empty(200);
    slow.delay = std::chrono::seconds(20);
    fake.on("GET", "/slow", slow);
    fake.on("GET", "/fast", FakeReply::text(200, "fast"));
    const Client c = client();
    const auto started = std::chrono::steady_clock::now();
    auto winner = run_sync([&]() -> asio::awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(200));
        // The `||` operator cancels the loser and waits for it to finish before it returns. Index
        // 1 means the timer won, and the elapsed time below 10 s shows that the request really
        // stopped instead of running out its 20 s delay.
        auto raced = co_await (c.execute(get(fake.base_url() + "/slow")) ||
                               timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(raced.index());
    }());
    EXPECT_EQ(winner, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    auto after = fetch(c, get(fake.base_url() + "/fast"));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, "fast");
}

TEST(HttpClient, ForwardProxyReceivesTheAbsoluteTarget) {
    FakeCloud target;
    FakeCloud proxy;
    proxy.on("GET", "/api/user", FakeReply::json(200, "{}"));
    ClientOptions options;
    // No scheme: taken as an http proxy.
    options.proxy = fmt::format("127.0.0.1:{}", proxy.port());
    auto r = fetch(client(options), get(target.base_url() + "/api/user?x=1"));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto seen = proxy.last().value();
    // A forward proxy needs the full URL on the request line, query included, since that is how it
    // learns the destination. The target itself must see no request.
    EXPECT_EQ(seen.target, target.base_url() + "/api/user?x=1");
    EXPECT_EQ(target.request_count(), 0u);
}

TEST(HttpClient, ProxyUrlRule) {
    // A scheme has to begin with a letter, so this text does not parse as a URI as it stands; it
    // is read again as an http proxy address.
    EXPECT_EQ(parse_proxy_url("127.0.0.1:3128").value().buffer(), "http://127.0.0.1:3128");
    EXPECT_EQ(parse_proxy_url("http://proxy.test:8080").value().buffer(), "http://proxy.test:8080");
    EXPECT_EQ(parse_proxy_url("socks5://127.0.0.1:1080").value().buffer(),
              "socks5://127.0.0.1:1080");
    // "proxyhost:3128" has a scheme (proxyhost) and no host: no http retry.
    EXPECT_FALSE(parse_proxy_url("proxyhost:3128").ok());
    EXPECT_FALSE(parse_proxy_url("http://").ok());
    EXPECT_FALSE(parse_proxy_url("").ok());
}

}  // namespace
}  // namespace tavo::cloud::http
