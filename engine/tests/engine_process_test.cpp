// The engine program itself, run as a child process with a data folder of its own: the
// desktop's origin against the real route tree, and the shutdown with clients holding a
// websocket, an event stream, a half-sent body and a half-sent header.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"

extern char** environ;

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::raw_request;
using http::testing::WsClient;

constexpr const char* kFrontEnd = "tavo://app";
// Generous bounds for a sanitizer build on a busy machine; each failure says what it
// waited for.
constexpr auto kStartTimeout = 120s;
constexpr auto kExitTimeout = 30s;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class EngineProcess {
  public:
    explicit EngineProcess(const fs::path& dir, std::vector<std::string> extra_args = {})
        : dir_(dir) {
        fs::create_directories(dir_);
        std::vector<std::string> args = {
            TAVO_ENGINE_BINARY,
            "--address",
            "127.0.0.1:0",
            "--database",
            (dir_ / "db" / "data.db").string(),
            "--cover-cache-path",
            (dir_ / "covers").string(),
            "--ai-thumbs-path",
            (dir_ / "thumbs").string(),
            "--edit-workspace-dir",
            (dir_ / "edit").string(),
            "--models-dir",
            (dir_ / "models").string(),
        };
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") ||
                v.starts_with("TAVO_") || v.starts_with("ASAN_OPTIONS=") ||
                v.starts_with("FEATURE_FLAG=") || v.starts_with("ARTIFACTS_")) {
                continue;
            }
            env.emplace_back(v);
        }
        env.push_back("HOME=" + dir_.string());
        env.push_back("XDG_DATA_HOME=" + (dir_ / "share").string());
        env.push_back("TAVO_AI_LOG=info");
        // The exit status is what this test checks; leak reports are other tests' business.
        env.push_back("ASAN_OPTIONS=detect_leaks=0");

        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned =
            ::posix_spawn(&pid_, TAVO_ENGINE_BINARY, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) pid_ = -1;
    }

    ~EngineProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] fs::path out_path() const { return dir_ / "stdout"; }
    [[nodiscard]] std::string output() const { return read_file(out_path()); }
    [[nodiscard]] std::string errors() const { return read_file(dir_ / "stderr"); }

    // The port of the engine's "Listening on" line, once it has been written.
    std::optional<std::uint16_t> wait_listening() {
        static const std::regex listening(R"(Listening on http://127\.0\.0\.1:(\d+))");
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::smatch m;
            const auto out = output();
            if (std::regex_search(out, m, listening)) {
                return static_cast<std::uint16_t>(std::stoi(m[1].str()));
            }
            if (exited(0ms)) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Whether the process ended within `timeout`; its wait status is kept.
    bool exited(std::chrono::milliseconds timeout) {
        if (status_) return true;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                return true;
            }
            if (timeout.count() == 0) return false;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    [[nodiscard]] std::optional<int> status() const { return status_; }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class EngineProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-engine-" + base::Uuid::new_v4().to_simple());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string host(std::uint16_t port) const { return fmt::format("127.0.0.1:{}", port); }

    fs::path dir_;
};

TEST_F(EngineProcessTest, TheRouteTreeServesTheDesktopOriginAndNoOther) {
    EngineProcess engine(dir_);
    ASSERT_GT(engine.pid(), 0);
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.output() << engine.errors();

    struct Case {
        std::string name;
        std::string origin;
        unsigned status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {"desktop", kFrontEnd, 200, ""},
             {"foreign page", "https://evil.example", 403,
              "CORS request forbidden: origin not allowed"},
             {"look-alike", "tavo://app.evil", 403, "CORS request forbidden: origin not allowed"},
         }) {
        Client client(*port);
        const auto preflight = client.request("OPTIONS", "/feature_flags",
                                              {{"Origin", c.origin},
                                               {"Access-Control-Request-Method", "POST"},
                                               {"Access-Control-Request-Headers", "content-type"}});
        EXPECT_EQ(preflight.status, c.status) << c.name;
        EXPECT_EQ(preflight.body, c.body) << c.name;
        EXPECT_EQ(preflight.header("access-control-allow-origin"),
                  c.status == 200 ? std::optional<std::string>(c.origin) : std::nullopt)
            << c.name;

        // The websocket upgrade from the same origin.
        Client upgrade(*port);
        upgrade.write(raw_request("GET", "/analytics_ws",
                                  {{"Host", host(*port)},
                                   {"Origin", c.origin},
                                   {"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                                  ""));
        const auto head = upgrade.read_until("\r\n\r\n", 10s);
        ASSERT_TRUE(head) << c.name;
        const auto expected = c.status == 200 ? "HTTP/1.1 101" : "HTTP/1.1 403";
        EXPECT_TRUE(head->starts_with(expected)) << c.name << ":\n" << *head;
    }

    ::kill(engine.pid(), SIGTERM);
    ASSERT_TRUE(engine.exited(kExitTimeout)) << "the engine did not end after SIGTERM";
}

TEST_F(EngineProcessTest, AnInterruptShutsDownGracefullyWithCrashReportingOn) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        // Reports would go to a local port where nothing listens.
        EngineProcess engine(dir_ / std::to_string(signal),
                             {"--crash-report-endpoint", "http://key@127.0.0.1:9/1"});
        ASSERT_GT(engine.pid(), 0);
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.output() << engine.errors();
        Client idle(*port);
        EXPECT_EQ(idle.request("GET", "/capabilities").status, 200u);

        ASSERT_EQ(::kill(engine.pid(), signal), 0);
        ASSERT_TRUE(engine.exited(kExitTimeout)) << engine.output();
        ASSERT_TRUE(WIFEXITED(*engine.status()))
            << "ended by signal " << WTERMSIG(*engine.status());
        EXPECT_EQ(WEXITSTATUS(*engine.status()), 0) << engine.errors();
        EXPECT_NE(engine.output().find("shutting down gracefully"), std::string::npos)
            << engine.output();
    }
}

TEST_F(EngineProcessTest, AnInterruptEndsTheEngineWhateverClientsHoldOpen) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        const auto dir = dir_ / std::to_string(signal);
        EngineProcess engine(dir);
        ASSERT_GT(engine.pid(), 0);
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.output() << engine.errors();

        // The desktop's analytics websocket, held open.
        WsClient analytics(*port, "/analytics_ws", {{"Origin", kFrontEnd}});
        ASSERT_EQ(analytics.handshake().status, 101u);
        // An event stream, its head received.
        Client events(*port);
        events.write(raw_request("GET", "/events", {{"Host", host(*port)}}, ""));
        const auto events_head = events.read_until("\r\n\r\n", 10s);
        ASSERT_TRUE(events_head && events_head->starts_with("HTTP/1.1 200")) << *events_head;
        // A body announced at 1000 bytes of which 10 came.
        Client half_body(*port);
        half_body.write(raw_request("POST", "/feature_flags",
                                    {{"Host", host(*port)},
                                     {"content-type", "application/json"},
                                     {"content-length", "1000"}},
                                    R"({"flags":[)"));
        // A header that never ends.
        Client half_header(*port);
        half_header.write("GET /capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        // A request in flight answered before the interrupt, on a connection kept alive.
        Client idle(*port);
        EXPECT_EQ(idle.request("GET", "/capabilities").status, 200u);

        ASSERT_EQ(::kill(engine.pid(), signal), 0);
        ASSERT_TRUE(engine.exited(kExitTimeout))
            << "the engine was still running " << kExitTimeout.count() << " s after the signal:\n"
            << engine.output();
        ASSERT_TRUE(WIFEXITED(*engine.status())) << engine.errors();
        EXPECT_EQ(WEXITSTATUS(*engine.status()), 0) << engine.errors();

        const auto out = engine.output();
        EXPECT_NE(out.find(fmt::format("Tavo Revera Model shutting down gracefully with PID: {}",
                                       engine.pid())),
                  std::string::npos)
            << out;
        // Every client saw its connection end.
        EXPECT_EQ(analytics.read(5s), std::nullopt);
        EXPECT_TRUE(events.read_to_close(5s).second);
        EXPECT_TRUE(half_body.read_to_close(5s).second);
        EXPECT_TRUE(half_header.read_to_close(5s).second);
        EXPECT_TRUE(idle.read_to_close(5s).second);
    }
}

}  // namespace
}  // namespace tavo::engine
