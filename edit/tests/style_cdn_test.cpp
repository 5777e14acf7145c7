// Style resources on the edit-resources service: where each resource lives, which
// responses count as the resource, and the texts of each failure, against a loopback fake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tests/held_port.hpp"
#include "edit/style/cdn.hpp"
#include "edit/tests/style_test_support.hpp"
#include "ml/tests/artifact_server.hpp"

namespace tavo::edit::style {
namespace {

using ml::testing::ArtifactServer;
using ml::testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fetches style resources over real HTTP from a loopback server and checks the address, the
// accepted replies and the error texts. A test registers replies under the exact request target,
// builds a session from a base URL and client options, and runs the fetch to its end on the
// fixture's io_context. The URL helpers are tested on their own first, since the session's base
// address comes from them. The style id is written here in capitals, while the expected path is in
// lowercase.
const auto kStyle = *base::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
// Given without hyphens, whereas kStylePath has them: the path must come from the parsed id and
// not from the text it was read from.
const auto kVersion = *base::Uuid::parse("9f0c2f6e4b3f4c7e8d3b1f2a3b4c5d6e");
constexpr const char* kStylePath =
    "67e55044-10b1-426f-9247-bb680e5fe0c8/9f0c2f6e-4b3f-4c7e-8d3b-1f2a3b4c5d6e";

class StyleCdn : public ::testing::Test {
  protected:
    // Makes a new client per call, so a time-out, size bound or proxy given in the options applies
    // to that session and not to the next one. The checks are EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    std::shared_ptr<EditCdnSession> session(const std::string& resources_base,
                                            HttpGetOptions options = {}) {
        auto base = styles_base_url(resources_base);
        EXPECT_TRUE(base.ok());
        auto client = HttpGetClient::create(std::move(options));
        EXPECT_TRUE(client.ok());
        return std::make_shared<EditCdnSession>(*base, *client, blocking_);
    }
    base::Result<ResourceBytes> fetch(std::shared_ptr<StyleResourceSource> source,
                                      StyleResourceKind kind = StyleResourceKind::Cover) {
        return style_testing::run_sync(
            ioc_, fetch_style_resource(kind, std::move(source), kStyle, kVersion));
    }

    boost::asio::io_context ioc_;
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("style-cdn-test", 4);
    ArtifactServer server_;
};

TEST(StyleUrls, StylesBaseAndResolution) {
    // "styles/" is resolved as a relative reference, so whatever follows the last slash of the
    // base is replaced. "/res/" keeps its folder and gives "/res/styles/", "/res" loses it and
    // gives "/styles/", and a base without a path starts at the root.
    EXPECT_EQ(*styles_base_url("http://127.0.0.1:9/res/"), "http://127.0.0.1:9/res/styles/");
    EXPECT_EQ(*styles_base_url("http://127.0.0.1:9/res"), "http://127.0.0.1:9/styles/");
    EXPECT_EQ(*styles_base_url("https://cdn.example"), "https://cdn.example/styles/");
    EXPECT_FALSE(styles_base_url("not a url").ok());
    EXPECT_EQ(*resolve_url("https://cdn.example/res/styles/", "index.json"),
              "https://cdn.example/res/styles/index.json");

    // Plain http passes for the loopback hosts alone, with or without a port; elsewhere https is
    // required, and another scheme such as ftp is refused.
    EXPECT_TRUE(check_secure_base_url("https://cdn.example/").ok());
    EXPECT_TRUE(check_secure_base_url("http://127.0.0.1:8080/res/").ok());
    EXPECT_TRUE(check_secure_base_url("http://localhost/").ok());
    EXPECT_FALSE(check_secure_base_url("http://cdn.example/").ok());
    EXPECT_FALSE(check_secure_base_url("ftp://cdn.example/").ok());
}

TEST(StyleUrls, ProxyText) {
    // A bare host and port is taken as an http proxy, while a text that already has an accepted
    // scheme is kept unchanged.
    EXPECT_EQ(*proxy_url("127.0.0.1:8080"), "http://127.0.0.1:8080");
    EXPECT_EQ(*proxy_url("http://proxy.example:3128"), "http://proxy.example:3128");
    EXPECT_EQ(*proxy_url("socks5://127.0.0.1:1080"), "socks5://127.0.0.1:1080");
    EXPECT_FALSE(proxy_url("").ok());
    EXPECT_FALSE(proxy_url("ftp://proxy.example").ok());
    // The proxy text is checked when the client is created, so a bad setting shows up there and
    // not at the first request.
    EXPECT_FALSE(HttpGetClient::create({std::string("::bad::")}).ok());
}

TEST_F(StyleCdn, EveryKindIsRequestedAtItsPathInLowercase) {
    const std::vector<std::pair<StyleResourceKind, std::string>> kinds = {
        {StyleResourceKind::Cover, "covers.bin"},
        {StyleResourceKind::Previews, "previews.bin"},
        {StyleResourceKind::AuthorImage, "author.jpg"},
        {StyleResourceKind::Model, "model.nml"},
    };
    for (const auto& [kind, file] : kinds) {
        const auto target = fmt::format("/res/styles/{}/{}", kStylePath, file);
        server_.serve(target, {Reply::ok("bytes of " + file)});
        auto got = fetch(session(server_.base_url() + "/res/"), kind);
        ASSERT_TRUE(got.ok()) << got.error().chain();
        EXPECT_EQ(*got, "bytes of " + file);
        EXPECT_EQ(server_.count(target), 1u);
    }
    // Without the trailing slash "res" is replaced by "styles".
    server_.serve(fmt::format("/styles/{}/covers.bin", kStylePath), {Reply::ok("c")});
    EXPECT_EQ(*fetch(session(server_.base_url() + "/res")), "c");
}

TEST_F(StyleCdn, OnlyStatus200IsTheResource) {
    const auto target = fmt::format("/res/styles/{}/covers.bin", kStylePath);
    // An empty body with status 200 is a valid, empty resource. Callers must not read empty bytes
    // as a failure.
    server_.serve(target, {Reply::ok("")});
    auto empty = fetch(session(server_.base_url() + "/res/"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // 204 and 206 are success codes in HTTP but are refused here: one carries no body and the
    // other just a part, which would otherwise pass for the whole resource.
    const std::vector<std::pair<Reply, std::string>> refused = {
        {Reply::status_only(404, "Not Found"),
         "Failed to retrieve downloadable style cover: 404 Not Found"},
        {Reply{204, "No Content", "", {}, {}},
         "Failed to retrieve downloadable style cover: 204 No Content"},
        {Reply{206, "Partial Content", "part", {}, {}},
         "Failed to retrieve downloadable style cover: 206 Partial Content"},
        {Reply{500, "Internal Server Error", "oops", {}, {}},
         "Failed to retrieve downloadable style cover: 500 Internal Server Error"},
    };
    for (const auto& [reply, text] : refused) {
        server_.serve(target, {reply});
        auto got = fetch(session(server_.base_url() + "/res/"));
        ASSERT_FALSE(got.ok());
        // Compares the full chain, so a status failure must come without any outer context added
        // to it.
        EXPECT_EQ(got.error().chain(), text);
    }
}

TEST_F(StyleCdn, TransportAndBodyFailuresNameTheKind) {
    auto refused = fetch(
        session(fmt::format("http://127.0.0.1:{}/res/", tavo::base::testing::held_loopback_port())),
        StyleResourceKind::Model);
    ASSERT_FALSE(refused.ok());
    // message() is the outermost text alone, and chain() appends the causes after ": ". The style
    // is named in the outer text, the transport step in the cause.
    EXPECT_EQ(refused.error().message(),
              "Failed to fetch model from CDN for style 67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_THAT(refused.error().chain(),
                HasSubstr(": Could not send request for downloaded style model: "));

    // A body cut off by the total time-out.
    const auto target = fmt::format("/res/styles/{}/previews.bin", kStylePath);
    Reply stalled = Reply::ok(std::string(1000, 'p'));
    // The reply stalls after 10 of its 1000 bytes. The status has arrived by then, so the failure
    // belongs to reading the body and not to sending the request.
    stalled.stall_after = 10;
    server_.serve(target, {stalled});
    HttpGetOptions quick;
    quick.total_timeout = std::chrono::milliseconds(300);
    auto cut = fetch(session(server_.base_url() + "/res/", quick), StyleResourceKind::Previews);
    ASSERT_FALSE(cut.ok());
    // Unlike the refused connection above, this failure starts the chain itself, with no "Failed
    // to fetch" text in front.
    EXPECT_THAT(cut.error().chain(),
                StartsWith("Couldn't get response bytes for downloadable style previews: "));
}

TEST_F(StyleCdn, AReplyBeyondTheBoundFailsAsTooLarge) {
    const auto target = fmt::format("/res/styles/{}/model.nml", kStylePath);
    // Two equal replies, one for each of the two fetches below.
    server_.serve(target,
                  {Reply::ok(std::string(100'000, 'm')), Reply::ok(std::string(100'000, 'm'))});
    HttpGetOptions small;
    small.max_body_bytes = 50'000;
    auto refused = fetch(session(server_.base_url() + "/res/", small), StyleResourceKind::Model);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().chain(), HasSubstr("reply too large"));
    // Within the bound the same reply is read whole.
    small.max_body_bytes = 100'000;
    // The body is exactly as long as the bound, so the bound is inclusive: 100'000 bytes pass a
    // limit of 100'000, while they failed against 50'000.
    auto whole = fetch(session(server_.base_url() + "/res/", small), StyleResourceKind::Model);
    ASSERT_TRUE(whole.ok()) << whole.error().chain();
}

TEST_F(StyleCdn, RequestsGoThroughTheConfiguredProxy) {
    // The fake answers the absolute-form request that a client sends to its proxy.
    const auto target = fmt::format("http://styles.example/res/styles/{}/author.jpg", kStylePath);
    server_.serve(target, {Reply::ok("jpeg")});
    HttpGetOptions via_proxy;
    // Given without a scheme, so it also relies on the http default that ProxyText checks.
    via_proxy.proxy = fmt::format("127.0.0.1:{}", server_.port());
    // The host in the URL is never contacted directly; the request reaches the fake because the
    // fake is the proxy. A session accepts this plain http address, although check_secure_base_url
    // would refuse it.
    auto got =
        fetch(session("http://styles.example/res/", via_proxy), StyleResourceKind::AuthorImage);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, "jpeg");
    EXPECT_EQ(server_.count(target), 1u);
}

}  // namespace
}  // namespace tavo::edit::style
