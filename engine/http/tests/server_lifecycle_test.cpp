// The server's connections over their whole life: clients that stall or vanish, bodies
// that never arrive, and the shutdown with every kind of connection open.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/http/ws_connection.hpp"

namespace tavo::engine::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::TestServer;
using testing::WsClient;
namespace asio = boost::asio;

// Wakes a coroutine from any thread; opening it before anyone waits is remembered.
class Gate {
  public:
    asio::awaitable<void> wait() {
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<asio::steady_timer> timer;
        {
            std::lock_guard lock(mu_);
            if (open_) co_return;
            timer_ = timer = std::make_shared<asio::steady_timer>(
                executor, asio::steady_timer::time_point::max());
        }
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // The timer belongs to the server's context, which may end before the gate.
        std::lock_guard lock(mu_);
        if (timer_ == timer) timer_.reset();
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        if (timer_) asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
    }

  private:
    std::mutex mu_;
    bool open_ = false;
    std::shared_ptr<asio::steady_timer> timer_;
};

// An event stream: one event, then nothing until the stream is cancelled.
class HoldingStream final : public ChunkSource {
  public:
    asio::awaitable<Next> next() override {
        if (!sent_) {
            sent_ = true;
            co_return Next{Next::Kind::Chunk, "event: hello\ndata: {}\n\n"};
        }
        co_await gate_.wait();
        co_return Next{};
    }
    void cancel() override { gate_.open(); }

  private:
    bool sent_ = false;
    Gate gate_;
};

class EchoSession final : public UpgradeSession {
  public:
    asio::awaitable<void> run(std::shared_ptr<WsConnection> connection) override {
        for (;;) {
            auto message = co_await connection->receive();
            if (message.kind != WsMessage::Kind::Text) co_return;
            (void)co_await connection->send_text(message.payload);
        }
    }
};

// Sends without pause until a send fails, as a search streaming its finds does.
class ChattySession final : public UpgradeSession {
  public:
    explicit ChattySession(std::shared_ptr<std::atomic<bool>> refused)
        : refused_(std::move(refused)) {}
    asio::awaitable<void> run(std::shared_ptr<WsConnection> connection) override {
        for (;;) {
            auto sent = co_await connection->send_text("found");
            if (!sent.ok()) break;
        }
        *refused_ = true;
    }

  private:
    std::shared_ptr<std::atomic<bool>> refused_;
};

struct Routes {
    std::shared_ptr<std::atomic<bool>> chatty_refused = std::make_shared<std::atomic<bool>>(false);
    Gate slow_gate;
    std::atomic<bool> slow_entered{false};
    // The nap's timer waits until the test cancels it; set before `nap_entered`.
    std::atomic<asio::steady_timer*> nap_timer{nullptr};
    std::atomic<bool> nap_entered{false};
    std::atomic<bool> nap_done{false};

    BoxedFilter tree() {
        return wrap_route_tree(
            any_of({
                route(method(Method::Get), segment("ping"), end())
                    .to([]() -> asio::awaitable<RouteResult> {
                        co_return Reply::text(200, "pong");
                    }),
                route(method(Method::Post), segment("echo"), end(), json_body<Json>())
                    .to([](Json body) -> asio::awaitable<RouteResult> {
                        co_return Reply::text(200, body.dump());
                    }),
                route(method(Method::Get), segment("slow"), end())
                    .to([this]() -> asio::awaitable<RouteResult> {
                        slow_entered = true;
                        co_await slow_gate.wait();
                        co_return Reply::text(200, "done");
                    }),
                route(method(Method::Get), segment("nap"), end())
                    .to([this]() -> asio::awaitable<RouteResult> {
                        const auto executor = co_await asio::this_coro::executor;
                        asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
                        nap_timer = &timer;
                        nap_entered = true;
                        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                        nap_done = true;
                        co_return Reply::text(200, "rested");
                    }),
                route(method(Method::Get), segment("events"), end())
                    .to([]() -> asio::awaitable<RouteResult> {
                        Reply reply = Reply::empty(200);
                        reply.headers.emplace_back("content-type", "text/event-stream");
                        reply.stream = std::make_shared<HoldingStream>();
                        co_return reply;
                    }),
                route(method(Method::Get), segment("chatty"), end(), ws_upgrade())
                    .to([this](WsUpgrade) -> asio::awaitable<RouteResult> {
                        Reply reply = Reply::empty(101);
                        reply.upgrade = std::make_shared<ChattySession>(chatty_refused);
                        co_return reply;
                    }),
                route(method(Method::Get), segment("ws"), end(), ws_upgrade())
                    .to([](WsUpgrade) -> asio::awaitable<RouteResult> {
                        Reply reply = Reply::empty(101);
                        reply.upgrade = std::make_shared<EchoSession>();
                        co_return reply;
                    }),
            }),
            build_cors_config({"tavo://app"}));
    }
};

std::string host(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

TEST(ServerConnections, ClientsThatStallOrVanishAreClosedAndReleased) {
    Routes routes;
    ServerOptions options;
    options.idle_timeout = 100ms;
    options.header_timeout = 100ms;
    options.body_timeout = 100ms;
    TestServer server(routes.tree(), 2, options);
    const auto port = server.port();

    struct Case {
        std::string name;
        std::function<void(Client&)> act;
        std::optional<unsigned> status;  // the reply before the close, if one is due
    };
    const std::string half_body = testing::raw_request(
        "POST", "/echo", {{"Host", host(port)}, {"content-length", "100"}}, R"({"a":)");
    const std::vector<Case> cases = {
        {"silent after connecting", [](Client&) {}, std::nullopt},
        {"idle after a request",
         [](Client& c) { EXPECT_EQ(c.request("GET", "/ping").status, 200u); }, std::nullopt},
        {"header never finished",
         [](Client& c) { c.write("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"); }, std::nullopt},
        {"body stalls", [&](Client& c) { c.write(half_body); }, std::nullopt},
        {"body cut off by the client",
         [&](Client& c) {
             c.write(half_body);
             c.shutdown_send();
         },
         400u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        c.act(client);
        if (c.status) {
            EXPECT_EQ(client.read_response().status, *c.status);
        }
        EXPECT_TRUE(client.read_to_close(10s).second) << "the server kept the connection";
    }
    // Every socket was given back, none waits in the server.
    EXPECT_TRUE(server.server().wait_drained(10s)) << server.server().open_connections();

    // The server still serves.
    Client after(port);
    EXPECT_EQ(after.request("GET", "/ping").body, "pong");
}

TEST(ServerConnections, EachRequestGivesAConnectionItsFullIdleTimeAgain) {
    Routes routes;
    ServerOptions options;
    options.idle_timeout = 300ms;
    options.header_timeout = 300ms;
    options.body_timeout = 300ms;
    TestServer server(routes.tree(), 2, options);
    Client client(server.port());
    // Requests 100 ms apart for well over the idle time: each one moves the limit on, so
    // the connection stays open however long it lives.
    const auto until = std::chrono::steady_clock::now() + 1200ms;
    auto answered = std::chrono::steady_clock::now();
    for (;;) {
        ASSERT_EQ(client.request("GET", "/ping").body, "pong");
        answered = std::chrono::steady_clock::now();
        if (answered >= until) break;
        std::this_thread::sleep_for(100ms);
    }
    // Then it rests: closed once the idle time has passed since the last answer.
    EXPECT_TRUE(client.read_to_close(10s).second) << "the server kept the connection";
    const auto rested = std::chrono::steady_clock::now() - answered;
    EXPECT_GE(rested, 250ms);
    EXPECT_LT(rested, 5s);
}

TEST(ServerConnections, IdleSocketsOfOneClientCannotShutOutTheOthers) {
    Routes routes;
    ServerOptions options;
    options.max_connections = 8;
    TestServer server(routes.tree(), 2, options);
    const auto port = server.port();

    // One client holds more idle connections than the cap allows.
    std::vector<std::unique_ptr<Client>> hoard;
    for (int i = 0; i < 20; ++i) {
        hoard.push_back(std::make_unique<Client>(port));
        EXPECT_EQ(hoard.back()->request("GET", "/ping").status, 200u);
    }
    // Another client is still served at once, and the server never holds much more than
    // its cap.
    for (int i = 0; i < 5; ++i) {
        Client other(port);
        EXPECT_EQ(other.request("GET", "/ping").body, "pong");
    }
    // (A connection closed to make room, or one whose client left, ends on its own event
    // loop a moment later.)
    for (int i = 0; i < 1000 && server.server().open_connections() > options.max_connections + 1;
         ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(server.server().open_connections(), options.max_connections + 1);
    // The oldest idle ones were closed to make room; the newest still work.
    EXPECT_TRUE(hoard.front()->read_to_close(10s).second);
    EXPECT_EQ(hoard.back()->request("GET", "/ping").status, 200u);

    // A connection busy with a request (here: its header still arriving) is never the one
    // closed: with every slot busy, a newcomer is turned away rather than a request cut off.
    hoard.clear();
    ASSERT_TRUE(server.server().wait_drained(10s));
    const auto begun_before = server.server().requests_begun();
    std::vector<std::unique_ptr<Client>> busy;
    for (std::size_t i = 0; i < options.max_connections; ++i) {
        busy.push_back(std::make_unique<Client>(port));
        busy.back()->write("GET /ping HTTP/1.1\r\nHost: " + host(port) + "\r\n");
    }
    // Every header has begun to arrive: no connection rests between requests any more.
    const auto all_begun = [&] {
        return server.server().requests_begun() - begun_before >= options.max_connections;
    };
    for (int i = 0; i < 1000 && !all_begun(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(all_begun()) << server.server().requests_begun() - begun_before;
    Client late(port);
    EXPECT_TRUE(late.read_to_close(10s).second) << "a newcomer got a slot past the cap";
    for (auto& c : busy) {
        c->write("\r\n");
        EXPECT_EQ(c->read_response().status, 200u);
    }
}

TEST(ServerConnections, StopEndsEveryConnectionAndLetsRunningRequestsFinish) {
    Routes routes;
    TestServer server(routes.tree());
    const auto port = server.port();

    WsClient ws(port, "/ws", {{"Origin", "tavo://app"}});
    ws.send_text("still here");
    EXPECT_EQ(ws.read(), "still here");
    Client events(port);
    events.write(testing::raw_request("GET", "/events", {{"Host", host(port)}}, ""));
    ASSERT_TRUE(events.read_until("event: hello", 10s));
    Client half_body(port);
    half_body.write(testing::raw_request(
        "POST", "/echo", {{"Host", host(port)}, {"content-length", "100"}}, R"({"a":)"));
    Client half_header(port);
    half_header.write("GET /ping HTTP/1.1\r\n");
    Client idle(port);
    EXPECT_EQ(idle.request("GET", "/ping").status, 200u);
    Client slow(port);
    slow.write(testing::raw_request("GET", "/slow", {{"Host", host(port)}}, ""));
    for (int i = 0; i < 1000 && !routes.slow_entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(routes.slow_entered) << "the slow request never reached its handler";

    server.server().stop();
    EXPECT_EQ(ws.read(), std::nullopt);  // the server's close frame
    const auto [stream, stream_closed] = events.read_to_close(10s);
    EXPECT_TRUE(stream_closed);
    EXPECT_TRUE(stream.ends_with("0\r\n\r\n")) << stream;  // a proper end of the stream
    EXPECT_TRUE(half_body.read_to_close(10s).second);
    EXPECT_TRUE(half_header.read_to_close(10s).second);
    EXPECT_TRUE(idle.read_to_close(10s).second);
    // A new client is refused, or closed at once: the server accepts no one.
    try {
        Client late(port);
        EXPECT_TRUE(late.read_to_close(10s).second);
    } catch (const std::exception&) {
    }
    EXPECT_GE(server.server().open_connections(), 1u);  // the slow request is still served

    // The request being handled completes and is answered, then its connection closes.
    routes.slow_gate.open();
    const auto reply = slow.read_response();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "done");
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(slow.read_to_close(10s).second);
    EXPECT_TRUE(server.server().wait_drained(10s)) << server.server().open_connections();
}

TEST(ServerConnections, NothingOfAConnectionRunsOnceTheLoopsHaveStopped) {
    Routes routes;
    std::optional<TestServer> server(std::in_place, routes.tree());
    Client client(server->port());
    client.write(testing::raw_request("GET", "/nap", {{"Host", host(server->port())}}, ""));
    for (int i = 0; i < 1000 && !routes.nap_entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(routes.nap_entered);
    server->server().stop();
    server->server().stop_loops();
    // The handler's wait ends while the loops are stopped (no loop thread touches the
    // timer any more): it never goes on. Its going on would take a moment, so this short
    // bounded look can only miss a fault, never report one that is not there.
    routes.nap_timer.load()->cancel();
    for (int i = 0; i < 20 && !routes.nap_done; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(routes.nap_done);
    // The connection goes with the server, unanswered, and the handler never finished.
    server.reset();
    const auto [answer, closed] = client.read_to_close(10s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
    EXPECT_FALSE(routes.nap_done);
}

TEST(ServerConnections, CloseAllEndsConnectionsThatWouldNotFinish) {
    Routes routes;
    TestServer server(routes.tree());
    const auto port = server.port();
    WsClient ws(port, "/ws");
    Client slow(port);
    slow.write(testing::raw_request("GET", "/slow", {{"Host", host(port)}}, ""));
    for (int i = 0; i < 1000 && !routes.slow_entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(routes.slow_entered);

    server.server().stop();
    server.server().close_all();
    EXPECT_EQ(ws.read(), std::nullopt);
    EXPECT_TRUE(slow.read_to_close(10s).second);
    routes.slow_gate.open();  // the handler ends with nobody to answer
    EXPECT_TRUE(server.server().wait_drained(10s)) << server.server().open_connections();
}

// Where each connection is served, and a route whose work blocks: the connections that
// share its loop are still answered while it waits.
TEST(ServerConnections, AFewConnectionsShareALoopAndWorkThatBlocksHoldsUpNoneOfThem) {
    base::BlockingPool pool("test-blocking", 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocking_entered{false};
    auto tree = wrap_route_tree(
        any_of({
            route(method(Method::Get), segment("loop"), end())
                .to([]() -> asio::awaitable<RouteResult> {
                    co_return Reply::text(
                        200,
                        std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
                }),
            route(method(Method::Get), segment("blocking"), end())
                .to([&]() -> asio::awaitable<RouteResult> {
                    auto done = co_await base::run_blocking(pool, [&] {
                        blocking_entered = true;
                        released.wait();
                        return 1;
                    });
                    co_return Reply::text(200, done.ok() ? "done" : "failed");
                }),
        }),
        build_cors_config({"tavo://app"}));
    ServerOptions options;
    options.event_loops = 3;
    options.gathered_connections = 2;
    TestServer server(std::move(tree), 1, options);
    const auto port = server.port();

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::string> loops;  // the loop of each client, in the order they came
    const auto connect = [&] {
        clients.push_back(std::make_unique<Client>(port));
        const auto reply = clients.back()->request("GET", "/loop");
        EXPECT_EQ(reply.status, 200u);
        loops.push_back(reply.body);
    };
    // Two a loop in turn, then the loop holding fewest (all hold two: the first).
    const std::vector<int> expected = {0, 0, 1, 1, 2, 2, 0};
    for (std::size_t i = 0; i < expected.size(); ++i) connect();
    const std::vector<std::string> loop_of = {loops[0], loops[2], loops[4]};
    EXPECT_NE(loop_of[0], loop_of[1]);
    EXPECT_NE(loop_of[1], loop_of[2]);
    EXPECT_NE(loop_of[0], loop_of[2]);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(loops[i], loop_of[static_cast<std::size_t>(expected[i])]) << "client " << i;
    }

    // The second loop's two connections end: its places go to the next ones.
    clients[2].reset();
    clients[3].reset();
    for (int i = 0; i < 1000 && server.server().open_connections() > 5; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.server().open_connections(), 5u);
    connect();
    connect();
    EXPECT_EQ(loops[7], loop_of[1]);
    EXPECT_EQ(loops[8], loop_of[1]);

    // One of them waits on blocking work; the other, on the same loop, is answered meanwhile.
    auto& waiting = *clients[7];
    auto& beside = *clients[8];
    waiting.write(testing::raw_request("GET", "/blocking", {{"Host", host(port)}}, ""));
    for (int i = 0; i < 1000 && !blocking_entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(blocking_entered);
    for (int i = 0; i < 3; ++i) {
        const auto reply = beside.request("GET", "/loop");
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, loop_of[1]);
    }
    release.set_value();
    const auto reply = waiting.read_response();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "done");
}

// By default a few connections go to each loop in turn, so a client's handful of busy
// connections has several cores; beyond them new connections gather on the first loop,
// which stays busy instead of every loop sleeping and waking between requests.
TEST(ServerConnections, TheDefaultSpreadsAFewConnectionsAndGathersTheRest) {
    auto tree = wrap_route_tree(
        route(method(Method::Get), segment("loop"), end()).to([]() -> asio::awaitable<RouteResult> {
            co_return Reply::text(
                200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
        }),
        build_cors_config({"tavo://app"}));
    ServerOptions options;
    options.event_loops = 3;
    TestServer server(std::move(tree), 1, options);
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::string> loops;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        const auto reply = clients.back()->request("GET", "/loop");
        ASSERT_EQ(reply.status, 200u);
        loops.push_back(reply.body);
    }
    // Four to a loop in turn...
    EXPECT_EQ(std::set<std::string>(loops.begin(), loops.begin() + 12).size(), 3u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(loops[i], loops[i / 4 * 4]) << "client " << i;
    // ...then the first loop takes the next ones.
    for (std::size_t i = 12; i < loops.size(); ++i) EXPECT_EQ(loops[i], loops[0]) << "client " << i;
}

// Makes a plain client a websocket client that never answers a close frame.
void upgrade_silently(Client& client, std::uint16_t port) {
    client.write(testing::raw_request("GET", "/ws",
                                      {{"Host", host(port)},
                                       {"Upgrade", "websocket"},
                                       {"Connection", "Upgrade"},
                                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                       {"Sec-WebSocket-Version", "13"}},
                                      ""));
    ASSERT_TRUE(client.read_until("\r\n\r\n", 10s).has_value());
}

TEST(ServerConnections, WebsocketPeersThatNeverAnswerTheCloseAreClosed) {
    Routes routes;
    TestServer server(routes.tree());
    const auto port = server.port();

    // The server shuts down: its going-away close frame gets no answer.
    Client silent_on_stop(port);
    upgrade_silently(silent_on_stop, port);
    // The session ends by itself (a binary message ends the echo): its close frame gets
    // no answer either. One masked binary frame with the payload "x".
    Client silent_on_end(port);
    upgrade_silently(silent_on_end, port);
    const unsigned char mask[4] = {1, 2, 3, 4};
    std::string frame = {'\x82', '\x81', 1, 2, 3, 4, static_cast<char>('x' ^ mask[0])};
    silent_on_end.write(frame);
    const auto [ended, ended_closed] = silent_on_end.read_to_close(10s);
    EXPECT_TRUE(ended_closed);
    EXPECT_NE(ended.find("\x88"), std::string::npos);  // the server's close frame

    server.server().stop();
    const auto [stopped, stopped_closed] = silent_on_stop.read_to_close(10s);
    EXPECT_TRUE(stopped_closed);
    EXPECT_NE(stopped.find("\x88"), std::string::npos);
    // Drained without forcing anything closed.
    EXPECT_TRUE(server.server().wait_drained(10s)) << server.server().open_connections();
}

TEST(ServerConnections, StopEndsAWebsocketSessionThatNeverStopsSending) {
    Routes routes;
    TestServer server(routes.tree());
    WsClient ws(server.port(), "/chatty");
    ASSERT_EQ(ws.read(), "found");

    server.server().stop();
    // What was already on its way arrives, then the close frame; a bounded number of
    // reads, so that a session that keeps the close waiting fails here.
    bool closed = false;
    for (int i = 0; i < 1'000'000 && !closed; ++i) closed = !ws.read().has_value();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.server().wait_drained(10s)) << server.server().open_connections();
    EXPECT_TRUE(routes.chatty_refused->load());  // the session ended on a refused send
}

}  // namespace
}  // namespace tavo::engine::http
