// The engine program's door, from the outside. Every path field of every route of the engine's
// own table (a body member, a query value, a websocket message) is sent each kind of path the
// engine refuses, and answers 400 naming the field and the reason before any work starts, with
// nothing in the shoot the paths point at touched; a well-formed path that names nothing still
// gets the route's own reply. Requests that no route serves get 404 or 405, never another
// route's header check, and a body error is answered as the body's own.

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/thread_pool.hpp"
#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/lib/app_state.hpp"
#include "engine/tests/engine_child.hpp"
#include "engine/tests/route_table.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::WsClient;
using nlohmann::json;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

// One kind of path the engine refuses, and the reason its 400 gives. Each points into the
// shoot, at a file or folder that is there, so that a route reading it as another path
// (cut at the NUL, with the control character dropped, normalised) would touch the shoot.
struct BadPath {
    std::string kind;
    std::string text;
    std::string reason;
};

std::vector<BadPath> bad_paths(const fs::path& shoot) {
    const std::string at = shoot.string();
    const std::string invisible = "contains a control or invisible character";
    return {
        {"NUL", at + "/Main.lrcat" + std::string(1, '\0') + "x", invisible},
        {"C0 control", at + "/Main\x1b.lrcat", invisible},
        {"C1 control", at + "/Main\xc2\x85.lrcat", invisible},
        {"bidi override",
         at + "/\xe2\x80\xae"
              "tacrl.niaM",
         invisible},
        {"relative", shoot.relative_path().string() + "/Main.lrcat", "is not an absolute path"},
        {"dot-dot", at + "/Day 1/../Main.lrcat", "has a \".\" or \"..\" component"},
        {"doubled separator", at + "//Main.lrcat", "has a doubled or trailing separator"},
        {"trailing separator", at + "/Day 1/", "has a doubled or trailing separator"},
        {"not UTF-8", at + "/Main\xff.lrcat", "is not valid UTF-8"},
    };
}

bool is_utf8(const std::string& text) { return text.find('\xff') == std::string::npos; }

// The path as a JSON string; bytes that are not UTF-8 are written as they are, which no JSON
// reader takes.
std::string json_text(const std::string& path) {
    return is_utf8(path) ? json(path).dump() : "\"" + path + "\"";
}

// Percent-encoded for a query value.
std::string query_text(const std::string& value) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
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

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Whether the reply says `text`, as plain text or inside a JSON string.
bool says(const std::string& reply, const std::string& text) {
    const std::string escaped = json(text).dump();
    return reply.find(text) != std::string::npos ||
           reply.find(escaped.substr(1, escaped.size() - 2)) != std::string::npos;
}

// A request to one path field of a route, with `path` where the route reads it.
struct PathRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

PathRequest request_for(const http::RouteDescription& route, const http::PathField& field,
                        const std::string& path) {
    PathRequest out{route.method, replace_all(route.path, "{id}", kId), {}, {}};
    for (const auto& [name, value] : route.headers) out.headers.emplace_back(name, value);
    // The handler reads these whatever they hold; the client's own Host stays.
    for (const auto& name : route.read_headers) {
        if (name != "host") out.headers.emplace_back(name, kId);
    }
    const std::string sample(field.sample);
    switch (field.place) {
        case http::PathPlace::Query:
            out.target += "?" + replace_all(sample, "$P", query_text(path));
            break;
        case http::PathPlace::QueryJson: {
            const auto eq = sample.find('=');
            out.target += "?" + sample.substr(0, eq + 1) +
                          query_text(replace_all(sample.substr(eq + 1), "$P", json_text(path)));
            break;
        }
        case http::PathPlace::Body:
        case http::PathPlace::Message:
            out.body = replace_all(sample, "$P", json_text(path));
            break;
    }
    return out;
}

// Every file and folder below `root` with its size and change time: what "touched" would alter.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::error_code ec;
        const auto size = entry.is_regular_file(ec) ? fs::file_size(entry.path(), ec) : 0;
        const auto changed = fs::last_write_time(entry.path(), ec).time_since_epoch().count();
        out[entry.path().string()] = std::to_string(size) + " " + std::to_string(changed);
    }
    return out;
}

// The routes of the engine's table that read a path the request names, as the table itself
// describes them.
std::vector<http::RouteDescription> routes_naming_paths(const fs::path& dir) {
    std::vector<http::RouteDescription> out;
    for (auto& route : testing::engine_routes(dir)) {
        if (!route.path_fields.empty()) out.push_back(std::move(route));
    }
    return out;
}

class RequestPathsProcessTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() /
                            ("tavo-door-" + base::Uuid::new_v4().to_simple()));
        fs::create_directories(*dir_ / "shoot" / "Day 1");
        std::ofstream(*dir_ / "shoot" / "Main.lrcat") << "catalog";
        std::ofstream(*dir_ / "shoot" / "Day 1" / "IMG_0001.CR3") << "raw";
        routes_ = new std::vector<http::RouteDescription>(routes_naming_paths(*dir_ / "table"));
        fs::create_directories(*dir_ / "engine");
        child_ = new testing::EngineChild(*dir_ / "engine");
        ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    static void TearDownTestSuite() {
        delete child_;
        child_ = nullptr;
        delete routes_;
        routes_ = nullptr;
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
    static http::testing::Response send(const PathRequest& r) {
        return send(r.method, r.target, r.headers, r.body);
    }
    static fs::path shoot() { return *dir_ / "shoot"; }

    static inline fs::path* dir_ = nullptr;
    static inline std::vector<http::RouteDescription>* routes_ = nullptr;
    static inline testing::EngineChild* child_ = nullptr;
    static inline std::optional<std::uint16_t> port_;
};

TEST_F(RequestPathsProcessTest, TheTableNamesThePathsOfEveryKindOfRequest) {
    std::set<std::string> fields;
    for (const auto& route : *routes_) {
        for (const auto& field : route.path_fields)
            fields.insert(route.method + " " + route.path + " " + std::string(field.field));
    }
    // A body, a query, a document in a query, a websocket message, the new project of an
    // import: each way a request names a path is in the table.
    for (const auto* expected :
         {"POST /edit/lrcat/folders lrcat_path", "GET /disk_info _path", "GET /ingest/thumb path",
          "GET /edit/lrcat_scan_drive_ws drive_to_scan", "GET /edit/submit_cluster lrcats[1]",
          "POST /ingest included[0].attributes.path", "PATCH /projects/{id} path"}) {
        EXPECT_TRUE(fields.contains(expected)) << expected;
    }
}

TEST_F(RequestPathsProcessTest, EveryPathFieldOfTheTableRefusesItWithTheFieldAndTheReason) {
    const auto before = snapshot(shoot());
    ASSERT_FALSE(routes_->empty());
    for (const auto& route : *routes_) {
        for (const auto& field : route.path_fields) {
            const std::string name(field.field);
            for (const auto& bad : bad_paths(shoot())) {
                if (field.takes_relative && bad.kind == "relative") continue;
                SCOPED_TRACE(route.method + " " + route.path + " " + name + ", " + bad.kind);
                const auto r = request_for(route, field, bad.text);
                const std::string expected = "`" + name + "` " + bad.reason;
                // Bytes that are not UTF-8 are no JSON: a body or message is refused whole.
                const bool in_json = field.place != http::PathPlace::Query;
                if (route.websocket) {
                    if (!is_utf8(bad.text)) continue;
                    WsClient ws(*port_, r.target);
                    ws.send_text(r.body);
                    // Refused with an answer naming the field, or a close that says why.
                    if (const auto answer = ws.read(30s)) {
                        EXPECT_TRUE(says(*answer, expected)) << *answer;
                    } else {
                        const auto [code, reason] = ws.close_reason();
                        EXPECT_EQ(code, 1008u);
                        EXPECT_EQ(reason, expected);
                    }
                    continue;
                }
                const auto reply = send(r);
                EXPECT_EQ(reply.status, 400u) << reply.body;
                if (!in_json || is_utf8(bad.text))
                    EXPECT_TRUE(says(reply.body, expected)) << reply.body;
            }
            if (field.missing_status != 0 && !route.websocket) {
                SCOPED_TRACE(route.method + " " + route.path + " " + name + ", a path of nothing");
                const auto reply = send(request_for(route, field, "/nowhere/at/all.lrcat"));
                EXPECT_EQ(reply.status, field.missing_status) << reply.body;
            }
        }
    }
    // Nothing in the shoot was read as another path and changed, no project was made.
    EXPECT_EQ(snapshot(shoot()), before);
    const auto projects = send("GET", "/projects", {}, "");
    ASSERT_EQ(projects.status, 200u) << projects.body;
    EXPECT_EQ(json::parse(projects.body)["data"], json::array()) << projects.body;
}

TEST_F(RequestPathsProcessTest, AWellFormedDriveThatIsNotThereIsSearchedAsBefore) {
    // The walk is announced, then found to be missing.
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
