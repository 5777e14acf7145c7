// The engine program's door, from the outside. Every route that takes a path (a body member, a
// query value, a websocket message) is sent each kind of path the engine refuses, and answers
// 400 naming the field and the reason before any work starts; a well-formed path that names
// nothing still gets the route's own reply. Requests that no route serves get 404 or 405, never
// another route's header check, and a body error is answered as the body's own.

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::WsClient;
using nlohmann::json;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kOtherId = "00000000-0000-4000-8000-000000000002";
const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};
const std::vector<std::pair<std::string, std::string>> kJsonApi = {
    {"Content-Type", "application/vnd.api+json"}};

// One kind of path the engine refuses, and the reason its 400 gives.
struct BadPath {
    const char* kind;
    std::string text;
    std::string reason;
};

const std::vector<BadPath>& bad_paths() {
    static const std::vector<BadPath> paths = {
        {"NUL", std::string("/photos/a\0b.lrcat", 17), "contains a control or invisible character"},
        {"C0 control",
         "/photos/a\x1b"
         "b.lrcat",
         "contains a control or invisible character"},
        {"C1 control",
         "/photos/a\xc2\x85"
         "b.lrcat",
         "contains a control or invisible character"},
        {"bidi override",
         "/photos/\xe2\x80\xae"
         "gol.lrcat",
         "contains a control or invisible character"},
        {"relative", "photos/a.lrcat", "is not an absolute path"},
        {"dot-dot", "/photos/../../etc/a.lrcat", "has a \".\" or \"..\" component"},
        {"doubled separator", "/photos//a.lrcat", "has a doubled or trailing separator"},
        {"not UTF-8", "/photos/a\xff.lrcat", "is not valid UTF-8"},
    };
    return paths;
}

bool is_utf8(const std::string& text) { return text.find('\xff') == std::string::npos; }

// The path as a JSON string; bytes that are not UTF-8 are written as they are, which no JSON
// reader takes.
std::string json_text(const std::string& path) {
    return is_utf8(path) ? json(path).dump() : "\"" + path + "\"";
}

// Percent-encoded for a query value.
std::string query_text(const std::string& path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '/' || c == '.' || c == '-' || c == '_') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// A route that takes a path: `$P` in the target or body stands for the path (a JSON string in
// a body, a percent-encoded value in a target).
struct PathRoute {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string field;
    // The status the route's own reply has for a well-formed path that names nothing (0: not
    // sent, since it would start real work, a project or an index of its own).
    unsigned missing_status;
};

std::string replace_path(std::string text, const std::string& with) {
    const auto at = text.find("$P");
    if (at != std::string::npos) text.replace(at, 2, with);
    return text;
}

// Whether the reply says `text`, as plain text or inside a JSON string.
bool says(const std::string& reply, const std::string& text) {
    const std::string escaped = json(text).dump();
    return reply.find(text) != std::string::npos ||
           reply.find(escaped.substr(1, escaped.size() - 2)) != std::string::npos;
}

std::vector<PathRoute> path_routes() {
    const std::string filters = R"("catalogs_image_count_filter_options":{},)"
                                R"("catalogs_available_image_count_filter_options":{},)"
                                R"("catalogs_edited_image_count_filter_options":{},)"
                                R"("catalogs_exports_and_edited_image_count_filter_options":{})";
    const std::string id = kId;
    const std::string other = kOtherId;
    return {
        {"POST", "/edit/lrcat/build_index", kJson,
         R"({"lrcat_path":$P,"index_batch_id":"b","index_id":"i","requested_at":1,)" + filters +
             "}",
         "lrcat_path", 0},
        {"POST", "/edit/lrcat/folders", kJson, R"({"lrcat_path":$P})", "lrcat_path", 200},
        {"POST", "/edit/lrcat/collections", kJson, R"({"lrcat_path":$P,"filters":{}})",
         "lrcat_path", 200},
        {"POST", "/edit/lrcat/folders/bulk", kJson,
         R"({"lrcat_paths":["/nowhere/a.lrcat",$P],"filters":{}})", "lrcat_paths[1]", 200},
        {"POST", "/edit/lrcat/collections/bulk", kJson, R"({"lrcat_paths":[$P],"filters":{}})",
         "lrcat_paths[0]", 200},
        {"POST", "/edit/lrcat/folders/thumbnail", kJson, R"({"lrcat_path":$P,"folder_ids":[1]})",
         "lrcat_path", 404},
        {"POST", "/edit/lrcat/collections/thumbnail", kJson,
         R"({"lrcat_path":$P,"collection_id":1})", "lrcat_path", 404},
        {"POST", "/edit/lrcat/import_history", kJson, R"({"lrcat_path":$P,"limit":1})",
         "lrcat_path", 404},
        {"POST", "/edit/lrcat/imported_files", kJson, R"({"lrcat_path":$P,"files":[]})",
         "lrcat_path", 404},
        {"POST", "/edit/lrcat/imported_files", kJson,
         R"({"lrcat_path":"/nowhere/a.lrcat","files":["/nowhere/a.CR3",$P]})", "files[1]", 404},
        {"POST", "/edit/lrcat/submit/dry_run", kJson, R"({"lrcats":[{"lrcat_path":$P}]})",
         "lrcats[0].lrcat_path", 200},
        {"POST", "/lightroom/summarize_import", kJson, R"({"catalog_path":$P})", "catalog_path",
         404},
        {"GET", "/disk_info?_path=$P", {}, "", "_path", 200},
        {"GET", "/ingest/list?_path=$P", {}, "", "_path", 404},
        {"GET", "/ingest/sessions?_path=$P", {}, "", "_path", 404},
        {"GET", "/ingest/directory_list?_path=$P", {}, "", "_path", 404},
        {"GET", "/ingest/destinations?_path=$P", {}, "", "_path", 200},
        {"POST", "/projects", kJsonApi,
         R"({"data":{"type":"project","id":")" + id +
             R"(","attributes":{"name":"W","path":$P,"generate_previews":false}}})",
         "path", 0},
        {"PATCH", "/projects/" + id, kJsonApi,
         R"({"data":{"type":"project","id":")" + id + R"(","attributes":{"path":$P}}})", "path",
         400},  // the update's own "is not an existing folder"
        {"POST", "/projects/" + id + "/movecopy", kJsonApi,
         R"({"data":{"type":"movecopy","id":")" + other +
             R"(","attributes":{"is_copy":true,"asset_ids_destinations":{")" + other +
             R"(":$P}}}})",
         "asset_ids_destinations." + other, 0},
        {"POST", "/assets/move", kJsonApi,
         R"({"data":[{"type":"asset","id":")" + other + R"(","attributes":{"path":$P}}]})",
         "data[0].path", 0},
    };
}

class RequestPathsProcessTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() /
                            ("tavo-door-" + base::Uuid::new_v4().to_simple()));
        fs::create_directories(*dir_);
        child_ = new testing::EngineChild(*dir_);
        ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    static void TearDownTestSuite() {
        delete child_;
        child_ = nullptr;
        fs::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(port_) << child_->log(); }

    static http::testing::Response send(const std::string& method, const std::string& target,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        const std::string& body) {
        Client client(*port_);
        return client.request(method, target, std::move(headers), body);
    }

    static inline fs::path* dir_ = nullptr;
    static inline testing::EngineChild* child_ = nullptr;
    static inline std::optional<std::uint16_t> port_;
};

TEST_F(RequestPathsProcessTest, EveryRouteThatTakesAPathRefusesItWithTheFieldAndTheReason) {
    for (const auto& route : path_routes()) {
        const bool in_query = route.target.find("$P") != std::string::npos;
        for (const auto& bad : bad_paths()) {
            SCOPED_TRACE(route.method + " " + route.target + " " + route.field + ", " + bad.kind);
            const auto target =
                in_query ? replace_path(route.target, query_text(bad.text)) : route.target;
            const auto body = in_query ? route.body : replace_path(route.body, json_text(bad.text));
            const auto r = send(route.method, target, route.headers, body);
            EXPECT_EQ(r.status, 400u) << r.body;
            if (in_query || is_utf8(bad.text)) {
                // Bytes that are not UTF-8 in a body are no JSON: the body is refused whole.
                EXPECT_TRUE(says(r.body, "`" + route.field + "` " + bad.reason)) << r.body;
            }
        }
        if (route.missing_status != 0) {
            SCOPED_TRACE(route.method + " " + route.target + ", a path that names nothing");
            const std::string nothing = "/nowhere/at/all.lrcat";
            const auto target =
                in_query ? replace_path(route.target, query_text(nothing)) : route.target;
            const auto body = in_query ? route.body : replace_path(route.body, json_text(nothing));
            const auto r = send(route.method, target, route.headers, body);
            EXPECT_EQ(r.status, route.missing_status) << r.body;
        }
    }
}

TEST_F(RequestPathsProcessTest, WebsocketMessagesNamingABadPathAreRefused) {
    for (const auto& bad : bad_paths()) {
        if (!is_utf8(bad.text)) continue;  // no JSON text can carry it
        SCOPED_TRACE(bad.kind);
        // The clustering session answers a message it cannot take with an error message.
        {
            WsClient ws(*port_, "/edit/submit_cluster");
            ws.send_text(R"({"type":"Submit","payload":{"lrcats":["/nowhere/a.lrcat",)" +
                         json_text(bad.text) + R"(],"auth":"t","account_id":")" + kId + "\"}}");
            const auto answer = ws.read(30s);
            ASSERT_TRUE(answer) << child_->log();
            EXPECT_TRUE(says(*answer, "`lrcats[1]` " + bad.reason)) << *answer;
        }
        // The catalog search never starts a walk from it: the session ends at once.
        {
            WsClient ws(*port_, "/edit/lrcat_scan_drive_ws");
            ws.send_text(R"({"drive_to_scan":)" + json_text(bad.text) + "}");
            const auto answer = ws.read(30s);
            EXPECT_FALSE(answer) << *answer;
            // The close says why: the message broke the session's rules, and which field.
            const auto [code, reason] = ws.close_reason();
            EXPECT_EQ(code, 1008u);
            EXPECT_EQ(reason, "`drive_to_scan` " + bad.reason);
        }
    }
    // A well-formed drive that is not there is searched as before: the walk is announced.
    WsClient ws(*port_, "/edit/lrcat_scan_drive_ws");
    ws.send_text(R"({"drive_to_scan":"/nowhere/at/all"})");
    const auto started = ws.read(30s);
    ASSERT_TRUE(started) << child_->log();
    EXPECT_EQ(*started, R"({"ScanStarted":{"path":"/nowhere/at/all"}})");
}

TEST_F(RequestPathsProcessTest, WrongPathsAndMethodsGetTheStatusAClientExpects) {
    struct Case {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned status;
        std::string text;  // in the reply; empty: not looked at
    };
    const std::string id = kId;
    for (const auto& c : std::vector<Case>{
             {"POST", "/nothing/at/all", {}, "", 404, ""},
             {"GET", "/nothing/at/all", {}, "", 404, ""},
             {"DELETE", "/nothing/at/all", {}, "", 404, ""},
             {"POST", "/zivivuzev/log/x", kJson, "{}", 404, ""},
             {"POST", "/edit/nothing", {}, "", 404, ""},
             {"POST", "/edit/lrcat/folders/", kJson, R"({"lrcat_path":"/a.lrcat"})", 404, ""},
             {"POST", "/ingest/list", {}, "", 405, ""},
             {"DELETE", "/ingest/" + id + "/stop", {}, "", 405, ""},
             {"PUT", "/edit/reship", {}, "", 405, ""},
             {"GET", "/edit/resume_upload", {}, "", 405, ""},
             // The body's own error, not a header some other route needs.
             {"POST", "/edit/reship", kJson, R"({"items":[["/a.CR3"]]})", 400,
              "Request body deserialize error: invalid length 1"},
             {"POST", "/edit/reship", kJson, R"({"items":null})", 400,
              "Request body deserialize error: invalid type: null, expected a sequence"},
             {"POST", "/edit/reship", kJson, "[", 400, "Request body deserialize error"},
             // A route that needs the header still asks for it on its own path.
             {"DELETE",
              "/edit/style?style_id=" + id,
              {},
              "",
              400,
              "Missing request header \"Authorization\""},
             {"POST",
              "/edit/resume_upload?style_id=" + id,
              {},
              "",
              400,
              "Missing request header \"Authorization\""},
         }) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto r = send(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.text.empty()) EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
        if (c.status != 400 || c.text.find("Authorization") == std::string::npos) {
            EXPECT_EQ(r.body.find("Authorization"), std::string::npos) << r.body;
        }
    }
}

}  // namespace
}  // namespace tavo::engine
