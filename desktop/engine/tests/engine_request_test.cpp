/*
 * Follows a request from the page to the engine and back: which paths are decoded and allowed, how
 * the engine's answer becomes text, and what a real exchange looks like. The first tests call
 * single functions and need no engine. The tests on the fixture start a stub engine before the
 * body and stop it afterwards, so their requests reach a running child over a loopback port. The
 * engine settings and the child are shared by the whole process, so the settings must be in place
 * before the engine is started.
 */
#include "desktop/engine/engine_request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/tests/held_port.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

using nlohmann::json;

constexpr std::string_view kPathRefused = "Đường dẫn Tavo Revera Engine không được phép";
constexpr std::string_view kMethodRefused = "Phương thức HTTP không hợp lệ";

// Decoding is repeated so that an escaped escape cannot hide a path from the later checks.
// "%2525252e" becomes "%25252e", then "%252e", then "%2e", and stays there because three passes
// are the limit. An empty `out` means the whole input is refused, not returned undecoded.
TEST(EnginePath, StrictRepeatedDecoding) {
    // The last case gives its length, 11, by hand: ten characters of "/projects/" and the NUL.
    // Built from the literal alone, the view would end before the NUL and the case would expect
    // the wrong text.
    const struct {
        std::string_view in;
        std::optional<std::string_view> out;
    } cases[] = {
        {"/projects", "/projects"},
        {"/projects/%41b", "/projects/Ab"},
        {"/projects/%2e%2e/x", "/projects/../x"},
        {"/projects/%252e%252e/x", "/projects/../x"},  // two passes
        {"/p/%2525252e", "/p/%2e"},                    // the third pass is the last
        {"/projects?q=100%", std::nullopt},            // "%" without two digits
        {"/projects?q=%4", std::nullopt},
        {"/projects?q=%zz", std::nullopt},
        {"/projects/%ff", std::nullopt},  // not UTF-8
        {"/projects/%C3%A9", "/projects/\xC3\xA9"},
        {"/projects/%00", std::string_view("/projects/\0", 11)},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_engine_path(c.in);
        if (c.out) {
            ASSERT_TRUE(decoded) << c.in;
            EXPECT_EQ(*decoded, *c.out) << c.in;
        } else {
            EXPECT_FALSE(decoded) << c.in;
        }
    }
}

// The project prefix has to end at a slash or at the end of the path, so "/projectsx" fails, and
// its case counts. The faces route is matched whole: one id of hex digits and hyphens, no trailing
// slash, and GET in upper or lower case.
TEST(EnginePath, ProjectRoutesWithAnyMethodAndFacesWithGetOnly) {
    // 64 characters is the longest id accepted; the case with one more "a" pins the limit from the
    // other side.
    const std::string id64(64, 'a');
    const struct {
        std::string_view method;
        std::string path;
        bool allowed;
    } cases[] = {
        {"GET", "/projects", true},
        {"DELETE", "/projects/7/assets", true},
        {"PATCH", "/projects/", true},
        {"GET", "/projectsx", false},
        {"GET", "/Projects", false},
        {"GET", "/assets/0f3c-9a/faces", true},
        {"gEt", "/assets/0f3c-9A/faces", true},
        {"DELETE", "/assets/0f3c-9a/faces", false},
        {"GET", "/assets/0f3c-9a/faces/", false},
        {"GET", "/assets//faces", false},
        {"GET", "/assets/0f3g/faces", false},
        {"GET", "/assets/" + id64 + "/faces", true},
        {"GET", "/assets/" + id64 + "a/faces", false},
        {"GET", "/assets/a/b/faces", false},
        {"GET", "/health", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_engine_path(c.method, c.path), c.allowed) << c.method << " " << c.path;
}

// The page receives the engine's body as it came, and the same answer it would get from
// the body parsed: JSON as JSON, anything else (an image, plain text, a cut or mis-encoded
// body) as null.
TEST(EngineReply, TheTextAnswerEqualsTheParsedOne) {
    const struct {
        long status;
        std::string body;
    } cases[] = {
        {200, R"({"data":[{"id":"a","attributes":{"stars":3,"name":"Lan \u0026 Minh"}}]})"},
        {200, "  [1, 2.5, -3e2, true, null, \"ả\"]\n"},
        {404, R"({"errors":[{"detail":"not found"}]})"},
        {204, ""},
        {200, "\xEF\xBB\xBF{\"bom\":1}"},
        {200, "\x89PNG\r\n\x1a\n"},
        {200, "plain text"},
        {200, R"({"cut":)"},
        {200, "{\"bad\":\"\xC3\"}"},
        {200, R"({"a":1} {"b":2})"},
        // Read by the strict reader: a repeated member is no answer.
        {200, R"({"a":1,"a":2})"},
        // A listing's records are checked one at a time, by the same rules.
        {200, R"({"data":[{"id":"a"}],"included":[{"id":"s","type":"scene"}],"meta":{"v":"3"}})"},
        {200, R"({"data":[{"id":"a","id":"b"}],"included":[]})"},
        {200, R"({"data":[{"id":"a"}],"included":[1,})"},
        {200, R"({"data":[],"data":[]})"},
        {200, R"({"data":{"id":"a"},"included":null})"},
        {-1, "{}"},
    };
    for (const auto& c : cases) {
        // Both functions get the same status and body. The text is parsed again and compared as
        // JSON values, so spacing and member order in the text do not matter.
        const std::string text = engine_reply_text(c.status, c.body);
        // With exceptions off, a parse failure comes back as a discarded value. It is asserted on
        // first, because the answer must be valid JSON even when the engine's body was not.
        const json parsed = json::parse(text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << text;
        EXPECT_EQ(parsed, engine_reply_json(c.status, c.body)) << c.body;
    }
}

// Each test gets a freshly started engine, and stops it even when the test has failed.
class EngineRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings come first because starting the engine reads them; the port set here is
        // also the one the last test probes.
        set_engine_settings({TAVO_STUB_ENGINE, tavo::base::testing::held_loopback_port(), 200,
                             std::chrono::milliseconds(25)});
        ASSERT_TRUE(ensure_engine_running().ok());
    }
    void TearDown() override { stop_engine(); }

    // Sends a request to an echo route, which answers with what the engine received, and returns
    // that body. On failure it returns a null json, so the caller's comparisons fail one by one
    // and the test goes on.
    static json echo(std::string_view method, std::string_view path,
                     const std::optional<json>& body = std::nullopt) {
        auto reply = tavo_engine_request(method, path, body);
        EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message());
        if (!reply.ok()) return json();
        EXPECT_EQ((*reply)["status"], 200);
        return (*reply)["body"];
    }
};

TEST_F(EngineRequest, ForwardsTheRequestAsSentAndTheAnswerAsGiven) {
    auto projects = tavo_engine_request("GET", "/projects", std::nullopt);
    ASSERT_TRUE(projects.ok()) << projects.error().message();
    // The empty list is spelled json::array() because a bare {} would build a null.
    EXPECT_EQ(*projects, json({{"status", 200}, {"body", {{"data", json::array()}}}}));

    // The method arrives in upper case, the query string stays on the target, and a body brings
    // its JSON:API content type with it.
    json seen = echo("post", "/projects/echo?include=faces", json{{"data", {{"type", "x"}}}});
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["target"], "/projects/echo?include=faces");
    EXPECT_EQ(seen["content_type"], "application/vnd.api+json");
    EXPECT_EQ(seen["body"], R"({"data":{"type":"x"}})");

    // An optional that holds a JSON null is treated like no optional at all: neither a content
    // type nor a body is sent. The escape "%41" would decode to "A", but decoding serves the check
    // alone and the target goes out as given.
    seen = echo("Patch", "/projects/echo/%41", json(nullptr));  // null: no body
    EXPECT_EQ(seen["method"], "PATCH");
    EXPECT_EQ(seen["target"], "/projects/echo/%41");  // not the decoded form
    EXPECT_EQ(seen["content_type"], nullptr);
    EXPECT_EQ(seen["body"], "");

    EXPECT_EQ(echo("DELETE", "/projects/echo")["method"], "DELETE");
    // A method needs no place on a list of known ones; a well-formed token is enough on a project
    // route.
    EXPECT_EQ(echo("X-CUSTOM", "/projects/echo")["method"], "X-CUSTOM");

    // An HTTP error status is still a successful exchange: 404 comes back as a reply with its
    // body. An answer without a JSON body, such as 204, an image or HEAD, has null there.
    const struct {
        std::string_view method;
        std::string_view path;
        json expected;
    } answers[] = {
        {"GET", "/projects/empty", {{"status", 204}, {"body", nullptr}}},
        {"GET", "/projects/image", {{"status", 200}, {"body", nullptr}}},
        {"GET",
         "/projects/missing",
         {{"status", 404}, {"body", {{"errors", {{{"status", "404"}, {"title", "Not Found"}}}}}}}},
        {"GET",
         "/assets/0f3c-9a/faces?x=1",
         {{"status", 200}, {"body", {{"data", json::array()}}}}},
        {"HEAD", "/projects", {{"status", 200}, {"body", nullptr}}},
    };
    for (const auto& a : answers) {
        auto reply = tavo_engine_request(a.method, a.path, std::nullopt);
        ASSERT_TRUE(reply.ok()) << a.path << ": " << reply.error().message();
        EXPECT_EQ(*reply, a.expected) << a.path;
    }
}

// The page may not ask for the engine's capabilities itself; the desktop's own exchange does.
TEST_F(EngineRequest, TheCapabilitiesReachTheDesktopThoughThePageMayNotAskForThem) {
    // The stub is running at this point, so the refusal comes from the path check and not from a
    // failed send.
    const auto refused = tavo_engine_request("GET", "/capabilities", std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Đường dẫn Tavo Revera Engine không được phép");

    auto reply = engine_capabilities_exchange();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    // This exchange hands over the body as raw text, so it is parsed here, unlike the replies of
    // tavo_engine_request.
    const json body = json::parse(reply->body);
    EXPECT_EQ(body["data"][0]["id"], "people_filter");
    EXPECT_EQ(body["data"][0]["attributes"]["reasons"][0]["missing"][0], "face_embedding_v2");
}

TEST_F(EngineRequest, RefusesPathsAndMethodsBeforeAnythingIsSent) {
    // Paths are judged after repeated decoding, so "%252e%252e" is refused just as ".." is.
    // Backslashes and NUL are refused in their escaped form too, and a path must begin with a
    // single slash.
    const struct {
        std::string_view method;
        std::string_view path;
        std::string_view text;
    } refused[] = {
        {"GET", "/projects/../assets", kPathRefused},
        {"GET", "/projects/%2e%2e/x", kPathRefused},
        {"GET", "/projects/%252e%252e/x", kPathRefused},
        {"GET", "/projects?q=100%", kPathRefused},
        {"GET", "/projects?q=..", kPathRefused},  // the query counts too
        {"GET", "/projects/a\\b", kPathRefused},
        {"GET", "/projects/%5c", kPathRefused},
        {"GET", "/projects/%00", kPathRefused},
        {"GET", "/Projects", kPathRefused},
        {"GET", "/assets/0f3c-9a/faces/", kPathRefused},
        {"DELETE", "/assets/0f3c-9a/faces", kPathRefused},
        {"GET", "projects", kPathRefused},
        {"GET", "//evil.example/projects", kPathRefused},
        {"", "/projects", kMethodRefused},
        {"GE T", "/projects", kMethodRefused},
        {"GET\r\n", "/projects", kMethodRefused},
        {"", "/nothing", kPathRefused},  // the path is checked first
    };
    for (const auto& c : refused) {
        auto r = tavo_engine_request(c.method, c.path, std::nullopt);
        ASSERT_FALSE(r.ok()) << c.method << " " << c.path;
        // The exact text matters: it tells a path refusal from a method refusal, and both from a
        // send failure, which has a different beginning.
        EXPECT_EQ(r.error().message(), c.text) << c.method << " " << c.path;
    }
}

TEST_F(EngineRequest, ALineBreakInThePathNeverBecomesAHeader) {
    auto r = tavo_engine_request("GET", "/projects/echo\r\nX-Injected: 1", std::nullopt);
    // Two outcomes are accepted: the engine answers and saw no such header, or the send itself
    // fails. A path refusal would not pass, since its text differs from the one expected below.
    if (r.ok()) {
        ASSERT_EQ((*r)["status"], 200);
        for (const auto& header : (*r)["body"]["headers"]) EXPECT_NE(header, "X-Injected");
    } else {
        EXPECT_TRUE(
            r.error().message().starts_with("Không gửi được yêu cầu tới Tavo Revera Engine: "));
    }
}

TEST_F(EngineRequest, WithoutAnEngineTheRequestFailsAndStartsNone) {
    // The fixture has already started an engine, so it is stopped here first. TearDown stops it
    // again, which has to be harmless when nothing runs.
    stop_engine();
    auto down = tavo_engine_request("GET", "/projects", std::nullopt);
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(
        down.error().message().starts_with("Không gửi được yêu cầu tới Tavo Revera Engine: "))
        << down.error().message();
    // Neither a child nor an open port may appear: a request reports the missing engine and leaves
    // starting it to others.
    EXPECT_FALSE(engine_child_pid());
    EXPECT_FALSE(engine_port_open(engine_settings().port));
}

}  // namespace
}  // namespace tavo::desktop
