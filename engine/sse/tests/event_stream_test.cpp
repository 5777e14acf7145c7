/*
 * Checks how events become server-sent event frames and how streams of them behave over real HTTP
 * connections. The frame tests call event_frame and sse_error_meta directly. The others run a test
 * server whose routes share one notifier with the test, so an event published there travels
 * through the notifier into the chunked reply of a subscribed client. A client has to be
 * subscribed before an event is published to receive it. One stop source ends the streams, both in
 * the shutdown test and when the fixture goes.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::sse {
namespace {

using base::log::Level;
using namespace std::chrono_literals;
namespace asio = boost::asio;

SseEvent asset_event(std::string id) {
    http::Resource r;
    r.type = "asset_status";
    r.id = std::move(id);
    r.attributes = nlohmann::json{{"status", 3}};
    SseEvent e;
    e.name = "asset_status_changed";
    e.document.data = std::move(r);
    return e;
}

TEST(SseFrames, EventFramesHaveFourLines) {
    EXPECT_EQ(event_frame(asset_event("a1")),
              "event:asset_status_changed\n"
              R"(data:{"data":{"type":"asset_status","id":"a1","attributes":{"status":3}}})"
              "\nretry:1000\n\n");
    EXPECT_EQ(event_frame(SseEvent{"drive_mounted", {}}),
              "event:drive_mounted\ndata:{}\nretry:1000\n\n");
    // A line break inside a value must leave as an escape: a raw one would end the data field and
    // split the frame.
    SseEvent multi{"ingest_status_changed", {}};
    multi.document.meta = http::Json{{"note", "line\nbreak"}};
    EXPECT_EQ(
        event_frame(multi),
        "event:ingest_status_changed\ndata:{\"meta\":{\"note\":\"line\\nbreak\"}}\nretry:1000\n\n");
}

TEST(SseFrames, ErrorMetaCarriesTheOutermostMessage) {
    base::log::ScopedCapture capture;
    EXPECT_FALSE(sse_error_meta(nullptr).has_value());
    EXPECT_TRUE(capture->records().empty());
    // The client is shown just the outer context, while the log keeps the whole chain.
    const auto error = base::Error("disk full").context("Failed to copy photo");
    const auto meta = sse_error_meta(&error);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(http::dump_compact(*meta), R"({"errors":[{"title":"Failed to copy photo"}]})");
    EXPECT_TRUE(
        capture->contains(Level::Warn, "SSE: Sending error: Failed to copy photo: disk full"));
}

// The events route with a keep-alive interval short enough for tests.
http::BoxedFilter events_route(std::shared_ptr<SseNotifier> notifier,
                               std::chrono::milliseconds keep_alive) {
    using namespace http;  // NOLINT
    return route(method(Method::Get), segment("events"), end())
        .to([notifier, keep_alive]() -> asio::awaitable<RouteResult> {
            co_return sse_reply(notifier->event_stream(keep_alive));
        });
}

// A stream whose client falls behind before its first event is sent: the route subscribes,
// then publishes 5,000 events before the stream makes its first chunk.
http::BoxedFilter behind_route(std::shared_ptr<SseNotifier> notifier) {
    using namespace http;  // NOLINT
    return route(method(Method::Get), segment("behind"), end())
        .to([notifier]() -> asio::awaitable<RouteResult> {
            // Subscribing happens in this call, not at the first read, so the events published
            // below pile up for a stream that nobody is reading yet.
            auto stream = notifier->event_stream(60s);
            for (int i = 0; i < 5000; ++i) notifier->publish(asset_event(fmt::format("a{}", i)));
            co_return sse_reply(std::move(stream));
        });
}

class SseTest : public ::testing::Test {
  protected:
    // The 60 s default is longer than the 10 s reads, which keeps keep-alive comments out of tests
    // that don't look for them.
    explicit SseTest(std::chrono::milliseconds keep_alive = 60s, int threads = 2)
        : notifier_(SseNotifier::create(shutdown_.token())),
          server_(http::wrap_route_tree(
                      http::or_(events_route(notifier_, keep_alive), behind_route(notifier_)),
                      http::build_cors_config({"tavo://app"})),
                  threads) {}

    // Streams end before the server goes, as they do when the engine shuts down.
    ~SseTest() override {
        shutdown_.request_stop();
        // Waits about 500 x 10 ms = 5 s at most for the receivers to go, so a stuck stream can't
        // hold this loop forever.
        for (int i = 0; i < 500 && notifier_->sender().receiver_count() != 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }

    // Connects and waits for the reply head; the client is subscribed from then on.
    std::unique_ptr<http::testing::Client> subscribe(std::string_view path = "/events") {
        auto client = std::make_unique<http::testing::Client>(server_.port());
        client->write(http::testing::raw_request(
            "GET", path, {{"Host", fmt::format("127.0.0.1:{}", server_.port())}}, ""));
        const auto head = client->read_until("\r\n\r\n", 10s);
        // EXPECT, not ASSERT: a fatal assertion needs a function returning void, and this one
        // returns the client even when no head came.
        EXPECT_TRUE(head.has_value());
        if (head) {
            EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n")) << *head;
            EXPECT_NE(head->find("content-type: text/event-stream\r\n"), std::string::npos)
                << *head;
            EXPECT_NE(head->find("cache-control: no-cache\r\n"), std::string::npos) << *head;
            EXPECT_NE(head->find("Transfer-Encoding: chunked\r\n"), std::string::npos) << *head;
        }
        return client;
    }

    // Declaration order matters: the notifier takes its token from shutdown_ and the server's
    // routes take the notifier. Destruction runs the other way, server first.
    base::StopSource shutdown_;
    std::shared_ptr<SseNotifier> notifier_;
    http::testing::TestServer server_;
};

TEST_F(SseTest, ClientsGetOnlyEventsSentAfterTheySubscribed) {
    notifier_->publish(asset_event("before"));
    auto client = subscribe();
    notifier_->publish(asset_event("after"));
    // Reads up to the end of the first frame; a replayed "before" would arrive ahead of "after"
    // and be caught here.
    const auto got = client->read_until("retry:1000\n\n", 10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->find("before"), std::string::npos);
    EXPECT_NE(got->find(event_frame(asset_event("after"))), std::string::npos) << *got;
}

TEST_F(SseTest, EveryClientGetsEveryEventInOrder) {
    auto first = subscribe();
    auto second = subscribe();
    for (int i = 0; i < 20; ++i) notifier_->publish(asset_event(fmt::format("a{}", i)));
    for (auto* client : {first.get(), second.get()}) {
        const auto got = client->read_until(R"("id":"a19")", 10s);
        ASSERT_TRUE(got.has_value());
        std::size_t pos = 0;
        for (int i = 0; i < 20; ++i) {
            // The search starts at the previous hit, so an id that arrived too early is not found.
            // The closing quote keeps a1 from matching a10.
            const auto next = got->find(fmt::format(R"("id":"a{}")", i), pos);
            ASSERT_NE(next, std::string::npos) << i;
            pos = next;
        }
    }
}

TEST_F(SseTest, ShutdownEndsEveryStreamCleanly) {
    auto client = subscribe();
    shutdown_.request_stop();
    const auto [rest, closed] = client->read_to_close(10s);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << rest;  // the last chunk: a normal end
}

// Keep-alives are 60 s apart here and the wait is about 2000 x 10 ms = 20 s, so the server has to
// notice the departure without a failed keep-alive write to tell it.
TEST_F(SseTest, AClientThatLeavesUnsubscribes) {
    {
        auto client = subscribe();
        EXPECT_EQ(notifier_->sender().receiver_count(), 1u);
    }
    // The server notices the closed connection on its own time; the bound only keeps a
    // subscriber that never leaves from hanging the test.
    for (int i = 0; i < 2000 && notifier_->sender().receiver_count() != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(notifier_->sender().receiver_count(), 0u);
}

class SseKeepAliveTest : public SseTest {
  protected:
    SseKeepAliveTest() : SseTest(300ms) {}
};

TEST_F(SseKeepAliveTest, QuietStreamsGetKeepAliveComments) {
    auto client = subscribe();
    // A keep-alive chunk: its size line (3 bytes) then ":\n\n".
    const auto first = client->read_until("3\r\n:\n\n\r\n", 10s);
    ASSERT_TRUE(first.has_value());
    // Two chunks back to back show that the comment repeats and that nothing else was sent between
    // them.
    const auto second = client->read_until("3\r\n:\n\n\r\n3\r\n:\n\n\r\n", 10s);
    EXPECT_TRUE(second.has_value());
}

TEST_F(SseTest, AClientTooFarBehindIsCutOff) {
    base::log::ScopedCapture capture(Level::Error);
    auto client = subscribe("/behind");
    const auto [rest, closed] = client->read_to_close(10s);
    EXPECT_TRUE(closed);
    // In chunked coding a missing last chunk tells the client that the reply was cut, not
    // finished.
    EXPECT_FALSE(rest.ends_with("0\r\n\r\n")) << "the body must not end normally";
    EXPECT_EQ(rest.find(R"("id":"a0")"), std::string::npos);
    // 5,000 published less 904 skipped leaves 4,096 still held for the stream at its first read.
    // The next message must carry the same 904.
    EXPECT_TRUE(capture->contains(Level::Error, "SSE channel is lagging. Skipped 904 messages."));
    EXPECT_TRUE(capture->contains(Level::Error, "sse::keep error: channel lagged by 904"));
    EXPECT_TRUE(capture->contains(Level::Error, "sse stream error: sse error"));
}

}  // namespace
}  // namespace tavo::engine::sse
