/*
 * Exercises the trace output of the cloud client in two ways. Table tests feed fixed inputs to the
 * pure text helpers that describe bodies, headers, durations, statuses and signed addresses, and
 * compare exact strings. The remaining tests send real requests through a Session to a local
 * FakeCloud and read the log back. Those need a ScopedCapture alive before the first send, since
 * trace_lines reads from its sink, and they rely on each request logging two lines in order: the
 * request, then its reply or error.
 */
#include <chrono>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "base/log.hpp"
#include "cloud/request_tracing.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"
#include "cloud/url_ext.hpp"

namespace tavo::cloud {
namespace {

using testing::FakeCloud;
using testing::FakeReply;
using testing::run_sync;

// Builds an owning url, because parse_uri yields a view into the text and callers pass temporaries
// such as a fmt::format result. Text that doesn't parse makes value() throw, which fails the test.
boost::urls::url url(std::string_view text) {
    return boost::urls::url(boost::urls::parse_uri(text).value());
}

// Filters by both target and level, so records from other parts of the client don't disturb the
// line counts asserted below. The messages are copied, so the result stays usable after the sink
// is cleared.
std::vector<std::string> trace_lines(base::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
        if (r.target == kRequestTracingTarget && r.level == base::log::Level::Trace) {
            out.push_back(r.message);
        }
    }
    return out;
}

TEST(RequestTracing, BodyDescriptions) {
    struct Case {
        const char* content_type;  // null: none
        std::size_t size;
        std::string expected;  // empty: the body itself
    };
    // The size limit is inclusive: 16384 bytes are shown whole and 16385 are summarised. A +json
    // suffix counts as JSON, but the match is case-sensitive, and a content type with a stray
    // control byte falls back to the plain byte count.
    const std::vector<Case> cases = {
        {"application/json", 100, ""},
        {"application/json", 20000, "[JSON body, 20000 bytes]"},
        {"text/plain", 20000, "[20000 bytes]"},
        {"text/plain", 10, "[10 bytes]"},
        {nullptr, 10, "[10 bytes]"},
        {"application/json", 16384, ""},
        {"application/json", 16385, "[JSON body, 16385 bytes]"},
        {"application/vnd.api+json", 50, ""},
        {"APPLICATION/JSON", 50, "[50 bytes]"},
        {"application/json\x01", 50, "[50 bytes]"},
    };
    for (const auto& c : cases) {
        http::Request r;
        if (c.content_type) r.headers.append("content-type", c.content_type);
        // A run of 'j' is not valid JSON, yet the JSON rows expect it back verbatim, so the choice
        // rests on header and size, not on parsing the body.
        const std::string body(c.size, 'j');
        r.body = http::RequestBody::bytes(body);
        const std::string want = c.expected.empty() ? body : c.expected;
        EXPECT_EQ(describe_request_body(r), want) << c.content_type << " " << c.size;
        EXPECT_EQ(describe_reply_body(r.headers, body), want) << c.content_type << " " << c.size;
    }
    // A request without a body can't be told from a streaming one, hence the joint wording; a
    // reply body is already in hand and is reported as plainly empty, even with a JSON content
    // type.
    http::Request none;
    EXPECT_EQ(describe_request_body(none), "[streaming or empty]");
    http::HeaderMap json;
    json.append("content-type", "application/json");
    EXPECT_EQ(describe_reply_body(json, ""), "[empty]");
    // Bytes that are not UTF-8 are shown replaced.
    EXPECT_EQ(describe_reply_body(json, "a\xFF"), "a\xEF\xBF\xBD");
}

TEST(RequestTracing, HeaderValuesAndAuthorizationMasks) {
    struct Case {
        const char* name;
        const char* value;
        const char* shown;
    };
    // The scheme is matched without regard to case and printed as "Bearer"; any other scheme, or a
    // bare "Bearer" with no token, is hidden whole. The character check comes before the masking,
    // so a bearer value with an accented letter gives "[non-UTF8]". That label appears even for
    // valid UTF-8 such as C3 A9, while a tab passes.
    const std::vector<Case> cases = {
        {"authorization", "Bearer abc.def", "Bearer [REDACTED]"},
        {"Authorization", "bearer abc.def", "Bearer [REDACTED]"},
        {"authorization", "Basic dXNlcjpwYXNz", "[REDACTED]"},
        {"authorization", "Bearer", "[REDACTED]"},
        {"authorization", "", "[REDACTED]"},
        {"authorization", "Bearer \xC3\xA9", "[non-UTF8]"},
        {"x-custom", "plain\tvalue", "plain\tvalue"},
        {"x-custom", "caf\xC3\xA9", "[non-UTF8]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_header_line(c.name, c.value), c.shown) << c.name << ": " << c.value;
    }
    http::HeaderMap h;
    h.append("Accept", "a");
    h.append("x-two", "1");
    h.append("x-two", "2");
    // Names come out in lower case, a repeated name keeps one line per value in order, and there
    // is no newline after the last line, so the caller must add its own separator.
    EXPECT_EQ(format_headers(h), "  accept: a\n  x-two: 1\n  x-two: 2");
    EXPECT_EQ(format_headers(http::HeaderMap{}), "");
}

TEST(RequestTracing, ElapsedAndStatusTexts) {
    using std::chrono::nanoseconds;
    // The unit is the one that leaves a number of at least 1, with one rounded decimal:
    // 842,660,000 ns is 842.66 ms and prints as 842.7ms. Zero stays in nanoseconds.
    EXPECT_EQ(format_elapsed(nanoseconds(842'660'000)), "842.7ms");
    EXPECT_EQ(format_elapsed(nanoseconds(1'500'000'000)), "1.5s");
    EXPECT_EQ(format_elapsed(nanoseconds(12'040)), "12.0µs");
    EXPECT_EQ(format_elapsed(nanoseconds(80)), "80.0ns");
    EXPECT_EQ(format_elapsed(nanoseconds(0)), "0.0ns");
    EXPECT_EQ(format_status(204), "204 No Content");
    EXPECT_EQ(format_status(200), "200 OK");
    EXPECT_EQ(format_status(599), "599 <unknown status code>");
}

TEST(RequestTracing, SecretsInBodiesAreMasked) {
    // Under the "upload-url" key the whole string goes, while the spacing around it is kept.
    EXPECT_EQ(mask_body_secrets(R"({"upload-url": "https://s3.test/k?X-Amz-Signature=s","n":1})"),
              R"({"upload-url": "[REDACTED]","n":1})");
    // Under other keys an address loses only its query, so host and path stay readable; one
    // without a query is unchanged.
    EXPECT_EQ(mask_body_secrets(R"({"link":"https://h.test/a/b?token=t&x=1","u":"http://h/p"})"),
              R"({"link":"https://h.test/a/b?[REDACTED]","u":"http://h/p"})");
    EXPECT_EQ(mask_body_secrets(R"({"upload-url":null})"), R"({"upload-url":null})");
    // A signature inside free text is masked too. Its value ends at the space, and the marker here
    // is <redacted>, not [REDACTED].
    EXPECT_EQ(mask_body_secrets(R"({"detail":"bad X-Amz-Signature=s3cr3t given"})"),
              R"({"detail":"bad X-Amz-Signature=<redacted> given"})");
}

// A kept upload address knows when it stops working, from either form of its query.
TEST(SignedUrlExpiry, ReadsEitherFormOfTheQuery) {
    using std::chrono::seconds;
    using std::chrono::system_clock;
    struct Case {
        const char* url;
        std::optional<std::int64_t> at;  // seconds after the epoch
    };
    // The X-Amz form adds a lifetime to a signing time: 10:00 UTC on 1 March 2025 is 1740823200,
    // plus 3600 gives 1740826800. Names match in any case and order. The plain Expires form is
    // already an absolute time. A missing half, a dashed date, month 13 or a non-number gives no
    // expiry instead of a guess.
    const Case cases[] = {
        {"https://s3.test/k?X-Amz-Date=20250301T100000Z&X-Amz-Expires=3600&X-Amz-Signature=ab",
         1740823200 + 3600},
        {"https://s3.test/k?x-amz-expires=60&x-amz-date=19700101T000000Z", 60},
        {"https://s3.test/k?Expires=1700000000&Signature=x", 1700000000},
        {"https://s3.test/k?X-Amz-Date=20250301T100000Z", std::nullopt},
        {"https://s3.test/k?X-Amz-Date=2025-03-01&X-Amz-Expires=60", std::nullopt},
        {"https://s3.test/k?X-Amz-Date=20251301T100000Z&X-Amz-Expires=60", std::nullopt},
        {"https://s3.test/k?Expires=soon", std::nullopt},
        {"https://s3.test/k", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto expiry = signed_url_expiry(c.url);
        if (!c.at) {
            EXPECT_FALSE(expiry.has_value()) << c.url;
        } else {
            // ASSERT, not EXPECT, since the next line dereferences the optional.
            ASSERT_TRUE(expiry.has_value()) << c.url;
            EXPECT_EQ(*expiry, system_clock::time_point(seconds(*c.at))) << c.url;
        }
    }
}

// A signing value is hidden wherever it stands; names that only resemble one, and a
// masked text, are left as they are.
TEST(MaskSignatures, SigningValuesAreHiddenWhereverTheyStand) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The rows pin where a value ends: at &, a space, a semicolon, <, a closing quote or an
    // encoded %26. An escaped quote inside a JSON string does not end it, but in JSON nested
    // within a string the escaped quote does. Names keep their spelling, and empty, numeric or
    // truncated values stay untouched.
    const Case cases[] = {
        {"X-Amz-Signature=ab12", "X-Amz-Signature=<redacted>"},
        {"path/k&x-amz-signature=ab12&X-Amz-Expires=60",
         "path/k&x-amz-signature=<redacted>&X-Amz-Expires=60"},
        {"X-Amz-Credential=AKIA%2F20250101 X-Amz-Security-Token=tok;",
         "X-Amz-Credential=<redacted> X-Amz-Security-Token=<redacted>;"},
        {"<SignatureProvided>ab12</SignatureProvided><Code>SignatureDoesNotMatch</Code>",
         "<SignatureProvided><redacted></SignatureProvided><Code>SignatureDoesNotMatch</Code>"},
        {R"({"Signature":"x","signature=":""})", R"({"Signature":"<redacted>","signature=":""})"},
        {R"({"X-Amz-Signature": "ab\"12", "n": 1})",
         R"({"X-Amz-Signature": "<redacted>", "n": 1})"},
        {R"({"detail":"{\"X-Amz-Signature\":\"ab12\"}"})",
         R"({"detail":"{\"X-Amz-Signature\":\"<redacted>\"}"})"},
        {"https%3A%2F%2Fs3.test%2Fk%3FX-Amz-Signature%3Dab12%26X-Amz-Expires%3D60",
         "https%3A%2F%2Fs3.test%2Fk%3FX-Amz-Signature%3D<redacted>%26X-Amz-Expires%3D60"},
        {"x-amz-credential%3dAKIA%252F2025 done", "x-amz-credential%3d<redacted> done"},
        {R"({"Signature": 5, "X-Amz-Signature":)", R"({"Signature": 5, "X-Amz-Signature":)"},
        {"NotASignatures=1 Signaturex=2", "NotASignatures=1 Signaturex=2"},
        {"X-Amz-Signature=<redacted>", "X-Amz-Signature=<redacted>"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_signatures(c.in), c.out) << c.in;
        // Masking must be idempotent, so text that passes through it twice doesn't collect a
        // second marker.
        EXPECT_EQ(mask_signatures(mask_signatures(c.in)), mask_signatures(c.in)) << c.in;
    }
}

TEST(RequestTracing, LinesAroundARequestAndItsReply) {
    FakeCloud fake;
    fake.on("POST", "/api/things",
            FakeReply::json(200, R"({"data":{"upload-url":"https://b.test/o?sig=1"}})"));
    fake.on("DELETE", "/api/things", FakeReply::empty(204));
    AuthStore auth;
    auth.set({"sekret-token-value", "v", "u"});
    auto s = Session::create(url(fake.base_url()), auth, std::nullopt).value();
    const auto things = push_path_segment(s.api_root(), "things");

    base::log::ScopedCapture capture(base::log::Level::Trace);
    // The lambda is called at once inside the run_sync expression, which keeps the closure alive
    // until the coroutine has finished; its captures are reached through that closure. ASSERT
    // macros use a plain return and can't appear in a coroutine, so failure is passed out with
    // co_return.
    auto reply = run_sync([&]() -> boost::asio::awaitable<base::Result<std::string>> {
        auto r = co_await s.post_request(things).json(R"({"a":"b"})").send();
        if (!r.ok()) co_return std::move(r).error();
        // Tracing has already read this small JSON body into memory, so it is no longer streamed.
        EXPECT_FALSE(r->streamed());
        co_return co_await r->bytes();
    }());
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
    // The caller still reads the body the tracing read.
    EXPECT_EQ(*reply, R"({"data":{"upload-url":"https://b.test/o?sig=1"}})");
    auto lines = trace_lines(capture.sink());
    ASSERT_EQ(lines.size(), 2u);
    // The request line holds no timing and can be compared whole. The reply line carries an
    // elapsed time, so only its start, middle and end are checked.
    EXPECT_EQ(lines[0], ">> POST " + fake.base_url() +
                            "/api/things\n  content-type: application/json\n"
                            "  authorization: Bearer [REDACTED]\n  Body: {\"a\":\"b\"}");
    EXPECT_TRUE(lines[1].starts_with("<< 200 OK (")) << lines[1];
    EXPECT_NE(lines[1].find("\n  content-type: application/vnd.api+json\n"), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with("  Body: {\"data\":{\"upload-url\":\"[REDACTED]\"}}"))
        << lines[1];
    // The client's own defaults are added after tracing: never shown.
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("user-agent"), std::string::npos);
        EXPECT_EQ(l.find("vnd.api.v2"), std::string::npos);
        EXPECT_EQ(l.find("sekret-token-value"), std::string::npos);
    }

    // Drops the first exchange so that the indexes below start again at 0.
    capture->clear();
    auto deleted = run_sync(s.delete_request(things).send());
    ASSERT_TRUE(deleted.ok());
    lines = trace_lines(capture.sink());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("\n  Body: [streaming or empty]"));
    EXPECT_TRUE(lines[1].starts_with("<< 204 No Content (")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("  Body: [empty]")) << lines[1];
}

// Traced, the caller reads each reply as it came: a large or non-JSON body is left on the
// connection, one past the preview limit keeps its bytes, and a cut body stays a failure.
TEST(RequestTracing, TracedBodiesReachTheCallerAsTheyCame) {
    FakeCloud fake;
    std::string model;
    // Each eight-digit block is a different number, so a lost, repeated or reordered piece of the
    // body would show up. The loop stops at exactly 1,048,576 bytes, after 131,072 blocks.
    for (int i = 0; model.size() < (1u << 20); ++i) model += fmt::format("{:08d}", i);
    FakeReply binary = FakeReply::text(200, model);
    binary.headers.emplace_back("Content-Type", "application/octet-stream");
    fake.on("GET", "/api/model", binary);
    std::string long_json = R"({"data":")" + std::string(kBodyPreviewLimit * 2, 'j') + R"("})";
    FakeReply long_page = FakeReply::json(200, long_json);
    // Sent chunked, the reply announces no total length, which is why the trace can only say
    // "over" the limit further down.
    long_page.chunked = true;
    fake.on("GET", "/api/long", long_page);
    FakeReply cut = FakeReply::json(200, R"({"data":[1,2,3,4,5,6,7,8,9]})");
    // Closes the connection after 10 of the body's 28 bytes.
    cut.close_after = 10;
    fake.on("GET", "/api/cut", cut);
    auto s = Session::create(url(fake.base_url()), AuthStore{}, std::nullopt).value();

    base::log::ScopedCapture capture(base::log::Level::Trace);
    struct Read {
        bool streamed = false;
        base::Result<std::string> body = std::string();
    };
    // A failed send and a failed body read both end up in body; streamed is set only when the send
    // succeeded.
    auto read = [&](const char* path) {
        return run_sync([&]() -> boost::asio::awaitable<Read> {
            Read out;
            auto r = co_await s.get_request(push_path_segment(s.api_root(), path)).send();
            if (!r.ok()) {
                out.body = std::move(r).error();
                co_return out;
            }
            out.streamed = r->streamed();
            out.body = co_await r->bytes();
            co_return out;
        }());
    };
    const Read m = read("model");
    EXPECT_TRUE(m.streamed);
    ASSERT_TRUE(m.body.ok()) << m.body.error().chain();
    // Compared through EXPECT_TRUE because EXPECT_EQ would print both megabyte strings on a
    // mismatch.
    EXPECT_TRUE(*m.body == model);
    const Read l = read("long");
    ASSERT_TRUE(l.body.ok()) << l.body.error().chain();
    EXPECT_EQ(*l.body, long_json);
    const Read c = read("cut");
    ASSERT_FALSE(c.body.ok());
    // The cut must reach the caller as a body transport error, not as a short but successful read,
    // even though tracing met it first.
    const TransportError* t = find_transport_error(c.body.error());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, TransportError::Kind::Body);

    const auto lines = trace_lines(capture.sink());
    // Three reads give six lines, with the replies at indexes 1, 3 and 5 in the order model, long,
    // cut.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[1].ends_with(fmt::format("  Body: [{} bytes]", model.size()))) << lines[1];
    EXPECT_TRUE(
        lines[3].ends_with(fmt::format("  Body: [JSON body, over {} bytes]", kBodyPreviewLimit)))
        << lines[3];
    EXPECT_NE(lines[5].find("  Body: [cut after 10 bytes: "), std::string::npos) << lines[5];
}

TEST(RequestTracing, FailureLineAndTracingOff) {
    int port = 0;
    {
        // The server is destroyed at the end of this block and only its port number is kept, so
        // the request below finds nothing listening and fails to connect.
        FakeCloud gone;
        port = gone.port();
    }
    auto s =
        Session::create(url(fmt::format("http://127.0.0.1:{}", port)), AuthStore{}, std::nullopt)
            .value();
    {
        base::log::ScopedCapture capture(base::log::Level::Trace);
        auto r = run_sync(s.get_request(s.api_root()).send());
        ASSERT_FALSE(r.ok());
        auto lines = trace_lines(capture.sink());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[1].starts_with("<< ERROR (")) << lines[1];
        EXPECT_TRUE(lines[1].ends_with("): " + r.error().message())) << lines[1];
    }

    // Off: no line, and the body stays on the connection.
    FakeCloud fake;
    fake.on("GET", "/api", FakeReply::json(200, "{}"));
    auto live = Session::create(url(fake.base_url()), AuthStore{}, std::nullopt).value();
    // Debug leaves trace records out. The reply is small JSON, the kind tracing would read ahead,
    // so streamed() being true shows that the body was not touched.
    base::log::ScopedCapture capture(base::log::Level::Debug);
    auto r = run_sync([&]() -> boost::asio::awaitable<bool> {
        auto reply = co_await live.get_request(live.api_root()).send();
        co_return reply.ok() && reply->streamed();
    }());
    EXPECT_TRUE(r);
    EXPECT_TRUE(trace_lines(capture.sink()).empty());
}

}  // namespace
}  // namespace tavo::cloud
