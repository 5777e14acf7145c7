/*
 * Exercises the analytics websocket session in two ways: end to end, with a real server and
 * client, and directly, with the session coroutine on a connection whose sends fail. A send
 * returns ok whether the event was forwarded or dropped for want of a listener, so the tests read
 * captured log lines to tell which happened and to know when the session's own thread has got
 * somewhere. The end-to-end tests share one sender with the server and mostly go in a fixed order:
 * connect, wait until the session forwards, send, read. Teardown then waits until as many sessions
 * have finished as have started.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/test_client.hpp"

namespace tavo::engine::analytics {
namespace {

using base::log::Level;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// A payload whose JSON conversion fails.
struct Unencodable {};
// The JSON library finds this by argument-dependent lookup, so the throw happens only if a send
// really converts its data.
void to_json(nlohmann::json&, const Unencodable&) { throw std::runtime_error("no JSON form"); }

// Polls for at most 250 x 20 ms, about 5 s. The check after the loop covers a line that arrives
// during the last sleep and gives false on timeout.
bool wait_for_log(base::log::ScopedCapture& capture, std::string_view text) {
    for (int i = 0; i < 250 && !capture->contains(text); ++i) std::this_thread::sleep_for(20ms);
    return capture->contains(text);
}

class AnalyticsWsTest : public ::testing::Test {
  protected:
    // Members are built in declaration order: the capture first, so no session start is missed,
    // then the sender that the routes are given, then the server. Destruction runs the other way,
    // so the server goes while both still exist.
    explicit AnalyticsWsTest(SessionOptions options = {})
        : server_(http::wrap_route_tree(analytics_ws(sender_, options),
                                        http::build_cors_config({"tavo://app"}))) {}

    // Events sent before the session holds the listener lock are dropped with a trace
    // line; probe until one is not, then take it from the client, so that the test knows
    // the session is forwarding. (Reads with a short timeout would break the client's
    // stream, so the probe is watched in the log instead.)
    static void wait_until_forwarding(AnalyticsSender& sender, http::testing::WsClient& ws) {
        base::log::ScopedCapture capture(Level::Trace);
        for (int i = 0; i < 500; ++i) {
            // Without this, the line from the first dropped probe would make each later probe look
            // dropped too.
            capture->clear();
            ASSERT_TRUE(sender.send_event("probe", nlohmann::json{{"n", i}}).ok());
            if (!capture->contains("analytics event 'probe' dropped - no listener")) {
                // The number ties the message to the probe that got through: if 0 and 1 were
                // dropped, the client must read {"n":2} first. Anything queued earlier would be
                // read here instead and fail the comparison.
                EXPECT_EQ(ws.read(), fmt::format(R"({{"topic":"probe","data":{{"n":{}}}}})", i));
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Reached after 500 tries 10 ms apart, about 5 s. FAIL and ASSERT leave only this helper;
        // the calling test carries on.
        FAIL() << "the session never took the listener lock";
    }

    // The next message is `topic` with empty data: nothing else was queued before it.
    void expect_next_is_marker(http::testing::WsClient& ws, std::string_view topic) {
        ASSERT_TRUE(sender_.send_event(topic, nlohmann::json::object()).ok());
        EXPECT_EQ(ws.read(), fmt::format(R"({{"topic":"{}","data":{{}}}})", topic));
    }

    // Sessions still waiting when the server goes would be left behind: every test ends
    // after each session it started has finished.
    void TearDown() override {
        // Counts records, not occurrences: a message holding the text twice adds one.
        const auto count = [&](std::string_view text) {
            std::size_t n = 0;
            for (const auto& r : sessions_->records())
                n += r.message.find(text) != std::string::npos;
            return n;
        };
        // Both counts are taken afresh each round, for at most about 10 s. The test body's clients
        // are already destroyed here, so their connections no longer keep a session open.
        for (int i = 0; i < 500 && count("websocket session finished, exiting") <
                                       count("starting a new websocket session");
             ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(count("websocket session finished, exiting"),
                  count("starting a new websocket session"));
    }

    base::log::ScopedCapture sessions_{Level::Info};
    AnalyticsSender sender_;
    http::testing::TestServer server_;
};

TEST_F(AnalyticsWsTest, AnEventWithNoListenerIsDroppedAndNeverDeliveredLater) {
    base::log::ScopedCapture capture;
    // A drop is not an error for the caller; only the trace line shows it.
    EXPECT_TRUE(sender_.send_event("reship_started", nlohmann::json{{"task_id", "t1"}}).ok());
    EXPECT_TRUE(
        capture->contains(Level::Trace, "analytics event 'reship_started' dropped - no listener"));

    http::testing::WsClient ws(server_.port(), "/analytics_ws");
    // This also checks the drop: had the early event been kept, it would be read in place of the
    // probe.
    wait_until_forwarding(sender_, ws);
    expect_next_is_marker(ws, "marker");
    ws.close();
}

TEST_F(AnalyticsWsTest, ForwardsEachEventAsTopicThenDataWithSortedMembers) {
    base::log::ScopedCapture capture;
    http::testing::WsClient ws(server_.port(), "/analytics_ws");
    wait_until_forwarding(sender_, ws);

    ASSERT_TRUE(sender_.send_event("reship_started", nlohmann::json{{"task_id", "t1"}}).ok());
    EXPECT_EQ(ws.read(), R"({"topic":"reship_started","data":{"task_id":"t1"}})");

    // ordered_json keeps insertion order, here zeta before alpha and y before b, so the sorted
    // text expected below cannot come from the input container, as it could with plain
    // nlohmann::json.
    nlohmann::ordered_json unordered;
    unordered["zeta"] = 1;
    unordered["alpha"] = nlohmann::ordered_json{{"y", true}, {"b", nullptr}};
    ASSERT_TRUE(sender_.send_event("edit_inference_completed", unordered).ok());
    EXPECT_EQ(
        ws.read(),
        R"({"topic":"edit_inference_completed","data":{"alpha":{"b":null,"y":true},"zeta":1}})");
    EXPECT_TRUE(capture->contains(Level::Debug, "forwarding analytics event 'reship_started'"));
    ws.close();
    EXPECT_TRUE(wait_for_log(capture, "WebSocket closed by client"));
    EXPECT_TRUE(wait_for_log(capture, "websocket session finished, exiting"));
}

TEST_F(AnalyticsWsTest, DataWithoutAJsonFormFailsOnlyWhileSomeoneListens) {
    // Ends in a lone UTF-8 lead byte. A json value can hold such a string, and it fails only when
    // dumped to text, whereas Unencodable already fails in its conversion, so the two cover
    // different stages.
    const std::string bad_text = "caf\xC3";
    // Nobody listens: nothing is converted, so nothing fails.
    EXPECT_TRUE(sender_.send_event("zivivuzev_error", Unencodable{}).ok());
    EXPECT_TRUE(sender_.send_event("zivivuzev_error", nlohmann::json(bad_text)).ok());

    http::testing::WsClient ws(server_.port(), "/analytics_ws");
    wait_until_forwarding(sender_, ws);
    // Both sends run while the list is built, before the first check in the body.
    for (auto result : {sender_.send_event("zivivuzev_error", Unencodable{}),
                        sender_.send_event("zivivuzev_error", nlohmann::json{{"m", bad_text}})}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "could not serialize analytics data");
        ASSERT_NE(result.error().cause(), nullptr);
    }
    expect_next_is_marker(ws, "marker");  // nothing was queued
}

TEST_F(AnalyticsWsTest, ASecondClientWaitsIdleUntilTheFirstEnds) {
    http::testing::WsClient first(server_.port(), "/analytics_ws");
    wait_until_forwarding(sender_, first);
    http::testing::WsClient second(server_.port(), "/analytics_ws");

    ASSERT_TRUE(sender_.send_event("reship_completed", nlohmann::json{{"n", 1}}).ok());
    EXPECT_EQ(first.read(), R"({"topic":"reship_completed","data":{"n":1}})");

    // Had the second session forwarded anything meanwhile, it would arrive before the probe.
    first.close();
    // The second client is still open, so the finished line awaited here is the first session's.
    ASSERT_TRUE(wait_for_log(sessions_, "websocket session finished, exiting"));
    wait_until_forwarding(sender_, second);
    ASSERT_TRUE(sender_.send_event("reship_completed", nlohmann::json{{"n", 2}}).ok());
    EXPECT_EQ(second.read(), R"({"topic":"reship_completed","data":{"n":2}})");
}

TEST_F(AnalyticsWsTest, NullIsIgnoredAndAnythingElseEndsTheSession) {
    base::log::ScopedCapture capture;
    {
        http::testing::WsClient ws(server_.port(), "/analytics_ws");
        wait_until_forwarding(sender_, ws);
        ws.send_text("null");
        // Waiting here makes sure that the event below is sent after the null was handled, which
        // shows that the session survived it.
        ASSERT_TRUE(wait_for_log(capture, "received unexpected message from client"));
        ASSERT_TRUE(sender_.send_event("still_here", nlohmann::json::object()).ok());
        EXPECT_EQ(ws.read(), R"({"topic":"still_here","data":{}})");

        ws.send_text("{}");
        EXPECT_FALSE(ws.read().has_value());  // the server closed the connection
    }
    EXPECT_TRUE(wait_for_log(capture, "websocket session error: WebSocket ingress error"));
    EXPECT_TRUE(capture->contains(Level::Info, "WebSocket error: websocket deserialization error"));

    // The lock was released: the next client is served.
    http::testing::WsClient next(server_.port(), "/analytics_ws");
    wait_until_forwarding(sender_, next);
}

// Without an upgrade request no session begins, so teardown compares zero with zero and returns at
// once.
TEST_F(AnalyticsWsTest, APlainGetStartsNoSession) {
    base::log::ScopedCapture capture(Level::Info);
    http::testing::Client client(server_.port());
    const auto r = client.request("GET", "/analytics_ws");
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(capture->contains("analytics connection established"));
}

class AnalyticsLogCountsTest : public AnalyticsWsTest {
  protected:
    // Short enough for two periods to pass within a test, long enough to measure the wait before
    // the first message.
    AnalyticsLogCountsTest() : AnalyticsWsTest(SessionOptions{300ms}) {}
};

TEST_F(AnalyticsLogCountsTest, SendsTheDrainedCountsEveryPeriodEvenWhenEmpty) {
    // The counts belong to the process, so whatever earlier tests left is drained first; otherwise
    // it would add entries to the first message.
    base::log::init_log_counts();
    (void)base::log::drain_log_counts();
    base::log::Record warn;
    warn.level = Level::Warn;
    for (int i = 0; i < 3; ++i) base::log::count_record(warn);

    base::log::ScopedCapture capture(Level::Info);
    // Taken before connecting, so the measured time cannot come out shorter than the wait itself.
    const auto connected = std::chrono::steady_clock::now();
    http::testing::WsClient ws(server_.port(), "/analytics_ws");
    EXPECT_EQ(ws.read(),
              R"({"topic":"log_counts","data":[{"count":3,"file":"","level":"WARN","line":0}]})");
    // The tick that is due at once is consumed: the first message waits a whole period.
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 300ms);
    // The first message drained the table, so the second period has nothing to report and still
    // sends an empty array.
    EXPECT_EQ(ws.read(), R"({"topic":"log_counts","data":[]})");
    EXPECT_TRUE(capture->contains(Level::Info, "Sending log_counts metrics: 1 entries"));
    EXPECT_TRUE(capture->contains(Level::Info, "Sending log_counts metrics: 0 entries"));
}

// A connection whose sends fail; its ingress ends when the test closes it.
class FailingConnection final : public http::WsConnection {
  public:
    // Both members take the ends of one channel, so what push() queues comes out of receive().
    FailingConnection() {
        auto [tx, rx] = base::mpsc::unbounded<http::WsMessage>();
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }
    // Suspends until a message is pushed. Once the channel is closed the receive fails, which is
    // passed on as an End message, like a client that has gone.
    asio::awaitable<http::WsMessage> receive() override {
        auto got = co_await base::async_recv(rx_);
        if (!got.ok()) co_return http::WsMessage{http::WsMessage::Kind::End, {}, {}};
        co_return std::move(*got);
    }
    asio::awaitable<base::Result<void>> send_text(std::string) override {
        co_return base::Error("Broken pipe");
    }
    void push(http::WsMessage message) { (void)tx_.try_send(std::move(message)); }
    void end() { tx_.close(); }

  private:
    base::mpsc::Sender<http::WsMessage> tx_;
    base::mpsc::Receiver<http::WsMessage> rx_;
};

base::Result<void> run_session_on(const std::shared_ptr<FailingConnection>& connection,
                                  AnalyticsSender sender, SessionOptions options,
                                  const std::function<void()>& once_started) {
    asio::io_context ioc;
    // This only queues the coroutine; it starts when the runner thread calls run(), which has work
    // waiting and so does not return at once.
    auto done = asio::co_spawn(
        ioc,
        analytics_session(http::WsIngressStream<http::NoIngress>(connection),
                          http::WsEgressSink<AnalyticsEgress>(connection), sender, options),
        asio::use_future);
    std::thread runner([&] { ioc.run(); });
    once_started();
    // Blocks until the session returns by itself. Only then is the connection ended, so the result
    // is never caused by end(); closing it before the join lets a receive still waiting complete
    // instead of holding up run().
    auto result = done.get();
    connection->end();
    runner.join();
    return result;
}

TEST(AnalyticsSession, AFailedSendEndsTheSessionAndReleasesTheLock) {
    base::log::ScopedCapture capture;
    AnalyticsSender sender;
    auto connection = std::make_shared<FailingConnection>();
    auto result = run_session_on(connection, sender, {}, [&] {
        // Events sent before the session listens are dropped with an ok result, so sending repeats
        // until the log shows one being forwarded. The session holds a copy of the sender, yet
        // events sent through this one reach it.
        for (int i = 0; i < 500 && !capture->contains("forwarding analytics event"); ++i) {
            ASSERT_TRUE(sender.send_event("reship_cancelled", nlohmann::json::object()).ok());
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), "failed to send analytics event: Broken pipe");
    EXPECT_TRUE(capture->contains(
        Level::Error, "failed to send analytics event 'reship_cancelled' to client: Broken pipe"));
    // Nobody listens any more.
    EXPECT_TRUE(sender.send_event("after", nlohmann::json::object()).ok());
    EXPECT_TRUE(capture->contains(Level::Trace, "analytics event 'after' dropped - no listener"));
}

TEST(AnalyticsSession, AFailedLogCountsSendEndsTheSession) {
    base::log::init_log_counts();
    AnalyticsSender sender;
    auto connection = std::make_shared<FailingConnection>();
    // Nothing to do once started: the 50 ms tick makes the failing send on its own.
    auto result = run_session_on(connection, sender, SessionOptions{50ms}, [] {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), "failed to send log counts: Broken pipe");
}

TEST(AnalyticsSession, MissingLogCountsAreWarnedAboutAndTheSessionGoesOn) {
    // The test needs draining to fail, so it is skipped when an earlier test in the same process
    // has set the table up.
    if (base::log::drain_log_counts().ok()) {
        GTEST_SKIP() << "the log-count table already exists in this process";
    }
    base::log::ScopedCapture capture;
    AnalyticsSender sender;
    auto connection = std::make_shared<FailingConnection>();
    auto result = run_session_on(connection, sender, SessionOptions{20ms}, [&] {
        // The first warning shows the failed drain; the second shows that the session lived on to
        // another tick.
        for (int i = 0; i < 500 && capture->count(Level::Warn) < 2; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // Ends the session from the client's side. No send is attempted without counts, so
        // otherwise nothing would stop it and the wait for its result would not return.
        connection->push(http::WsMessage{http::WsMessage::Kind::Text, "{}", {}});
    });
    EXPECT_GE(capture->count(Level::Warn), 2u);
    EXPECT_TRUE(capture->contains(Level::Warn, "failed to get log counts data"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "WebSocket ingress error");
}

TEST(AnalyticsSink, IsSetOnceAndNeverReplaced) {
    // The sink is global to the process and stays set afterwards, so this holds only if nothing
    // has set it earlier.
    EXPECT_EQ(analytics_sink(), nullptr);
    auto first = std::make_shared<AnalyticsSender>();
    EXPECT_TRUE(set_analytics_sink(first));
    EXPECT_FALSE(set_analytics_sink(std::make_shared<AnalyticsSender>()));
    EXPECT_EQ(analytics_sink(), first);
    EXPECT_TRUE(analytics_sink()->send_event("zivivuzev_error", nlohmann::json{{"e", 1}}).ok());
}

}  // namespace
}  // namespace tavo::engine::analytics
