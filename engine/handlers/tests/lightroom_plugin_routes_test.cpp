// The plug-in's routes over loopback HTTP, with a fake plug-in speaking to them the way the
// real one does: long polls carrying its state, answers, log records.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/tests/run_coroutine.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/handlers/lightroom_plugin.hpp"
#include "engine/http/tests/test_client.hpp"

namespace tavo::engine::handlers {
namespace {

namespace asio = boost::asio;
using http::testing::Client;
using http::testing::Response;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

using base::testing::spawn_into;

class RecordingSink final : public analytics::AnalyticsSink {
  public:
    base::Result<void> send_event(std::string_view topic, json data) override {
        std::lock_guard lock(mu);
        events.emplace_back(std::string(topic), std::move(data));
        return base::ok();
    }
    std::mutex mu;
    std::vector<std::pair<std::string, json>> events;
};

std::shared_ptr<RecordingSink> recording_sink() {
    static auto sink = [] {
        auto s = std::make_shared<RecordingSink>();
        analytics::set_analytics_sink(s);
        return s;
    }();
    return sink;
}

// Watches the broker's state reports from before a poll is sent: `wait` returns once that
// poll's report has been accepted, and from then on the poll holds the request queue.
class AcceptedReport {
  public:
    explicit AcceptedReport(operators::LightroomPlugin& broker) {
        spawn_into(ioc_, broker.await_state_change(10s), seen_);
        ioc_.poll();  // runs the watcher up to its wait: it has subscribed
    }
    // False when no report came within 10 seconds.
    bool wait() {
        ioc_.run();
        return seen_ && seen_->ok() && seen_->value().has_value();
    }

  private:
    asio::io_context ioc_;
    std::optional<base::Result<std::optional<zivivuzev::LightroomState>>> seen_;
};

void post_echo(operators::LightroomPlugin& broker, std::string message) {
    asio::io_context ioc;
    std::optional<base::Result<void>> posted;
    spawn_into(ioc, broker.post_plugin_request(zivivuzev::request::Echo{std::move(message)}),
               posted);
    ioc.run();
    ASSERT_TRUE(posted && posted->ok());
}

std::string state_body(std::int64_t started, const char* hash = kHash) {
    return json{{"timestamp", started},
                {"lr_version", "13.3"},
                {"current_catalog", "/w.lrcat"},
                {"module", "Library"},
                {"hash", hash}}
        .dump();
}

class PluginRoutesTest : public ::testing::Test {
  protected:
    PluginRoutesTest()
        : broker_(operators::LightroomPlugin::with_expected_hash(kHash)),
          server_(
              lightroom_plugin_routes({broker_, 0, [this] { return draws_++ % 25; }, {}, {}, {}}),
              4) {}

    Response send(std::string_view method, std::string_view target, std::string_view body = {},
                  const char* content_type = "application/json") {
        Client client(server_.port());
        std::vector<std::pair<std::string, std::string>> headers;
        if (content_type) headers.emplace_back("content-type", content_type);
        return client.request(method, target, headers, body);
    }

    operators::LightroomPlugin broker_;
    std::atomic<unsigned> draws_{0};
    http::testing::TestServer server_;
};

TEST_F(PluginRoutesTest, RoutesMatchTheirMethodAndWholePathAndReadTheBodyFirst) {
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        const char* content_type;
        unsigned status;
    };
    const auto state = state_body(100);
    for (const auto& c : std::vector<Case>{
             {"GET", "/zivivuzev/heartbeat", "", nullptr, 405},
             {"GET", "/zivivuzev/log", "", nullptr, 405},
             {"GET", "/zivivuzev/message", "", nullptr, 405},
             {"POST", "/zivivuzev/state", "", nullptr, 405},
             {"POST", "/zivivuzev/log/extra", R"({"level":"info","message":"m"})",
              "application/json", 404},
             {"POST", "/zivivuzev/heartbeat?timeout=-1", state, "application/json", 400},
             {"POST", "/zivivuzev/heartbeat?timeout=0&timeout=0", state, "application/json", 400},
             {"POST", "/zivivuzev/heartbeat?timeout=18446744073709551616", state,
              "application/json", 400},
             {"POST", "/zivivuzev/heartbeat?timeout=0", "{\"hash\":1}", "application/json", 400},
             {"POST", "/zivivuzev/heartbeat?timeout=0", state, "text/plain", 415},
             {"POST", "/zivivuzev/heartbeat?timeout=0", state + " x", "application/json", 400},
             {"POST", "/zivivuzev/heartbeat?timeout=%2B0", state, "application/json", 200},
             {"POST", "/zivivuzev/message", R"({"id":"x"})", "application/json", 400},
             {"POST", "/zivivuzev/log", R"({"level":"INFO","message":"m"})", "application/json",
              400},
             {"POST", "/zivivuzev/log", R"({"level":"infos","message":"m"})", "application/json",
              400},
             {"POST", "/zivivuzev/log", R"({"level":"info"})", "application/json", 400},
             {"POST", "/zivivuzev/install", "", nullptr, 501},
             {"POST", "/zivivuzev/uninstall", "", nullptr, 501},
         }) {
        EXPECT_EQ(send(c.method, c.target, c.body, c.content_type).status, c.status)
            << c.method << " " << c.target << " " << c.body;
    }
}

TEST_F(PluginRoutesTest, StateIsNullUntilAHeartbeatAndThenTheReportedState) {
    auto before = send("GET", "/zivivuzev/state", "", nullptr);
    EXPECT_EQ(before.status, 200u);
    EXPECT_EQ(before.header("content-type"), "application/json");
    EXPECT_EQ(before.body, "null");

    auto beat = send("POST", "/zivivuzev/heartbeat?timeout=0", state_body(1700000000));
    EXPECT_EQ(beat.status, 200u);
    EXPECT_EQ(beat.body, "null");
    auto after = json::parse(send("GET", "/zivivuzev/state", "", nullptr).body);
    EXPECT_EQ(after["timestamp"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(after["current_catalog"], "/w.lrcat");
    EXPECT_TRUE(after["progress"].is_null());

    // Without a query the poll waits its default 5 seconds; a command ends it at once.
    {
        AcceptedReport report(broker_);
        std::thread later([&] {
            EXPECT_TRUE(report.wait());
            post_echo(broker_, "hi");
        });
        auto polled = send("POST", "/zivivuzev/heartbeat", state_body(1700000000));
        later.join();
        ASSERT_EQ(polled.status, 200u);
        auto command = json::parse(polled.body);
        EXPECT_EQ(command["type"], "Echo");
        EXPECT_EQ(command["data"], json({{"message", "hi"}}));
    }

    // A second poller while one waits is refused as a JSON:API error. The holder's poll
    // ends with a command afterwards, not by its own time-out.
    AcceptedReport report(broker_);
    std::optional<Response> held;
    std::thread holder(
        [&] { held = send("POST", "/zivivuzev/heartbeat?timeout=60", state_body(1700000000)); });
    EXPECT_TRUE(report.wait());
    auto refused = send("POST", "/zivivuzev/heartbeat?timeout=0", state_body(1700000001));
    post_echo(broker_, "done");
    holder.join();
    EXPECT_EQ(refused.status, 500u);
    EXPECT_NE(refused.body.find("Only one awaiter of requests at a time is allowed"),
              std::string::npos)
        << refused.body;
    ASSERT_TRUE(held);
    EXPECT_EQ(json::parse(held->body)["data"], json({{"message", "done"}}));
}

TEST_F(PluginRoutesTest, LogRecordsAreReloggedAndErrorsSampledIntoAnalytics) {
    auto sink = recording_sink();
    {
        std::lock_guard lock(sink->mu);
        sink->events.clear();
    }
    base::log::ScopedCapture capture(base::log::Level::Trace);
    auto info = send("POST", "/zivivuzev/log", R"({"level":"info","message":"2024Z: hello"})");
    EXPECT_EQ(info.status, 200u);
    EXPECT_EQ(info.body, "");
    EXPECT_FALSE(info.header("content-type").has_value());
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "PLUGIN: 2024Z: hello"));
    EXPECT_EQ(send("POST", "/zivivuzev/log", R"(["warn","w"])").status, 200u);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "PLUGIN: w"));
    EXPECT_EQ(send("POST", "/zivivuzev/log", R"({"level":{"Debug":null},"message":"d"})").status,
              200u);
    EXPECT_TRUE(capture->contains(base::log::Level::Debug, "PLUGIN: d"));

    // The seeded draw gives 0 once in every 25 records.
    draws_ = 0;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(send("POST", "/zivivuzev/log", R"({"level":"error","message":"boom"})").status,
                  200u);
    EXPECT_EQ(capture->count(base::log::Level::Error), 50u);
    std::lock_guard lock(sink->mu);
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_EQ(sink->events[0].first, "zivivuzev_error");
    EXPECT_EQ(sink->events[0].second, json({{"error_message", "boom"}, {"sampling_rate", 25}}));
}

TEST_F(PluginRoutesTest, AFakePluginCarriesOutAReshipAndAForeignOneIsAskedToRestart) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // The plug-in: polls with its state, answers every Reship as completed.
    std::thread plugin([&] {
        while (!stop) {
            auto got = send("POST", "/zivivuzev/heartbeat?timeout=1", state_body(100));
            if (got.status != 200 || got.body == "null") continue;
            auto command = json::parse(got.body);
            if (command["type"] != "Reship") continue;
            auto answer = json{{"id", command["id"]},
                               {"status", "completed"},
                               {"type", "Reship"},
                               {"data", {{"errors", json::array()}}}};
            if (send("POST", "/zivivuzev/message", answer.dump()).status == 200) ++answered;
        }
    });
    asio::io_context ioc;
    std::optional<base::Result<operators::PluginAnswer>> result;
    zivivuzev::request::Reship reship{{{"/p/a.cr2", "TavoCore ", zivivuzev::JsonValue{"{}"}}}};
    spawn_into(ioc, broker_.send_plugin_request(reship, 10s), result);
    ioc.run();
    stop = true;
    plugin.join();
    ASSERT_TRUE(result && result->ok()) << (result ? result->error().chain() : "no result");
    EXPECT_TRUE(std::holds_alternative<zivivuzev::response::Reship>((*result)->response));
    EXPECT_EQ(answered, 1);

    auto prompt =
        json::parse(send("POST", "/zivivuzev/heartbeat?timeout=0", state_body(100, "x")).body);
    EXPECT_EQ(prompt["type"], "ShowMessageDialog");
    EXPECT_EQ(prompt["data"],
              json({{"message", "Please restart Lightroom to continue shipping from TavoCore "}}));
    base::log::ScopedCapture capture(base::log::Level::Info);
    EXPECT_EQ(send("POST", "/zivivuzev/message", R"({"id":"x","status":"completed","type":"Die"})")
                  .status,
              200u);
    EXPECT_TRUE(capture->contains("Plugin restart requested, not processing response"));
    auto stale = json::parse(send("POST", "/zivivuzev/heartbeat?timeout=0", state_body(99)).body);
    EXPECT_EQ(stale["type"], "Die");
    EXPECT_FALSE(stale.contains("data"));
}

}  // namespace
}  // namespace tavo::engine::handlers
