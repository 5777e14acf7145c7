/*
 * Drives typed websocket sessions end to end over loopback, and checks frame formatting, egress
 * encoding and the reply to a connection that cannot be upgraded by direct calls. A fixture serves
 * small routes whose handlers echo each ingress item, record it in a shared list, or fail at once;
 * the tests compare replies, recorded items and captured log lines. Sessions run on the server's
 * threads, so a test that looks at what a session logged or recorded first waits for its last log
 * line. The recorded list outlives each server, so the tests that use it clear it before
 * connecting.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "base/log.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/http/ws.hpp"

namespace tavo::engine::http::ws_test {
namespace {

using base::log::Level;
namespace asio = boost::asio;

// What the test sessions send back for each ingress item.
struct Echo {
    // The tests below spell this name out in the expected session-start line and the expected
    // encode error.
    static constexpr std::string_view ws_log_name = "test::Echo";
    std::string text;
};
// nlohmann finds this by argument-dependent lookup, so it has to stay in Echo's namespace. Text
// that is not valid UTF-8 passes here and fails only when the JSON is dumped.
void to_json(nlohmann::ordered_json& j, const Echo& e) {
    j = nlohmann::ordered_json{{"echo", e.text}};
}

// Shaped like the catalog-scan ingress: an object, or its two members as an array.
struct ScanIngress {
    static constexpr std::string_view ws_log_name = "test::ScanIngress";
    std::string drive_to_scan;
    std::string purpose;
};
// Refuses a value by throwing: WsIngressStream::decode catches the exception and makes a failure
// item of its text. Members are looked up by name, so unknown ones are ignored and a missing one
// throws from at().
void from_json(const nlohmann::ordered_json& j, ScanIngress& s) {
    if (j.is_array()) {
        // at() alone would catch an array that is too short, but would let a third element pass
        // unnoticed.
        if (j.size() != 2) throw std::invalid_argument("invalid length, expected 2 elements");
        j.at(0).get_to(s.drive_to_scan);
        j.at(1).get_to(s.purpose);
    } else {
        j.at("drive_to_scan").get_to(s.drive_to_scan);
        j.at("purpose").get_to(s.purpose);
    }
    // Stands after both branches so that the object and the array form obey the same rule.
    if (s.purpose != "Background" && s.purpose != "Requested") {
        throw std::invalid_argument(fmt::format("unknown variant `{}`", s.purpose));
    }
}

// Answers every ingress item with one egress frame naming it, until the ingress ends.
template <typename Ingress, typename Describe>
auto echo_items(Describe describe) {
    // The coroutine reads `describe` through the closure, not from its own frame, so the closure
    // must outlive every suspension; the session keeps the handler as a member while it awaits it.
    return [describe](WsIngressStream<Ingress> ingress,
                      WsEgressSink<Echo> egress) -> asio::awaitable<base::Result<void>> {
        for (;;) {
            auto item = co_await ingress.next();
            // Only nullopt ends the loop. A failure item is a value too: it is answered and
            // reading goes on.
            if (!item) co_return base::ok();
            // chain() carries the context and the underlying reason, so a client sees both: for
            // the frame {} the reply ends in "invalid type: object, expected unit".
            const Echo reply{item->ok() ? describe(**item) : "error: " + item->error().chain()};
            auto sent = co_await egress.send(reply);
            if (!sent.ok()) co_return std::move(sent).error();
        }
    };
}

// What the recording session received, in order.
std::mutex& recorded_mutex() {
    static std::mutex mu;
    return mu;
}
// Hold recorded_mutex() while using the returned reference: the session appends on a server thread
// while the test clears and reads on its own.
std::vector<std::string>& recorded() {
    static std::vector<std::string> items;
    return items;
}

// Each route answers with the 101 reply at once; the session handler given to handle_ws runs
// later, on the upgraded connection.
BoxedFilter ws_routes() {
    return any_of({
        route(method(Method::Get), segment("none_ws"), end(), ws_upgrade())
            .to([](WsUpgrade upgrade) -> asio::awaitable<RouteResult> {
                // NoIngress decodes from JSON null alone, so a reply of "null" proves the frame
                // was accepted; a refused one comes back starting with "error: ".
                co_return handle_ws<NoIngress, Echo>(
                    upgrade,
                    echo_items<NoIngress>([](const NoIngress&) { return std::string("null"); }));
            }),
        route(method(Method::Get), segment("scan_ws"), end(), ws_upgrade())
            .to([](WsUpgrade upgrade) -> asio::awaitable<RouteResult> {
                co_return handle_ws<ScanIngress, Echo>(
                    upgrade, echo_items<ScanIngress>([](const ScanIngress& s) {
                        return s.drive_to_scan + " " + s.purpose;
                    }));
            }),
        route(method(Method::Get), segment("record_ws"), end(), ws_upgrade())
            .to([](WsUpgrade upgrade) -> asio::awaitable<RouteResult> {
                co_return handle_ws<NoIngress, Echo>(
                    upgrade,
                    [](WsIngressStream<NoIngress> ingress,
                       WsEgressSink<Echo>) -> asio::awaitable<base::Result<void>> {
                        for (;;) {
                            auto item = co_await ingress.next();
                            // Locked after the await has resumed and released before the next one.
                            // A mutex held across a suspension could be unlocked on another
                            // thread, and would block the test meanwhile.
                            std::lock_guard lock(recorded_mutex());
                            if (!item) {
                                // Marks the end of the stream, so a test can tell an orderly end
                                // from a handler that never got there.
                                recorded().push_back("end");
                                co_return base::ok();
                            }
                            recorded().push_back(item->ok() ? "null" : item->error().chain());
                        }
                    });
            }),
        route(method(Method::Get), segment("failing_ws"), end(), ws_upgrade())
            .to([](WsUpgrade upgrade) -> asio::awaitable<RouteResult> {
                co_return handle_ws<NoIngress, Echo>(
                    upgrade,
                    [](WsIngressStream<NoIngress>,
                       WsEgressSink<Echo>) -> asio::awaitable<base::Result<void>> {
                        // The context becomes the error's message and "catalog is gone" its cause;
                        // the test relies on the two being told apart.
                        co_return base::Error("catalog is gone").context("Failed to scan drive");
                    });
            }),
    });
}

// Waits for the server to log the end of a websocket session, which it does after the
// client's side has ended; the bound only keeps a lost session from hanging the test.
bool session_finished(base::log::ScopedCapture& capture) {
    // 3000 rounds of 10 ms give about 30 seconds. Running out returns false, so callers assert on
    // the result before they look at anything else.
    for (int i = 0; i < 3000; ++i) {
        // The session writes this line last, after its handler has returned, so everything the
        // handler recorded is in place once it shows up.
        if (capture->contains("websocket session finished, exiting")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// gtest builds a new fixture object for each test, so each one gets its own server and port.
class WsTest : public ::testing::Test {
  protected:
    testing::TestServer server_{wrap_route_tree(ws_routes(), build_cors_config({"tavo://app"}))};
};

TEST_F(WsTest, UpgradesAndLogsTheSession) {
    // Must exist before the client connects, or the session-start line could be written before
    // anything captures it.
    base::log::ScopedCapture capture;
    {
        testing::WsClient ws(server_.port(), "/none_ws");
        // The client checks sec-websocket-accept against its key during the handshake.
        EXPECT_EQ(ws.handshake().status, 101);
        EXPECT_TRUE(iequals(ws.handshake().header("upgrade").value_or(""), "websocket"));
        ws.send_text("null");
        // read() returns an optional; a timeout or a closed connection gives nullopt, which
        // compares unequal and fails here without being dereferenced.
        EXPECT_EQ(ws.read(), R"({"echo":"null"})");
        ws.close();
    }
    ASSERT_TRUE(session_finished(capture));
    EXPECT_TRUE(capture->contains(
        Level::Info, "starting a new websocket session with ingress () and egress test::Echo"));
    EXPECT_TRUE(capture->contains(Level::Info, "received close message"));
    EXPECT_TRUE(capture->contains(Level::Info, "websocket session finished, exiting"));
}

// Text, binary, ping and pong payloads are all decoded as JSON, so even an empty ping produces an
// item, a failed one.
TEST_F(WsTest, EveryFrameBecomesOneIngressItem) {
    testing::WsClient ws(server_.port(), "/none_ws");
    struct Case {
        std::string name;
        std::function<void()> send;
        std::string expected;  // the whole frame, or its start when `prefix`
        // Set where the JSON reader's own wording follows, which the test leaves open.
        bool prefix = false;
    };
    // In these raw strings \n and \" are two characters each: the reply is itself JSON, so the
    // line breaks and quotes of the frame's debug text arrive escaped.
    const std::string failure =
        R"({"echo":"error: websocket deserialization error, got ingress () message: )";
    const std::vector<Case> cases = {
        {"null", [&] { ws.send_text("null"); }, R"({"echo":"null"})"},
        {"an object", [&] { ws.send_text("{}"); },
         failure + R"(Text(\n    \"{}\",\n): invalid type: object, expected unit"})"},
        {"an empty frame", [&] { ws.send_text(""); }, failure + R"(Text(\n    \"\",\n): )", true},
        {"trailing text", [&] { ws.send_text("null x"); }, failure + "Text(", true},
        {"trailing whitespace", [&] { ws.send_text("null\n "); }, R"({"echo":"null"})"},
        {"binary", [&] { ws.send_binary("null"); }, R"({"echo":"null"})"},
        {"empty ping", [&] { ws.ping(""); }, failure + R"(Ping(\n    [],\n): )", true},
        {"ping with json", [&] { ws.ping("null"); }, R"({"echo":"null"})"},
        {"pong with json", [&] { ws.pong("null"); }, R"({"echo":"null"})"},
    };
    // The cases share one connection, so each success after a failure also shows that a refused
    // frame does not end the stream.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        const auto got = ws.read();
        ASSERT_TRUE(got.has_value());
        if (c.prefix) {
            EXPECT_TRUE(got->starts_with(c.expected)) << *got;
        } else {
            EXPECT_EQ(*got, c.expected);
        }
    }
}

TEST_F(WsTest, TypedIngressInBothForms) {
    testing::WsClient ws(server_.port(), "/scan_ws");
    ws.send_text(R"({"drive_to_scan":"/media/card","purpose":"Background","extra":1})");
    EXPECT_EQ(ws.read(), R"({"echo":"/media/card Background"})");
    ws.send_text(R"(["/media/card","Requested"])");
    EXPECT_EQ(ws.read(), R"({"echo":"/media/card Requested"})");
    // In order: an unknown purpose, a missing member, a repeated key and an array that is too
    // short. Both values of the repeated key are valid by themselves, so that refusal comes from
    // the JSON reader, not from from_json.
    for (const auto* bad :
         {R"({"drive_to_scan":"/x","purpose":"Other"})", R"({"drive_to_scan":"/x"})",
          R"({"drive_to_scan":"/x","purpose":"Background","purpose":"Requested"})", R"(["/x"])"}) {
        SCOPED_TRACE(bad);
        ws.send_text(bad);
        const auto got = ws.read();
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->starts_with(
            R"({"echo":"error: websocket deserialization error, got ingress test::ScanIngress message: )"))
            << *got;
    }
}

TEST_F(WsTest, ABrokenConnectionEndsTheIngressAfterAFailureItem) {
    {
        // The inner scope frees the mutex before the session starts; the handler needs it to
        // record, and the wait below would otherwise run out.
        std::lock_guard lock(recorded_mutex());
        recorded().clear();
    }
    base::log::ScopedCapture capture;
    {
        testing::WsClient ws(server_.port(), "/record_ws");
        ws.send_text("null");
        ws.drop();
    }
    ASSERT_TRUE(session_finished(capture));
    std::lock_guard lock(recorded_mutex());
    // An abrupt drop gives three entries: the decoded null, a receive error, then the end of the
    // stream. The size is asserted first because the lines below index into the list.
    ASSERT_EQ(recorded().size(), 3u);
    EXPECT_EQ(recorded()[0], "null");
    EXPECT_TRUE(recorded()[1].starts_with("websocket ingress () receiving error: "))
        << recorded()[1];
    EXPECT_EQ(recorded()[2], "end");
    EXPECT_TRUE(capture->contains(Level::Info, "received empty message"));
}

TEST_F(WsTest, ACloseFrameEndsTheIngress) {
    {
        std::lock_guard lock(recorded_mutex());
        recorded().clear();
    }
    base::log::ScopedCapture capture;
    {
        testing::WsClient ws(server_.port(), "/record_ws");
        ws.send_text("{}");
        ws.close();
    }
    ASSERT_TRUE(session_finished(capture));
    std::lock_guard lock(recorded_mutex());
    // A close frame is an orderly end: only the refused {} and "end" are recorded, with no receive
    // error between them.
    ASSERT_EQ(recorded().size(), 2u);
    EXPECT_TRUE(recorded()[0].starts_with("websocket deserialization error")) << recorded()[0];
    EXPECT_EQ(recorded()[1], "end");
    EXPECT_TRUE(capture->contains(Level::Info, "received close message"));
    // This line belongs to a stream that ends without a close frame. The handler stops at the
    // first end, so the connection is not read again.
    EXPECT_FALSE(capture->contains("received empty message"));
}

TEST_F(WsTest, AHandlerErrorEndsTheSessionWithItsMessage) {
    base::log::ScopedCapture capture;
    testing::WsClient ws(server_.port(), "/failing_ws");
    EXPECT_FALSE(ws.read().has_value());  // the server closes the connection
    ASSERT_TRUE(session_finished(capture));
    EXPECT_TRUE(capture->contains(Level::Error, "websocket session error: Failed to scan drive"));
    // The session logs only the outermost message, so the cause stays out of the log.
    EXPECT_FALSE(capture->contains("catalog is gone"));
}

TEST_F(WsTest, RequestsWithoutUpgradeHeadersDoNotMatch) {
    testing::Client client(server_.port());
    const auto r = client.request("GET", "/none_ws");
    // A plain GET on a websocket path is answered as a bad request that names the header, not as
    // an unknown route.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"(Missing request header "connection")");
}

TEST(WsMessages, FramesAreLoggedCut) {
    WsMessage text{WsMessage::Kind::Text, std::string(2000, 'a'), {}};
    const auto debug = ws_frame_debug(text);
    // 2000 bytes are cut to 512, with no mark of the cut; the closing quote and bracket still
    // follow.
    EXPECT_EQ(debug, "Text(\n    \"" + std::string(512, 'a') + "\",\n)");
    WsMessage binary{WsMessage::Kind::Binary, std::string("\x01\xff", 2), {}};
    EXPECT_EQ(ws_frame_debug(binary), "Binary(\n    [\n        1,\n        255,\n    ],\n)");
    WsMessage quoted{WsMessage::Kind::Text, "a\"b\nc", {}};
    EXPECT_EQ(ws_frame_debug(quoted), "Text(\n    \"a\\\"b\\nc\",\n)");
}

TEST(WsMessages, EgressThatCannotBeWrittenFailsTheSend) {
    const auto ok = WsEgressSink<Echo>::encode(Echo{"x"});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, R"({"echo":"x"})");
    // The byte 0xff is never valid UTF-8, so the strict dump throws and encode() turns that into
    // an error.
    const auto bad = WsEgressSink<Echo>::encode(Echo{"\xff"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "error serializing websocket egress test::Echo");
    // The serializer's own text is kept as the cause, beneath the message that names the type.
    ASSERT_NE(bad.error().cause(), nullptr);
}

TEST(WsMessages, RoutesWithoutAnUpgradableConnectionStillAnswer101) {
    base::log::ScopedCapture capture;
    // Called directly, without a server. With `upgradable` false the handler is dropped and no
    // session object is made, though the status is still 101.
    const Reply reply = handle_ws<NoIngress, Echo>(
        WsUpgrade{false},
        [](WsIngressStream<NoIngress>, WsEgressSink<Echo>) -> asio::awaitable<base::Result<void>> {
            co_return base::ok();
        });
    EXPECT_EQ(reply.status, 101);
    EXPECT_EQ(reply.upgrade, nullptr);
    EXPECT_TRUE(capture->contains("ws couldn't be upgraded since no upgrade state was present"));
}

}  // namespace
}  // namespace tavo::engine::http::ws_test
