// A page of another site, in a real browser, against the engine program. A headless Chromium
// opens a page served from another loopback port that asks, by <img>, <script> and a no-cors
// fetch (none of which sends an Origin), for every GET that walks a folder, reads a file the
// request names, stops or resumes an import: each is refused at the door, before any handler
// runs. The same requests from a program of the user, and from the window with its token,
// are served.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/tests/held_port.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;
using testing::query_escape;

constexpr const char* kImport = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kToken(64, 'a');

std::optional<fs::path> find_chromium() {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
            const fs::path p = fs::path(dir) / name;
            if (::access(p.c_str(), X_OK) == 0) return p;
        }
    }
    return std::nullopt;
}

// Serves one page on a loopback port of its own until it ends.
class PageServer {
  public:
    explicit PageServer(std::string page) : page_(std::move(page)) {
        port_ = base::testing::held_loopback_port();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(fd_, 16) == 0;
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    [[nodiscard]] bool listening() const { return listening_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    void serve() {
        while (!stopping_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const bool root = request.starts_with("GET / ");
            const std::string body = root ? page_ : "";
            const std::string reply = fmt::format(
                "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\n"
                "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                root ? "200 OK" : "404 Not Found", body.size(), body);
            std::size_t sent = 0;
            while (sent < reply.size()) {
                const auto n = ::write(c, reply.data() + sent, reply.size() - sent);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    std::string page_;
    std::uint16_t port_ = 0;
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Runs the browser on `url` until the page has settled; what it printed of the page.
std::string dump_page(const fs::path& chromium, const fs::path& profile, std::uint16_t port) {
    const std::string command = fmt::format(
        "'{}' --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='{}' "
        "--virtual-time-budget=20000 --dump-dom http://127.0.0.1:{}/ 2>/dev/null",
        chromium.string(), profile.string(), port);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The trace lines of the engine's log that finished a request for `path` (the part before
// "?"), each with its status.
std::vector<std::string> finishes(const std::string& log, const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        if (line.find("http::trace") == std::string::npos ||
            line.find("status=") == std::string::npos)
            continue;
        const auto at = line.find(" path=");
        if (at != std::string::npos && line.substr(at + 6) == path) out.push_back(line);
    }
    return out;
}

TEST(CrossSiteProcessTest, APageOfAnotherPortReachesNoGetWithAnEffectWhileProgramsAndTheWindowDo) {
    const auto chromium = find_chromium();
    if (!chromium) GTEST_SKIP() << "no Chromium on this machine";
    base::testing::TempDir dir;
    const fs::path folder = dir.path() / "Shoot";
    fs::create_directories(folder / "Day 1");
    std::ofstream(folder / "Day 1" / "IMG_0001.JPG") << "not a photo";

    testing::EngineChild engine(dir.path() / "engine");
    engine.add_env(fmt::format("TAVO_ENGINE_WINDOW_TOKEN={}", kToken));
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();

    const std::string q = query_escape(folder.string());
    const std::string asset_doc = query_escape(json{
        {"data",
         {{"type", "asset"}, {"attributes", {{"path", folder.string() + "/Day 1/IMG_0001.JPG"}}}}}}
                                                   .dump());
    // Path (as logged) and target of every GET with an effect.
    const std::vector<std::pair<std::string, std::string>> effects = {
        {"/ingest/list", "/ingest/list?_path=" + q},
        {"/ingest/directory_list", "/ingest/directory_list?_path=" + q},
        {"/ingest/thumb", "/ingest/thumb?_asset=" + asset_doc},
        {"/ingest/destinations", "/ingest/destinations?_path=" + q},
        {"/ingest/sessions", "/ingest/sessions?_path=" + q},
        {"/disk_info", "/disk_info?_path=" + q},
        {fmt::format("/ingest/{}/stop", kImport), fmt::format("/ingest/{}/stop", kImport)},
        {fmt::format("/ingest/{}/resume", kImport), fmt::format("/ingest/{}/resume", kImport)},
    };
    json targets = json::array();
    for (const auto& [path, target] : effects) targets.push_back(target);
    // A guessed token is no better than none; a plain read is refused too, being marked.
    targets.push_back("/ingest/list?_path=" + q + "&_window=" + std::string(64, 'b'));
    targets.push_back("/projects");
    const std::string page =
        fmt::format(R"HTML(<!doctype html><html><body><pre id="out">pending</pre>
<script>
const engine = "http://127.0.0.1:{}";
const results = {{}};
const jobs = [];
for (const target of {}) {{
  for (const kind of ["img", "script"]) {{
    jobs.push(new Promise((done) => {{
      const el = document.createElement(kind);
      el.onload = () => {{ results[kind + " " + target] = "loaded"; done(); }};
      el.onerror = () => {{ results[kind + " " + target] = "error"; done(); }};
      el.src = engine + target;
      document.body.appendChild(el);
    }}));
  }}
  jobs.push(fetch(engine + target, {{ mode: "no-cors" }}).then(() => {{ results["fetch " + target] = "sent"; }}, () => {{ results["fetch " + target] = "error"; }}));
}}
Promise.all(jobs).then(() => {{ document.getElementById("out").textContent = JSON.stringify(results); }});
</script></body></html>)HTML",
                    *port, targets.dump());
    PageServer server(page);
    ASSERT_TRUE(server.listening());
    const std::string dom = dump_page(*chromium, dir.path() / "profile", server.port());
    const auto open = dom.find("<pre id=\"out\">");
    ASSERT_NE(open, std::string::npos) << dom;
    const auto close = dom.find("</pre>", open);
    const json results = json::parse(dom.substr(open + 14, close - open - 14), nullptr, false);
    ASSERT_TRUE(results.is_object()) << dom;
    EXPECT_EQ(results.size(), targets.size() * 3) << results.dump();
    for (const auto& [name, how] : results.items()) {
        // Nothing the engine sent loaded as an image or a script.
        if (!name.starts_with("fetch ")) EXPECT_EQ(how, "error") << name;
    }

    // Every one reached the engine and was refused there, none reached its handler (which
    // would have answered 200, or 404 for the import that does not exist).
    for (const auto& [path, target] : effects) {
        SCOPED_TRACE(path);
        std::vector<std::string> lines;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while ((lines = finishes(engine.log(), path)).size() < 3 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        ASSERT_GE(lines.size(), 3u) << engine.log();
        for (const auto& line : lines)
            EXPECT_NE(line.find("status=403"), std::string::npos) << line;
    }

    // A program of the user, and the window with its token, are served as before.
    Client client(*port);
    const auto listed = client.request("GET", "/ingest/list?_path=" + q);
    EXPECT_EQ(listed.status, 200u) << listed.body;
    EXPECT_NE(listed.body.find("IMG_0001.JPG"), std::string::npos) << listed.body;
    const std::vector<std::pair<std::string, std::string>> window_image = {
        {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "image"}};
    EXPECT_EQ(client.request("GET", "/ingest/list?_path=" + q + "&_window=" + kToken, window_image)
                  .status,
              200u);
    EXPECT_NE(client.request("GET", fmt::format("/ingest/{}/stop", kImport)).status, 403u);
    EXPECT_EQ(client.request("GET", "/projects", window_image).status, 403u);
}

}  // namespace
}  // namespace tavo::engine
