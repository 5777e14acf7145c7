/*
 * Drives the clustering socket from end to end: a real client connects to a test server running
 * the edit routes, sends bad and refused submissions over one connection, then closes it. Each
 * frame must be answered with an error while the socket stays usable for the next. The token in
 * the frames must turn up neither in a reply nor in the captured log. A log capture and a span
 * sink, both installed before the client connects, supply what is checked after the close.
 */
#include "engine/handlers/xmp_cluster_ws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/test_client.hpp"

namespace tavo::engine::handlers {
namespace {

using namespace std::chrono_literals;
using http::testing::WsClient;
using Json = nlohmann::ordered_json;

constexpr const char* kSecret = "s3cr3t-token-value";

// The filter is pasted into the JSON without escaping, so pass plain text only. "Edited" is a
// value the message reader accepts; the test uses "edited" as one it refuses.
std::string submit(const std::string& filter = "Edited") {
    return std::string(R"({"type":"Submit","payload":{"lrcats":["/a.lrcat"],"auth":"Bearer )") +
           kSecret +
           R"(","account_id":"2f0e4c1a-6a8e-4b57-9c3e-0d6c1c2b9a11","history_step_filter":")" +
           filter + R"("}})";
}

// The spans opened while it is installed, as (target, name).
class SpanSink : public base::log::Sink {
  public:
    // Log records are of no interest here; the test reads those through its ScopedCapture.
    void write(const base::log::Record&) override {}
    void span_opened(const base::log::SpanData& span) override {
        // Spans can be opened on a server thread while the test runs on its own, so both the write
        // and the lookup take the lock.
        std::lock_guard lock(mu_);
        opened_.emplace_back(span.target, span.name);
    }
    bool opened(const std::string& target, const std::string& name) const {
        std::lock_guard lock(mu_);
        return std::find(opened_.begin(), opened_.end(), std::pair(target, name)) != opened_.end();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> opened_;
};

// The edit route table with the clustering socket in it, as the engine builds it. No edit
// services are configured, so no cloud client can be made for any token.
class XmpClusterRouteTest : public ::testing::Test {
  protected:
    XmpClusterRouteTest()
        : server_(http::wrap_route_tree(filters::edit_routes({}, handlers()),
                                        http::build_cors_config({"tavo://app"}))) {}

    // Static because it is called in the constructor's initialiser, while server_ is still being
    // built.
    static filters::EditHandlers handlers() {
        filters::EditHandlers h;
        h.submit_cluster =
            submit_cluster_ws(std::make_shared<base::BlockingPool>("xmp-cluster-test", 2));
        return h;
    }

    http::testing::TestServer server_;
};

TEST_F(XmpClusterRouteTest, MalformedMessagesAndRefusedTokensKeepTheSocketOpen) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    auto spans = std::make_shared<SpanSink>();
    base::log::add_sink(spans);
    WsClient ws(server_.port(), "/edit/submit_cluster");
    ASSERT_EQ(ws.handshake().status, 101u);

    // A frame that can't be read as a Submit gets an error without an id. A readable one gets as
    // far as making the cloud client, fails there, and its error carries an id.
    const struct {
        std::string frame;
        bool has_error_id;
    } cases[] = {
        {std::string("{\"type\":\"Submit\",\"payload\":{\"auth\":\"") + kSecret + "\"}}", false},
        {submit("edited"), false},
        {"garbage", false},
        {submit(), true},
        {submit("EditedAndExported"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        ws.send_text(c.frame);
        auto got = ws.read();
        ASSERT_TRUE(got);
        const auto reply = Json::parse(*got);
        // Json is the ordered variant, so the first key is the first one in the text; the plain
        // json type would sort the keys and hide their order.
        EXPECT_EQ(reply.begin().key(), "type");
        EXPECT_EQ(reply["type"], "Error");
        EXPECT_EQ(got->find(kSecret), std::string::npos);
        const auto& payload = reply["payload"];
        if (c.has_error_id) {
            // Both refused submissions expect 1, so the id must not count up along the connection.
            EXPECT_EQ(payload["error_id"], 1);
        } else {
            EXPECT_FALSE(payload.contains("error_id"));
            EXPECT_TRUE(payload["description"].get<std::string>().starts_with(
                "XMP clustering websocket error: "));
        }
    }
    ws.close();
    // The server finishes the session some time after the client closes, so this polls for up to 5
    // seconds (500 times 10ms). Checking at once could miss the closing records.
    for (int i = 0; i < 500 && !capture->contains("websocket session finished, exiting"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(capture->contains("XMP clustering websocket closed"));
    EXPECT_FALSE(capture->contains(kSecret));
    // Only the logger lets go of the sink; the test's own pointer keeps the collected spans
    // readable below.
    base::log::remove_sink(spans);
    // The route's span, then the operator's two around the session.
    EXPECT_TRUE(spans->opened("tavo_revera_engin::handlers::edit", "submit_cluster"));
    EXPECT_TRUE(spans->opened("tavo_revera_engin::operators::edit", "submit_cluster"));
    EXPECT_TRUE(spans->opened("tavo_revera_engin::operators::edit",
                              "handling_xmp_clustering_websocket_connection"));
}

}  // namespace
}  // namespace tavo::engine::handlers
