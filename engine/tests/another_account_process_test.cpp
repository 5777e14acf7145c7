// The engine program on a computer shared by several accounts: run as one account, with
// that account's shoot private to it, it answers programs of every other account with 403
// and a closed connection, whatever they ask (every route of its table, a websocket and an
// event stream), and nothing of the shoot or the library is read, walked or changed for
// them. The same requests from the engine's own account and from root are served. The
// clients are curl run through setpriv, so this needs root (as CI runs).

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/tests/temp_dir.hpp"
#include "base/uuid.hpp"
#include "engine/tests/engine_child.hpp"
#include "engine/tests/route_table.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

extern char** environ;

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::query_escape;

// The photographer's account, and another account of the same machine.
constexpr uid_t kOwner = 65532;
constexpr uid_t kOther = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kCurl = "/usr/bin/curl";

struct Answer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request by curl, run as `uid` (root when none). A request that keeps its answer open
// (a websocket, an event stream) is given `seconds` and then cut; its head is what counts.
Answer curl_as(std::optional<uid_t> uid, std::uint16_t port, const std::string& method,
               const std::string& target, const Headers& headers = {},
               const std::optional<std::string>& body = std::nullopt, int seconds = 30) {
    std::vector<std::string> args;
    if (uid) {
        args = {kSetpriv, fmt::format("--reuid={}", *uid), fmt::format("--regid={}", *uid),
                "--clear-groups", "--"};
    }
    args.insert(args.end(),
                {kCurl, "-s", "-i", "-N", "--max-time", std::to_string(seconds), "-X", method});
    for (const auto& [name, value] : headers) args.insert(args.end(), {"-H", name + ": " + value});
    if (body) args.insert(args.end(), {"--data-binary", *body});
    args.push_back(fmt::format("http://127.0.0.1:{}{}", port, target));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (spawned != 0) return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    Answer answer;
    // A 100 Continue comes before the real head.
    while (text.starts_with("HTTP/1.1 100")) {
        const auto end = text.find("\r\n\r\n");
        if (end == std::string::npos) break;
        text.erase(0, end + 4);
    }
    const auto end = text.find("\r\n\r\n");
    answer.head = text.substr(0, end);
    answer.body = end == std::string::npos ? std::string() : text.substr(end + 4);
    if (answer.head.starts_with("HTTP/1.") && answer.head.size() >= 12)
        answer.status = std::atoi(answer.head.substr(9, 3).c_str());
    return answer;
}

// Every file and folder under `root` with its size, change time and mode: what a walk, a
// write or a removal would change (reads by the engine are seen in its log instead).
std::map<std::string, std::string> shoot_state_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        out[entry.path().string()] = fmt::format("{} {}.{} {:o}", st.st_size, st.st_mtim.tv_sec,
                                                 st.st_mtim.tv_nsec, st.st_mode);
    }
    return out;
}

// How many requests reached the engine's route tree (each is logged as it finishes).
std::size_t requests_logged(const std::string& log) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find("http::trace", at)) != std::string::npos; ++at) ++count;
    return count;
}

// Makes the tree under `root` the account's, private to it.
void give_to(const fs::path& root, uid_t uid) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
        ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0700 : 0600), 0);
    }
    ASSERT_EQ(::chown(root.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
}

// Whether the head says the connection ends after it.
bool closes(std::string head) {
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.find("connection: close") != std::string::npos;
}

std::string filled(std::string path) {
    // A route's placeholders ("{id}") take an id that names nothing.
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{')) {
        const auto close = path.find('}', open);
        path.replace(open, close - open + 1, "0b5c4f6e9d0a4c3b8e2f1a7d6c5b4a39");
    }
    return path;
}

const Headers kUpgrade = {{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
const Headers kJsonApiMedia = {{"Content-Type", "application/vnd.api+json"}};

TEST(AnotherAccountProcessTest, OnlyTheEnginesOwnAccountAndRootAreServed) {
    if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0 || ::access(kCurl, X_OK) != 0)
        GTEST_SKIP() << "needs root, setpriv and curl to stand in other accounts";
    base::testing::TempDir dir;
    const fs::path shoot = dir.path() / "Shoot";
    fs::create_directories(shoot / "Day 1");
    const fs::path photo = shoot / "Day 1" / "IMG_0001.JPG";
    {
        const auto jpeg =
            jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
        std::ofstream(photo, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
    }
    testing::EngineChild engine(dir.path() / "engine");
    engine.run_as(kOwner, kOwner);
    give_to(dir.path(), kOwner);
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();

    // The owner makes a project of the shoot; its scan runs and settles.
    const json project = {
        {"data",
         {{"type", "project"},
          {"id", base::Uuid::new_v4().to_simple()},
          {"attributes",
           {{"name", "Private shoot"}, {"path", shoot.string()}, {"generate_previews", false}}}}}};
    const auto created = curl_as(kOwner, *port, "POST", "/projects", kJsonApiMedia, project.dump());
    ASSERT_EQ(created.status, 201) << created.head << created.body << engine.log();
    const json made = json::parse(created.body, nullptr, false);
    ASSERT_TRUE(made.is_object()) << created.body;
    const std::string project_id = made["data"].value("id", std::string());
    const std::string q = query_escape(shoot.string());
    // The photo as the folder's listing gives it, which is what its thumbnail is asked by.
    const auto listing = curl_as(kOwner, *port, "GET",
                                 "/ingest/list?_path=" + query_escape((shoot / "Day 1").string()));
    ASSERT_EQ(listing.status, 200) << listing.head << listing.body;
    const json listed = json::parse(listing.body, nullptr, false);
    ASSERT_TRUE(listed.is_object()) << listing.body;
    json photo_doc;
    for (const auto& a : listed["data"])
        if (a["attributes"].value("path", "") == (shoot / "Day 1" / "IMG_0001").string())
            photo_doc = {{"data", a}, {"included", json::array()}};
    ASSERT_FALSE(photo_doc.is_null()) << listing.body;
    for (const auto& f : listed.value("included", json::array()))
        if (f["relationships"]["asset"]["data"]["id"] == photo_doc["data"]["id"])
            photo_doc["included"].push_back(f);
    const std::string asset = query_escape(photo_doc.dump());
    // Its scan settles first: the shoot does not change for two seconds.
    const auto settled = std::chrono::steady_clock::now() + 60s;
    for (auto last = shoot_state_of(shoot); std::chrono::steady_clock::now() < settled;) {
        std::this_thread::sleep_for(2s);
        auto now = shoot_state_of(shoot);
        if (now == last) break;
        last = std::move(now);
    }

    // Requests that would read, walk or change the private shoot and the library.
    struct Ask {
        std::string method;
        std::string target;
        Headers headers;
        std::optional<std::string> body;
        int seconds = 30;
    };
    std::vector<Ask> asks = {
        {"GET", "/projects", {}, {}},
        {"GET", "/ingest/list?_path=" + q, {}, {}},
        {"GET", "/ingest/directory_list?_path=" + q, {}, {}},
        {"GET", "/ingest/thumb?_asset=" + asset, {}, {}},
        {"PATCH", fmt::format("/projects/{}", project_id), kJsonApiMedia,
         json{{"data",
               {{"type", "project"}, {"id", project_id}, {"attributes", {{"name", "Taken"}}}}}}
             .dump()},
        {"DELETE", fmt::format("/projects/{}", project_id), {}, {}},
        {"GET", "/analytics_ws", kUpgrade, {}, 3},
        {"GET", "/events", {}, {}, 3},
    };
    // Every route of the engine's table besides.
    for (const auto& route : testing::engine_routes(dir.path() / "table")) {
        Ask ask{route.method, filled(route.path), route.headers, {}};
        if (route.websocket) {
            ask.headers.insert(ask.headers.end(), kUpgrade.begin(), kUpgrade.end());
            ask.seconds = 3;
        } else if (route.method == "POST" || route.method == "PUT" || route.method == "PATCH") {
            ask.body = "{}";
        }
        asks.push_back(std::move(ask));
    }

    const auto shoot_before = shoot_state_of(shoot);
    const std::size_t logged_before = requests_logged(engine.log());
    for (const auto& ask : asks) {
        SCOPED_TRACE(ask.method + " " + ask.target);
        const auto refused =
            curl_as(kOther, *port, ask.method, ask.target, ask.headers, ask.body, ask.seconds);
        EXPECT_EQ(refused.status, 403) << refused.head;
        EXPECT_TRUE(closes(refused.head)) << refused.head;
        EXPECT_EQ(refused.body, "Forbidden");
    }
    // None of them reached a route: nothing was read, walked or changed.
    EXPECT_EQ(requests_logged(engine.log()), logged_before);
    EXPECT_EQ(shoot_state_of(shoot), shoot_before);
    EXPECT_NE(engine.log().find(fmt::format("it belongs to uid {}", kOther)), std::string::npos)
        << engine.log();

    // The owner and root are served: the listing, the thumbnail, the websocket, the stream,
    // and the project is still there to be deleted.
    for (const std::optional<uid_t> who : {std::optional<uid_t>(kOwner), std::optional<uid_t>()}) {
        SCOPED_TRACE(who ? "the owner" : "root");
        const auto listed = curl_as(who, *port, "GET", "/ingest/list?_path=" + q);
        EXPECT_EQ(listed.status, 200) << listed.head << listed.body;
        EXPECT_NE(listed.body.find("IMG_0001.JPG"), std::string::npos) << listed.body;
        const auto thumb = curl_as(who, *port, "GET", "/ingest/thumb?_asset=" + asset);
        EXPECT_EQ(thumb.status, 200) << thumb.head;
        EXPECT_NE(thumb.head.find("image/jpeg"), std::string::npos) << thumb.head;
        EXPECT_EQ(curl_as(who, *port, "GET", "/analytics_ws", kUpgrade, {}, 2).status, 101);
        const auto events = curl_as(who, *port, "GET", "/events", {}, {}, 2);
        EXPECT_EQ(events.status, 200) << events.head;
        EXPECT_NE(events.head.find("text/event-stream"), std::string::npos) << events.head;
    }
    const auto projects = curl_as(kOwner, *port, "GET", "/projects");
    EXPECT_NE(projects.body.find(project_id), std::string::npos) << projects.body;
    EXPECT_NE(projects.body.find("Private shoot"), std::string::npos) << projects.body;
    EXPECT_EQ(
        curl_as(std::nullopt, *port, "DELETE", fmt::format("/projects/{}", project_id)).status,
        204);
    EXPECT_TRUE(engine.stop()) << engine.log();
}

}  // namespace
}  // namespace tavo::engine
