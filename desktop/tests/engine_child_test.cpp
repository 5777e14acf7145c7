/*
 * Drives the engine supervisor against the stub engine program on the loopback address. The
 * fixture picks a port, passes it to the stub through the environment and to the supervisor
 * through its settings, and the tests then start, query and stop the child. Settings and the held
 * child are shared by the whole process, so TearDown stops the engine before the next test
 * installs its own settings. Quitting cannot be undone, so the keep-alive case runs as a death
 * test whose exit status carries the verdict.
 */
#include "desktop/engine_child.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "desktop/desktop_app.hpp"
#include "desktop/engine_request.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

using testing::ScopedEnv;

// A port nothing listens on right now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port is still zero from the initialiser, so bind makes the kernel choose an unused port
    // and getsockname reads that choice back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Signal 0 delivers nothing and only checks that the id exists. A zombie still counts as existing
// until its parent waits for it, so false shows that the child was reaped as well as ended.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

class EngineChild : public ::testing::Test {
  protected:
    void SetUp() override {
        port = free_port();
        // The stub reads this variable when its arguments carry no --address. The old value comes
        // back when the fixture is destroyed, which is after TearDown has stopped the engine.
        port_env.emplace("TAVO_STUB_ENGINE_PORT", std::to_string(port));
        set_engine_settings({TAVO_STUB_ENGINE, port, 200, std::chrono::milliseconds(25)});
    }
    // Runs even when an ASSERT ends the test early, so an engine started before the failure is
    // still stopped.
    void TearDown() override { stop_engine(); }

    std::uint16_t port = 0;
    std::optional<ScopedEnv> port_env;
};

TEST_F(EngineChild, StartsTheEngineOnceAndStopsItWithoutAZombie) {
    stop_engine();  // nothing held: returns at once
    EXPECT_FALSE(engine_child_pid());

    auto url = ensure_engine_running();
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(port));
    // Kept in a local because the supervisor forgets the id on stop, and the check for a leftover
    // process needs it afterwards.
    const auto pid = engine_child_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(ensure_engine_running().ok());
    EXPECT_EQ(engine_child_pid(), pid);  // reused, not started again

    stop_engine();
    EXPECT_FALSE(engine_child_pid());
    // Reaped: the id no longer names a process, not even a zombie.
    EXPECT_FALSE(process_exists(*pid));
    EXPECT_FALSE(engine_port_open(port));
    stop_engine();
}

TEST_F(EngineChild, AnEngineThatNeverBindsIsReportedAndLeavesNoZombie) {
    // In this mode the stub returns from main before it opens a socket, so the port never starts
    // to accept.
    ScopedEnv mode("TAVO_STUB_ENGINE_MODE", "exit");
    auto url = ensure_engine_running();
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message(),
              "tavo-revera-engine did not bind port " + std::to_string(port) + " in time");
    // The supervisor may or may not still hold the ended child here. Both are accepted, and the
    // reaping check applies only if an id was reported.
    const auto pid = engine_child_pid();
    stop_engine();
    EXPECT_FALSE(engine_child_pid());
    if (pid) {
        EXPECT_FALSE(process_exists(*pid));
    }
}

TEST_F(EngineChild, EngineRequestsReachTheEngineAndRefuseOddMethodsAndPaths) {
    ASSERT_TRUE(ensure_engine_running().ok());
    auto projects = tavo_engine_request("GET", "/projects", std::nullopt);
    ASSERT_TRUE(projects.ok()) << projects.error().message();
    EXPECT_EQ(*projects,
              nlohmann::json({{"status", 200}, {"body", {{"data", nlohmann::json::array()}}}}));
    // An HTTP error status is still a successful request: the 404 arrives in the reply's status
    // field and not as an error result.
    auto missing = tavo_engine_request("POST", "/nothing", nlohmann::json{{"a", 1}});
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ((*missing)["status"], 404);

    // The engine is running while these are tried, so each failure must come from the check of
    // method or path and not from the connection. Methods are matched with their case, and the
    // paths lack the leading slash, double it, or hold an @ or a line break.
    const struct {
        std::string_view method;
        std::string_view path;
        std::string_view text;
    } refused[] = {
        {"TRACE", "/projects", "Phương thức HTTP không hợp lệ"},
        {"get", "/projects", "Phương thức HTTP không hợp lệ"},
        {"GET", "projects", "Đường dẫn Tavo Revera Engine không được phép"},
        {"GET", "//evil.example/x", "Đường dẫn Tavo Revera Engine không được phép"},
        {"GET", "/a@evil.example", "Đường dẫn Tavo Revera Engine không được phép"},
        {"GET", "/a\r\nHost: x", "Đường dẫn Tavo Revera Engine không được phép"},
    };
    for (const auto& c : refused) {
        auto r = tavo_engine_request(c.method, c.path, std::nullopt);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().message(), c.text);
    }

    // The same request that succeeded above must now fail in transport. Only the start of the
    // message is compared, since the rest depends on the cause.
    stop_engine();
    auto down = tavo_engine_request("GET", "/projects", std::nullopt);
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(
        down.error().message().starts_with("Không gửi được yêu cầu tới Tavo Revera Engine: "));
}

TEST_F(EngineChild, MissingProgramIsAnError) {
    set_engine_settings({std::filesystem::path("/nonexistent/tavo-revera-engine"), port, 2,
                         std::chrono::milliseconds(1)});
    EXPECT_FALSE(ensure_engine_running().ok());
}

// Quitting is for good, so these run in a child process of their own.
TEST(EngineChildDeathTest, KeepAliveRestartsAKilledEngineAndEndsOnQuit) {
    // The threadsafe style runs the test binary afresh for the child instead of continuing from a
    // bare fork, which suits a body that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body waits until an engine is held and its port is open, kills it, then waits for a
    // different id with the port open again. The quit flag has to be set before the join, because
    // it is what ends the loop. Status 0 needs a new engine, its process gone after the stop, and
    // a refusal to start another.
    EXPECT_EXIT(
        {
            const std::uint16_t port = free_port();
            ScopedEnv env("TAVO_STUB_ENGINE_PORT", std::to_string(port));
            set_engine_settings({TAVO_STUB_ENGINE, port, 200, std::chrono::milliseconds(25)});
            std::thread loop([] {
                engine_keepalive_loop(std::chrono::milliseconds(100),
                                      std::chrono::milliseconds(10));
            });
            while (!engine_child_pid() || !engine_port_open(port)) std::this_thread::yield();
            const pid_t first = *engine_child_pid();
            ::kill(first, SIGKILL);
            while (engine_child_pid() == first || !engine_port_open(port))
                std::this_thread::yield();
            const pid_t second = *engine_child_pid();
            set_app_quitting();
            loop.join();
            stop_engine();
            const bool quit_refused =
                !ensure_engine_running().ok() &&
                ensure_engine_running().error().message() == "Tavo Raw is shutting down";
            const bool restarted = second != first && !process_exists(second);
            std::_Exit(quit_refused && restarted && !engine_child_pid() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavo::desktop
