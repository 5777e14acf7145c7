/*
 * Tests the drive search socket at two levels: the message codec on its own, then whole sessions
 * against a running test server. The codec test hands frames straight to the decoder and values
 * straight to the encoder, so it needs neither a server nor a disk. The route tests share a
 * fixture that mounts the edit routes and fills a temporary folder with one file, which fixes
 * every message a session has to send. Tests that look at the log must start their capture before
 * the request, because the server writes its lines while the session runs.
 */
#include "engine/handlers/catalog_scan_ws.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/request_path.hpp"
#include "db/tests/test_support.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/test_client.hpp"

namespace tavo::engine::handlers {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::WsClient;

// One message as the engine writes it.
std::string message(const char* kind, const std::string& path) {
    // Indexing an empty json value turns it into an object, so message("Complete", "/a") gives
    // {"Complete":{"path":"/a"}}. The tests compare this with the received text, so the compact
    // form of dump() matters.
    nlohmann::json m;
    m[kind]["path"] = path;
    return m.dump();
}
// Leaves the purpose out, which the decoder reads as Requested.
std::string request(const std::string& drive) {
    nlohmann::json r;
    r["drive_to_scan"] = drive;
    return r.dump();
}
// For paths the check accepts: the parse result is dereferenced without a look at its error.
CatalogScanIngress ingress(std::string_view drive, CatalogScanPurpose purpose) {
    return {*base::parse_request_path("drive_to_scan", drive), purpose};
}

TEST(CatalogScanMessages, WireForms) {
    using Json = nlohmann::ordered_json;
    // An empty want means that decoding has to fail.
    struct Case {
        const char* text;
        std::optional<CatalogScanIngress> want;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"drive_to_scan":"/Volumes/X","purpose":"Background"})",
              ingress("/Volumes/X", CatalogScanPurpose::Background)},
             {R"({"purpose":"Requested","drive_to_scan":"/a","other":1})",
              ingress("/a", CatalogScanPurpose::Requested)},
             {R"({"drive_to_scan":"/a"})", ingress("/a", CatalogScanPurpose::Requested)},
             {R"(["/b","Background"])", ingress("/b", CatalogScanPurpose::Background)},
             {R"(["/b"])", ingress("/b", CatalogScanPurpose::Requested)},
             {R"({"drive_to_scan":"/a","purpose":"Later"})", std::nullopt},
             {R"({"drive_to_scan":"/a","purpose":"background"})", std::nullopt},
             {R"({"purpose":"Requested"})", std::nullopt},
             {R"({"drive_to_scan":5})", std::nullopt},
             {R"({"drive_to_scan":"/a\u0000b"})", std::nullopt},
             {R"({"drive_to_scan":"/a\nb"})", std::nullopt},
             {R"({"drive_to_scan":"/a"} x)", std::nullopt},
             {R"([])", std::nullopt},
             {R"("x")", std::nullopt},
         }) {
        http::WsMessage frame;
        frame.kind = http::WsMessage::Kind::Text;
        frame.payload = c.text;
        auto got = http::WsIngressStream<CatalogScanIngress>::decode(frame);
        // An assert, because a refused frame has no value for the comparison below to read.
        ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
        if (c.want) {
            EXPECT_EQ(*got, *c.want) << c.text;
        }
    }
    // A drive is walked only from a path as it stands: the refusal names the field and why.
    for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
             {R"({"drive_to_scan":"/a/\u202eb"})", "contains a control or invisible character"},
             {R"({"drive_to_scan":"Volumes/X"})", "is not an absolute path"},
             {R"(["/Volumes/X/../.."])", "has a \".\" or \"..\" component"},
             {R"({"drive_to_scan":"/Volumes//X"})", "has a doubled or trailing separator"},
             {R"({"drive_to_scan":"/Volumes/X/"})", "has a doubled or trailing separator"},
             {R"({"drive_to_scan":""})", "is empty"},
         }) {
        http::WsMessage frame;
        frame.payload = text;
        auto got = http::WsIngressStream<CatalogScanIngress>::decode(frame);
        ASSERT_FALSE(got.ok()) << text;
        // Searches the whole error chain, so context wrapped around the reason does not break the
        // match.
        EXPECT_NE(got.error().chain().find("`drive_to_scan` " + reason), std::string::npos)
            << got.error().chain();
    }
    EXPECT_EQ(*http::WsEgressSink<CatalogScanEgress>::encode(
                  {CatalogScanEgress::Kind::DiscoveredImage, "/a/b \"c\".CR3"}),
              R"({"DiscoveredImage":{"path":"/a/b \"c\".CR3"}})");
    // The same kind of value through its JSON conversion instead of the sink; both ways must give
    // one wire form.
    EXPECT_EQ(Json(CatalogScanEgress{CatalogScanEgress::Kind::Complete, "/a"}).dump(),
              R"({"Complete":{"path":"/a"}})");
    // A path that is not UTF-8 cannot be written.
    EXPECT_FALSE(http::WsEgressSink<CatalogScanEgress>::encode(
                     {CatalogScanEgress::Kind::DiscoveredImage, "/a/\xff.jpg"})
                     .ok());
}

// The edit route table with the catalog search in it, as the engine builds it.
class CatalogScanRouteTest : public ::testing::Test {
  protected:
    CatalogScanRouteTest()
        : server_(http::wrap_route_tree(filters::edit_routes({}, handlers()),
                                        http::build_cors_config({"tavo://app"}))) {
        // Three bytes that are no real raw image are enough for the search to report the file. The
        // temporary stream closes at the end of the statement, so the file is complete before a
        // test connects.
        std::ofstream(dir_.path() / "IMG_1.CR3") << "raw";
    }

    // Static, since the constructor calls it while the members are still being initialised.
    static filters::EditHandlers handlers() {
        filters::EditHandlers h;
        h.lrcat_scan_drive_ws =
            catalog_scan_ws(std::make_shared<base::BlockingPool>("catalog-scan-test", 2));
        return h;
    }

    // Polls because the server logs on its own threads, possibly after the client has read its
    // last message. 500 rounds of 10 ms give about five seconds; the final check also counts a
    // line that came during the last sleep.
    static bool wait_for(base::log::ScopedCapture& capture, std::string_view text) {
        for (int i = 0; i < 500 && !capture->contains(text); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return capture->contains(text);
    }

    ::tavo::db::testing::TempDir dir_;
    // Declared after the folder, so it is destroyed first and the folder outlives the server.
    http::testing::TestServer server_;
};

TEST_F(CatalogScanRouteTest, SearchesTheRequestedFolderOverTheSocket) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    const auto drive = dir_.path().string();
    {
        WsClient ws(server_.port(), "/edit/lrcat_scan_drive_ws");
        ASSERT_EQ(ws.handshake().status, 101u);
        ws.send_text(request(drive));
        EXPECT_EQ(ws.read(), message("ScanStarted", drive));
        // With a single file in the folder the order of messages is fixed; a second file would
        // need a comparison that ignores order.
        EXPECT_EQ(ws.read(), message("DiscoveredImage", drive + "/IMG_1.CR3"));
        EXPECT_EQ(ws.read(), message("Complete", drive));
        ws.close();
    }
    ASSERT_TRUE(wait_for(capture, "websocket session finished, exiting"));
    EXPECT_TRUE(
        capture->contains("starting a new websocket session with ingress "
                          "tavo_revera_engin::scan::catalog::CatalogScanIngress and egress "
                          "tavo_revera_engin::scan::catalog::CatalogScanEgress"));
    EXPECT_FALSE(capture->contains("websocket session error"));
}

TEST_F(CatalogScanRouteTest, AFolderThatDoesNotExistEndsTheSession) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    const auto missing = (dir_.path() / "gone").string();
    WsClient ws(server_.port(), "/edit/lrcat_scan_drive_ws");
    ws.send_text(request(missing));
    // The start is announced before the folder is looked for, so a missing drive shows the client
    // this message and then the end of the socket, with no Complete.
    EXPECT_EQ(ws.read(), message("ScanStarted", missing));
    EXPECT_EQ(ws.read(), std::nullopt);
    ASSERT_TRUE(wait_for(capture, "websocket session finished, exiting"));
    EXPECT_TRUE(capture->contains(base::log::Level::Error,
                                  "drive '" + missing + "' does not exist, aborting"));
}

// A message naming a path the check refuses starts no walk: the socket closes as a policy
// violation whose reason names the field and why, so the window can say what was wrong.
TEST_F(CatalogScanRouteTest, ARefusedPathClosesTheSocketNamingTheFieldAndTheReason) {
    const auto inside = dir_.path().string();
    // The second path leads back to the very folder that exists: for /tmp/x it is /tmp/x/../x. It
    // is refused all the same, because the check judges the text and not where it leads.
    for (const auto& [drive, reason] : std::vector<std::pair<std::string, std::string>>{
             {inside + "/", "has a doubled or trailing separator"},
             {inside + "/../" + dir_.path().filename().string(), "has a \".\" or \"..\" component"},
             {"relative/drive", "is not an absolute path"},
         }) {
        WsClient ws(server_.port(), "/edit/lrcat_scan_drive_ws");
        ASSERT_EQ(ws.handshake().status, 101u);
        ws.send_text(request(drive));
        EXPECT_EQ(ws.read(), std::nullopt) << drive;  // no ScanStarted
        const auto [code, why] = ws.close_reason();
        EXPECT_EQ(code, 1008u) << drive;
        EXPECT_EQ(why, "`drive_to_scan` " + reason) << drive;
    }
}

TEST_F(CatalogScanRouteTest, OtherRequestsStartNoSession) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    Client client(server_.port());
    // The path matches but the handshake headers are absent, hence 400; the extra segment below
    // matches no route, hence 404.
    EXPECT_EQ(client.request("GET", "/edit/lrcat_scan_drive_ws").status, 400u);  // no upgrade
    Client extra(server_.port());
    EXPECT_EQ(extra.request("GET", "/edit/lrcat_scan_drive_ws/extra").status, 404u);
    Client post(server_.port());
    // Another route of the table decides what a POST is told; it is no upgrade.
    const auto posted = post.request("POST", "/edit/lrcat_scan_drive_ws").status;
    EXPECT_TRUE(posted >= 400 && posted < 500) << posted;
    EXPECT_FALSE(capture->contains("starting a new websocket session"));
}

}  // namespace
}  // namespace tavo::engine::handlers
