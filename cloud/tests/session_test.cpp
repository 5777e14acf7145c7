/*
 * Checks how a cloud session is configured, what it puts on the wire and when it refuses to send,
 * together with the URL helpers and credential store it uses. The request tests start a FakeCloud,
 * build a Session on its base URL, run the request to completion with run_sync and inspect what
 * the fake recorded; a refusal shows as a request count of zero. The AuthStore stays shared
 * between test and session, so credentials set later still reach the next request. Tests of
 * Session::from_env depend on process-wide environment variables, which ScopedEnv changes and puts
 * back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"
#include "cloud/url_ext.hpp"

namespace tavo::cloud {
namespace {

using testing::FakeCloud;
using testing::FakeReply;
using testing::run_sync;
using testing::SeenRequest;

// Copies the parsed view into an owning url, so the result does not point into the caller's text.
// Text that is not a URI reference makes value() throw, which ends the test as failed.
boost::urls::url url(std::string_view text) {
    return boost::urls::url(boost::urls::parse_uri_reference(text).value());
}

// Sets or unsets an environment variable for the scope.
class ScopedEnv {
  public:
    // A null value means the variable must be absent, which getenv tells apart from an empty one.
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Guards for the same variable may nest. Each puts back what it found, so they have to end in
    // reverse order of creation, as block scopes make them do.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
    // literals.
    const char* name_;
    // Empty when the variable was absent at construction. A variable that was set to nothing is
    // held as an empty string and comes back as set.
    std::optional<std::string> old_;
};

Session session_for(const FakeCloud& fake, const AuthStore& auth,
                    std::optional<std::string> proxy = std::nullopt) {
    // A failure is reported with EXPECT because ASSERT contains a bare return and so works only in
    // functions returning void.
    auto s = Session::create(url(fake.base_url()), auth, proxy);
    EXPECT_TRUE(s.ok()) << s.error().chain();
    return std::move(s).value();
}

// Sends the built request and returns what the fake saw of it.
SeenRequest sent(const FakeCloud& fake, RequestBuilder builder) {
    auto reply = run_sync(std::move(builder).send());
    EXPECT_TRUE(reply.ok()) << reply.error().chain();
    // If nothing was recorded this gives an empty SeenRequest, so a caller comparing a target or a
    // header gets a failed expectation instead of a read from an empty optional.
    return fake.last().value_or(SeenRequest{});
}

TEST(SessionFromEnv, BaseUrlAndApiRoot) {
    struct Case {
        const char* host;  // TAVO_AI_AWS_ENVIRO; null: unset
        std::optional<std::string> cloud_base_url;
        std::string base;  // "-": refused; "": unconfigured
        std::string api_root;
    };
    const std::vector<Case> cases = {
        {nullptr, std::nullopt, "", ""},
        {"cloud.example.test:8443", std::nullopt, "https://cloud.example.test:8443/",
         "https://cloud.example.test:8443/api"},
        {"cloud.example.test?x=1", std::nullopt, "https://cloud.example.test/?x=1",
         "https://cloud.example.test/api"},
        {"cloud.example.test/some/path?x=1", std::nullopt,
         "https://cloud.example.test/some/path?x=1", "https://cloud.example.test/api"},
        // Set to nothing is not set: the engine starts unconfigured.
        {"", std::nullopt, "", ""},
        {"bad host name", std::nullopt, "-", ""},
        // The command line's whole URL wins over the host.
        {"cloud.example.test", std::string("http://127.0.0.1:4000"), "http://127.0.0.1:4000/",
         "http://127.0.0.1:4000/api"},
        {nullptr, std::string("https://other.example.test/base"), "https://other.example.test/base",
         "https://other.example.test/api"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("TAVO_AI_AWS_ENVIRO", c.host);
        // Cleared for each case, so that a proxy set on the machine running the tests cannot
        // change the outcome.
        ScopedEnv proxy("TAVO_AI_HTTP_PROXY", nullptr);
        auto s = Session::from_env(AuthStore{}, c.cloud_base_url);
        const std::string label = c.host ? c.host : "<unset>";
        if (c.base == "-") {
            ASSERT_FALSE(s.ok()) << label;
            EXPECT_EQ(s.error().message(),
                      "Could not parse cloud API base URL (bad TAVO_AI_AWS_ENVIRO?)");
            continue;
        }
        // An ASSERT leaves the whole test, so a case that fails here also ends the cases after it,
        // while a failed EXPECT lets the loop go on.
        ASSERT_TRUE(s.ok()) << label << ": " << s.error().chain();
        // The checks below dereference base_url(), so an unconfigured session has to leave the
        // loop body first.
        if (c.base.empty()) {
            EXPECT_FALSE(s->configured()) << label;
            continue;
        }
        ASSERT_TRUE(s->configured()) << label;
        EXPECT_EQ(s->base_url()->buffer(), c.base) << label;
        EXPECT_EQ(s->api_root().buffer(), c.api_root) << label;
    }
}

TEST(SessionFromEnv, RefusesPlainHttpToAnotherHostAndBadProxies) {
    ScopedEnv env("TAVO_AI_AWS_ENVIRO", nullptr);
    {
        ScopedEnv proxy("TAVO_AI_HTTP_PROXY", nullptr);
        // Plain http is refused for a remote host but accepted for localhost, and a scheme other
        // than http or https is refused as well.
        EXPECT_FALSE(Session::from_env(AuthStore{}, "http://cloud.example.test").ok());
        EXPECT_FALSE(Session::from_env(AuthStore{}, "file:///etc/passwd").ok());
        EXPECT_TRUE(Session::from_env(AuthStore{}, "http://localhost:9").ok());
    }
    // As a URI, "proxyhost:3128" reads as the scheme proxyhost followed by the path 3128. The
    // address accepted further down cannot be read that way, since a scheme may not begin with a
    // digit.
    for (const char* bad : {"http://", "proxyhost:3128", "not a proxy"}) {
        ScopedEnv proxy("TAVO_AI_HTTP_PROXY", bad);
        EXPECT_FALSE(Session::from_env(AuthStore{}, "https://cloud.example.test").ok()) << bad;
    }
    ScopedEnv proxy("TAVO_AI_HTTP_PROXY", "127.0.0.1:3128");
    EXPECT_TRUE(Session::from_env(AuthStore{}, "https://cloud.example.test").ok());
    {
        ScopedEnv empty("TAVO_AI_HTTP_PROXY", "");
        EXPECT_TRUE(Session::from_env(AuthStore{}, "https://cloud.example.test").ok());
    }
    // The command line's proxy is checked as the variable's is, and wins over it.
    EXPECT_FALSE(
        Session::from_env(AuthStore{}, "https://cloud.example.test", std::string("not a proxy"))
            .ok());
    // This fake plays the proxy. The request is addressed to port 9 of the local machine, yet the
    // fake receives it, with the absolute URL as its target: that is the form HTTP uses towards a
    // proxy, where a direct request would carry just /api.
    FakeCloud forward;
    forward.on("GET", "/api", FakeReply::json(200, "{}"));
    AuthStore signed_in;
    signed_in.set({"tok", "v", "u"});
    auto s = Session::from_env(signed_in, "http://127.0.0.1:9", forward.base_url()).value();
    ASSERT_TRUE(run_sync(s.get_request(s.api_root()).send()).ok());
    ASSERT_EQ(forward.request_count(), 1u);
    EXPECT_EQ(forward.last()->target, "http://127.0.0.1:9/api");
}

// The program's session sends nothing before the sign-in: a call made before it waits, and
// leaves with the token once it arrives.
TEST(Session, TheProgramsSessionWaitsForTheSignInBeforeAnyCall) {
    // Before the session: the client's own loop may still be leaving the post that woke the
    // call when the call's coroutine has already run, and the session's end joins that loop,
    // so the context it posted to must outlive the session.
    boost::asio::io_context io;
    FakeCloud fake;
    fake.require_bearer("tok-late");
    fake.on("GET", "/api/user", FakeReply::json(200, "{}"));
    AuthStore auth;
    auto s = Session::from_env(auth, fake.base_url()).value();
    // Written by the coroutine on the runner thread and read by the test only after join(), so it
    // needs no lock.
    std::optional<base::Result<http::Response>> reply;
    std::promise<void> done;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await s.wait_for_sign_in();
            reply = co_await s.get_request(push_path_segment(s.api_root(), "user")).send();
            done.set_value();
        },
        boost::asio::detached);
    // The coroutine runs on its own thread, so that the test thread can sign in while it waits.
    // The work guard keeps run_for from returning when the loop has nothing queued during that
    // wait, and the 60 seconds outlast the 30 that the test waits for the result.
    std::thread runner([&io] {
        auto guard = boost::asio::make_work_guard(io);
        io.run_for(std::chrono::seconds(60));
    });
    // Gives a call that wrongly leaves early the time to reach the fake before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fake.request_count(), 0u) << "a call left before the sign-in";
    auth.set({"tok-late", "v", "u"});
    // This must stay an EXPECT: an ASSERT would return while the runner is still joinable, and
    // destroying a joinable std::thread terminates the program. The ASSERT lines therefore come
    // after join().
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto seen = fake.last();
    // Needed before join(), because the work guard would otherwise hold the loop open until its 60
    // seconds are over.
    io.stop();
    runner.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->header("authorization"), "Bearer tok-late");
    EXPECT_EQ(fake.unauthorized_count(), 0u);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok()) << reply->error().chain();
    EXPECT_EQ((*reply)->status(), 200);
}

TEST(Session, UnconfiguredSessionSendsNothing) {
    FakeCloud fake;
    AuthStore auth;
    // Credentials are present, so the refusal can come only from the missing base URL.
    auth.set({"secret-token", "v", "u"});
    auto s = Session::create(std::nullopt, auth, std::nullopt);
    ASSERT_TRUE(s.ok());
    // Even a URL that names a live server is not contacted.
    auto reply = run_sync(s->get_request(url(fake.base_url() + "/api/user")).send());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), kCloudNotConfigured);
    EXPECT_TRUE(is_cloud_not_configured(reply.error()));
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(Session, JsonApiClientHeaders) {
    FakeCloud fake;
    fake.on("GET", "/api/user", FakeReply::json(200, "{}"));
    fake.on("POST", "/api/user", FakeReply::json(200, "{}"));
    AuthStore auth;
    const Session s = session_for(fake, auth);
    const auto user = push_path_segment(s.api_root(), "user");

    // No body of its own: the default content type; no credentials before sign-in.
    SeenRequest get = sent(fake, s.get_request(user));
    EXPECT_EQ(get.target, "/api/user");
    EXPECT_EQ(get.header("accept"), "application/vnd.api.v2+json");
    EXPECT_EQ(get.header("content-type"), "application/vnd.api+json");
    // The header must match the helper's output for version 0.0.0 exactly; the next check pins a
    // part of that text, so the helper cannot change unnoticed on both sides at once.
    EXPECT_EQ(get.header("user-agent"), cloud_user_agent("0.0.0"));
    EXPECT_NE(get.header("user-agent")->find("com.tavo_core.select/0.0.0 Chrome/80.0.3987.163"),
              std::string::npos);
    EXPECT_FALSE(get.has_header("authorization"));
    EXPECT_FALSE(get.has_header("expect"));
    EXPECT_EQ(s.authorization_header(), "");

    // Signed in: the token, read anew for every request.
    auth.set({"tok-1", "1.0", "user-1"});
    EXPECT_EQ(sent(fake, s.get_request(user)).header("authorization"), "Bearer tok-1");
    EXPECT_EQ(s.authorization_header(), "Bearer tok-1");
    auth.set({"tok-2", "1.0", "user-1"});
    EXPECT_EQ(sent(fake, s.get_request(user)).header("authorization"), "Bearer tok-2");

    // A JSON body: its own content type, a Content-Length, never chunked, each header once.
    SeenRequest post = sent(fake, s.post_request(user).json(R"({"a":1})"));
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("content-type"), "application/json");
    // Guards against the default content type being sent beside the one that json() sets. The
    // length of 7 checked below is the seven characters of {"a":1}.
    EXPECT_EQ(post.header_count("content-type"), 1u);
    EXPECT_EQ(post.header_count("accept"), 1u);
    EXPECT_EQ(post.header("content-length"), "7");
    EXPECT_FALSE(post.has_header("transfer-encoding"));
    EXPECT_FALSE(post.has_header("expect"));
    EXPECT_EQ(post.body, R"({"a":1})");

    // Signed out: nothing is sent.
    auth.clear();
    // The request itself still goes out and is answered; only its authorization header is left
    // off.
    EXPECT_FALSE(sent(fake, s.get_request(user)).has_header("authorization"));
    EXPECT_EQ(s.authorization_header(), "");
    // Empty credentials are none.
    auth.set({"", "", ""});
    // The store turns an all-empty triple into no value at all, so readers need to test just one
    // condition for being signed out.
    EXPECT_FALSE(auth.get().has_value());
}

TEST(Session, PlainClientSendsOnlyItsOwnHeaders) {
    FakeCloud fake;
    fake.on("PUT", "/bucket/object", FakeReply::empty(200));
    AuthStore auth;
    auth.set({"tok", "v", "u"});
    const Session s = session_for(fake, auth);
    // Built by hand and run on the plain client, so none of the API defaults apply: no accept, no
    // user agent and, although the store is signed in, no token.
    http::Request put;
    put.method = "PUT";
    put.url = url(fake.base_url() + "/bucket/object?X-Signature=abc");
    put.headers.append("Content-Type", "image/jpeg");
    put.body = http::RequestBody::bytes(std::string(1000, 'x'));
    auto reply = run_sync(s.plain_client().execute(std::move(put)));
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
    EXPECT_EQ(reply->status(), 200);
    const SeenRequest seen = fake.last().value();
    EXPECT_EQ(seen.target, "/bucket/object?X-Signature=abc");
    std::vector<std::string> names;
    for (const auto& [n, v] : seen.headers) names.push_back(n);
    // Compares the complete list, so an extra header, another order or another letter case fails.
    // Content-Type was appended in mixed case and arrives in lower case.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "content-type", "Content-Length"}));
    EXPECT_EQ(seen.header("content-length"), "1000");
}

TEST(Session, TokenThatCannotBeAHeaderFailsWhenSent) {
    FakeCloud fake;
    AuthStore auth;
    // The store accepts a token with a line break. The error appears only when the request is
    // sent, as a Builder failure, and nothing reaches the fake, so the text after the break never
    // becomes a header of its own.
    auth.set({"tok\r\nX-Injected: yes", "v", "u"});
    const Session s = session_for(fake, auth);
    auto reply = run_sync(s.get_request(push_path_segment(s.api_root(), "user")).send());
    ASSERT_FALSE(reply.ok());
    const TransportError* t = find_transport_error(reply.error());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, TransportError::Kind::Builder);
    EXPECT_EQ(fake.request_count(), 0u);
    // A header a method sets is checked the same way.
    auth.set({"tok", "v", "u"});
    auto bad = run_sync(s.get_request(s.api_root()).header("x-kind", "a\nb").send());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(find_transport_error(bad.error())->kind, TransportError::Kind::Builder);
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(Session, QueryPairsAreFormEncodedInOrder) {
    FakeCloud fake;
    fake.on("GET", "/api/x", FakeReply::json(200, "{}"));
    const Session s = session_for(fake, AuthStore{});
    const auto x = push_path_segment(s.api_root(), "x");
    // An empty list of pairs must not leave a bare question mark behind.
    EXPECT_EQ(sent(fake, s.get_request(x).query({})).target, "/api/x");
    // Form encoding writes a space as + and therefore a real plus as %2B; the slash becomes %2F.
    // The pairs keep the order in which they were given.
    EXPECT_EQ(sent(fake, s.get_request(x).query({{"version", "a b+c/d"}, {"limit", "500"}})).target,
              "/api/x?version=a+b%2Bc%2Fd&limit=500");
    // A query already on the URL stays in front and the new pairs follow after &, while the pushed
    // segment goes into the path before the query.
    EXPECT_EQ(
        sent(fake, s.get_request(push_path_segment(url(fake.base_url() + "/api?time=latest"), "x"))
                       .query({{"space", "1"}}))
            .target,
        "/api/x?time=latest&space=1");
}

TEST(UrlExt, PushPathSegment) {
    struct Case {
        const char* base;
        std::string segment;
        const char* expected;
    };
    // The segment is taken as raw text and encoded whole: a/b stays one segment as a%2Fb, and %2F
    // becomes %252F because input is never treated as already encoded. Tabs and line breaks are
    // dropped, and "." and ".." add nothing. A trailing slash counts as an empty segment, so /api/
    // plus x gives /api//x, except at the bare root, where / plus x gives /x.
    const std::vector<Case> cases = {
        {"https://h/api", "accounts", "https://h/api/accounts"},
        {"https://h/api", "a/b", "https://h/api/a%2Fb"},
        {"https://h/api", "", "https://h/api/"},
        {"https://h/api/", "x", "https://h/api//x"},
        {"https://h/", "x", "https://h/x"},
        {"https://h/api", ".", "https://h/api"},
        {"https://h/api", "..", "https://h/api"},
        {"https://h/api", "100%", "https://h/api/100%25"},
        {"https://h/api", "a b?c#d", "https://h/api/a%20b%3Fc%23d"},
        {"https://h/api", "t\ta\nb\rc", "https://h/api/tabc"},
        {"https://h/api", "\"<>`{}\\", "https://h/api/%22%3C%3E%60%7B%7D%5C"},
        {"https://h/api", "caf\xC3\xA9", "https://h/api/caf%C3%A9"},
        {"https://h/api", "%2F", "https://h/api/%252F"},
        {"https://h/api?time=latest", "x", "https://h/api/x?time=latest"},
        {"https://h/api#frag", "x", "https://h/api/x#frag"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(push_path_segment(url(c.base), c.segment).buffer(), c.expected)
            << c.base << " + " << c.segment;
    }
    // The id is parsed from upper case and written in lower case, so one id has one spelling in a
    // path.
    const auto id = base::Uuid::parse("A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF").value();
    const auto with_id = push_uuid_segment(url("https://h/api"), id);
    EXPECT_EQ(with_id.buffer(), "https://h/api/a1b2c3d4-e5f6-4711-8899-aabbccddeeff");
}

TEST(AuthStore, TraceShowsTheUserAndVersionButNeverTheToken) {
    // The capture has to exist before set(), which is the call that writes the record.
    base::log::ScopedCapture capture(base::log::Level::Trace);
    AuthStore store;
    store.set({"very-secret-token", "2.3.4", "user-77"});
    // Without this flag the test would pass when no record with that target was written.
    bool found = false;
    for (const auto& r : capture->records()) {
        if (r.target != "tavo_core_cloud::auth_store") continue;
        found = true;
        // The fields are compared as a whole, so a further field holding the token would fail
        // here; the message text is searched separately.
        EXPECT_EQ(r.fields, (base::log::Fields{{"user_id", "user-77"}, {"version", "2.3.4"}}));
        EXPECT_EQ(r.message.find("very-secret-token"), std::string::npos);
    }
    EXPECT_TRUE(found);
    // Copies share one state: a change made through the copy is seen by a subscription taken from
    // the original and by the original's get().
    AuthStore copy = store;
    auto changes = store.subscribe();
    copy.set({"tok-2", "v", "user-77"});
    EXPECT_TRUE(changes.has_changed());
    EXPECT_EQ(store.get()->token, "tok-2");
}

}  // namespace
}  // namespace tavo::cloud
