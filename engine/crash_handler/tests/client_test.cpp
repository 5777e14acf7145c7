#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/tests/held_port.hpp"
#include "engine/crash_handler/breadcrumb_step.hpp"
#include "engine/crash_handler/crash_handler.hpp"
#include "engine/crash_handler/http_transport.hpp"
#include "engine/crash_handler/startup.hpp"
#include "engine/crash_handler/tests/envelope.hpp"
#include "engine/crash_handler/tests/http_sink.hpp"

namespace tavo::engine::crash_handler {
namespace {

using namespace std::chrono_literals;
using testing::parse_envelope;

class RecordingTransport final : public Transport {
  public:
    void send(std::string envelope) override {
        std::lock_guard lock(mu_);
        envelopes_.push_back(std::move(envelope));
    }
    bool flush(std::chrono::milliseconds) override { return true; }
    std::vector<std::string> envelopes() {
        std::lock_guard lock(mu_);
        return envelopes_;
    }
    nlohmann::json last_event() { return parse_envelope(envelopes().back()).event(); }

  private:
    std::mutex mu_;
    std::vector<std::string> envelopes_;
};

ClientOptions test_options() {
    ClientOptions o;
    o.endpoint = "http://key@127.0.0.1:1/7";
    o.release = "tavo-revera-engin@7.228.0";
    o.environment = "PRODUCTION-STANDALONE";
    return o;
}

class BoundClientTest : public ::testing::Test {
  protected:
    void SetUp() override { bind_client(client_); }
    void TearDown() override { bind_client(nullptr); }
    std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
    std::shared_ptr<Client> client_ = std::make_shared<Client>(test_options(), transport_);
};

// Has no JSON form.
struct Unencodable {};
void to_json(nlohmann::json&, const Unencodable&) { throw std::runtime_error("cannot encode"); }

TEST_F(BoundClientTest, EventsCarryReleaseEnvironmentAndTheWholeErrorChain) {
    const auto id = sentry_util::capture_error_event(
        base::Error("database is locked").context("Failed to cleanup database"));
    ASSERT_FALSE(id.is_nil());
    ASSERT_EQ(transport_->envelopes().size(), 1u);
    const auto envelope = parse_envelope(transport_->envelopes()[0]);
    EXPECT_EQ(envelope.header["event_id"], id.to_simple());
    const auto event = envelope.event();
    EXPECT_EQ(event["release"], "tavo-revera-engin@7.228.0");
    EXPECT_EQ(event["environment"], "PRODUCTION-STANDALONE");
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "database is locked");
    EXPECT_EQ(event["exception"]["values"][1]["value"], "Failed to cleanup database");

    sentry_util::capture_message_event("could not init sentry minidump: x",
                                       sentry_util::Level::Warning);
    EXPECT_EQ(transport_->last_event()["level"], "warning");
    EXPECT_EQ(transport_->last_event()["message"]["formatted"],
              "could not init sentry minidump: x");
}

TEST_F(BoundClientTest, SetUserMarksWhetherAUserIsSet) {
    CrashHandler::set_user(User{"u-1", "", "", ""});
    sentry_util::capture_message_event("one", sentry_util::Level::Info);
    auto event = transport_->last_event();
    EXPECT_EQ(event["user"], nlohmann::json({{"id", "u-1"}}));
    EXPECT_EQ(event["extra"]["is-user-set"], "yes");

    CrashHandler::set_user(std::nullopt);
    sentry_util::capture_message_event("two", sentry_util::Level::Info);
    event = transport_->last_event();
    EXPECT_FALSE(event.contains("user"));
    EXPECT_EQ(event["extra"]["is-user-set"], "no");
}

TEST_F(BoundClientTest, AnExtraWithoutAJsonFormRemovesTheKeyAndWarns) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    CrashHandler::set_extra("feature-flags", std::vector<std::string>{"autoPreEdit"});
    EXPECT_EQ(client_->scope().extras()["feature-flags"], nlohmann::json({"autoPreEdit"}));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  R"(CrashHandler::set_extra: feature-flags=["autoPreEdit"])"));

    CrashHandler::set_extra("feature-flags", Unencodable{});
    EXPECT_FALSE(client_->scope().extras().contains("feature-flags"));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn,
                          "CrashHandler::set_extra: value for 'feature-flags' did not encode: "
                          "cannot encode"));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Debug, "CrashHandler::set_extra: feature-flags=null"));

    CrashHandler::set_extra("note", std::string("caf\xC3"));  // not UTF-8
    EXPECT_FALSE(client_->scope().extras().contains("note"));
}

TEST_F(BoundClientTest, KeepsTheLast100Breadcrumbs) {
    for (int i = 0; i < 150; ++i) {
        Breadcrumb crumb;
        crumb.message = fmt::format("record {}", i);
        client_->add_breadcrumb(crumb);
    }
    sentry_util::capture_message_event("with crumbs", sentry_util::Level::Info);
    const auto crumbs = transport_->last_event()["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front()["message"], "record 50");
    EXPECT_EQ(crumbs.back()["message"], "record 149");
}

TEST_F(BoundClientTest, LogRecordsBecomeBreadcrumbsWithSecretsRedacted) {
    base::log::Record record;
    record.level = base::log::Level::Warn;
    record.target = "tavo_revera_engin::cloud";
    record.message = "refreshing session";
    record.fields = {{"token", "SECRET-TOKEN-1"}, {"user_id", "u-1"}};
    make_breadcrumb_step(client_)->add_breadcrumb(record);
    CrashHandler::set_extra("auth",
                            nlohmann::json{{"authorization", "Bearer SECRET-TOKEN-1"},
                                           {"nested", {{"access_token", "SECRET-TOKEN-1"}}}});
    sentry_util::capture_message_event("after sign-in", sentry_util::Level::Error);

    const auto text = transport_->envelopes().back();
    EXPECT_EQ(text.find("SECRET-TOKEN-1"), std::string::npos) << text;
    const auto crumb = transport_->last_event()["breadcrumbs"]["values"][0];
    EXPECT_EQ(crumb["level"], "warning");
    EXPECT_EQ(crumb["category"], "tavo_revera_engin::cloud");
    EXPECT_EQ(crumb["message"], "refreshing session");
    EXPECT_EQ(crumb["data"]["user_id"], "u-1");
}

TEST_F(BoundClientTest, ASuppressedThreadSendsNothingOthersStillDo) {
    {
        sentry_util::SuppressionGuard guard;
        EXPECT_TRUE(sentry_util::capture_error_event(base::Error("expected")).is_nil());
        client_->capture_fatal("panic on a walking thread");
        std::thread([] { sentry_util::capture_error_event(base::Error("other thread")); }).join();
    }
    ASSERT_EQ(transport_->envelopes().size(), 1u);
    EXPECT_EQ(transport_->last_event()["exception"]["values"][0]["value"], "other thread");

    client_->capture_fatal("panic");
    const auto fatal = transport_->last_event();
    EXPECT_EQ(fatal["level"], "fatal");
    EXPECT_EQ(fatal["exception"]["values"][0]["value"], "panic");
    EXPECT_FALSE(fatal["exception"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST(Dsn, ParsesTheEndpointForm) {
    struct Case {
        std::string text;
        bool ok;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"https://abc@o1.example.com/42", true, "https://o1.example.com/api/42/envelope/"},
        {"http://abc:secret@127.0.0.1:9000/7", true, "http://127.0.0.1:9000/api/7/envelope/"},
        {"ftp://abc@host/1", false, ""},
        {"https://host/1", false, ""},
        {"https://abc@host/", false, ""},
        {"https://abc@host/x1", false, ""},
        {"abc@host/1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto dsn = Dsn::parse(c.text);
        ASSERT_EQ(dsn.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(dsn->envelope_url(), c.url);
        }
    }
    EXPECT_EQ(Dsn::parse("https://abc@h/1")->auth_header("x@1"),
              "Sentry sentry_version=7, sentry_client=x@1, sentry_key=abc");
}

TEST(ClientOptionsFromProcess, ReadsTheSettingsInOrder) {
    for (const char* name : {"BUILD_TYPE", "SSL_VERIFY", kEndpointVariable, "HTTP_PROXY",
                             "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
        ::unsetenv(name);
    }
    std::ostringstream err;
    const char* bare[] = {"engine"};
    auto o = client_options_from_process(1, bare, err);
    EXPECT_EQ(o.release, "tavo-revera-engin@7.228.0");
    EXPECT_EQ(o.environment, "PRODUCTION-STANDALONE");
    EXPECT_EQ(o.endpoint, built_in_endpoint());
    EXPECT_TRUE(o.verify_tls);
    EXPECT_FALSE(o.http_proxy.has_value());

    ::setenv("BUILD_TYPE", "PROD_BUILD", 1);
    ::setenv(kEndpointVariable, "http://k@env/1", 1);
    ::setenv("http_proxy", "http://lower:3128", 1);
    ::setenv("HTTPS_PROXY", "http://secure:3128", 1);
    ::setenv("SSL_VERIFY", "false", 1);
    o = client_options_from_process(1, bare, err);
    EXPECT_EQ(o.environment, "PRODUCTION-PROD_BUILD");
    EXPECT_EQ(o.endpoint, "http://k@env/1");
    EXPECT_EQ(o.http_proxy, "http://lower:3128");
    EXPECT_EQ(o.https_proxy, "http://secure:3128");
    EXPECT_TRUE(o.verify_tls) << "production builds always verify";
    EXPECT_NE(err.str().find("Ignoring SSL_VERIFY=false"), std::string::npos);
    EXPECT_EQ(HttpTransport::proxy_for(o, "https"), "http://secure:3128");
    EXPECT_EQ(HttpTransport::proxy_for(o, "http"), "http://lower:3128");

    ::setenv("BUILD_TYPE", "INTERNAL", 1);
    const char* with_option[] = {"engine", "--crash-report-endpoint", "http://k@cli/2"};
    o = client_options_from_process(3, with_option, err);
    EXPECT_EQ(o.endpoint, "http://k@cli/2");
    EXPECT_FALSE(o.verify_tls);
    const char* with_equals[] = {"engine", "--crash-report-endpoint=http://k@cli/3"};
    EXPECT_EQ(client_options_from_process(2, with_equals, err).endpoint, "http://k@cli/3");
}

TEST(HttpTransport, PostsEnvelopesAndSurvivesAnUnreachableService) {
    testing::HttpSink sink;
    auto options = test_options();
    options.endpoint = fmt::format("http://pubkey@127.0.0.1:{}/42", sink.port());
    auto transport = make_transport(options);
    ASSERT_TRUE(transport.ok());
    Client client(options, *transport);
    client.capture_message("hello", sentry_util::Level::Info);
    ASSERT_TRUE(client.close());
    ASSERT_TRUE(sink.wait_for(1, 5s));
    const auto request = sink.requests()[0];
    EXPECT_EQ(request.request_line, "POST /api/42/envelope/ HTTP/1.1");
    EXPECT_NE(request.headers.find("sentry_key=pubkey"), std::string::npos);
    EXPECT_EQ(parse_envelope(request.body).event()["message"]["formatted"], "hello");

    // Nothing listens on a held port: the event is lost, the caller is not held.
    const std::uint16_t dead_port = tavo::base::testing::held_loopback_port();
    options.endpoint = fmt::format("http://pubkey@127.0.0.1:{}/42", dead_port);
    Client unreachable(options, *make_transport(options));
    const auto started = std::chrono::steady_clock::now();
    unreachable.capture_message("lost", sentry_util::Level::Info);
    EXPECT_FALSE(unreachable.close());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(MakeTransport, AnEmptyEndpointDisablesTheClientAndABadOneFails) {
    auto options = test_options();
    options.endpoint.clear();
    auto none = make_transport(options);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(Client(options, *none).enabled());
    options.endpoint = "not a url";
    EXPECT_FALSE(make_transport(options).ok());
}

}  // namespace
}  // namespace tavo::engine::crash_handler
