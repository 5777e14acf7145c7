// The engine program's connections as many clients meet them: beside 10,000 idle
// connections a new client is answered at once, and the records of a plain request carry
// only its own span while websocket sessions wait on the same threads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::WsClient;

constexpr const char* kWindowOrigin = "tavo://app";

// The test's soft descriptor limit raised to `wanted` (at most the hard one) while it
// lives; false from ok() when the hard limit is below it.
class RaisedDescriptorLimit {
  public:
    explicit RaisedDescriptorLimit(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < wanted) return;
        rlimit raised = saved_;
        if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur >= wanted) {
            ok_ = true;
            return;
        }
        raised.rlim_cur = wanted;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~RaisedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
    RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] rlim_t hard() const { return saved_.rlim_max; }

  private:
    rlimit saved_{};
    bool ok_ = false;
};

// Plain connected sockets that never send a byte.
class IdleConnections {
  public:
    IdleConnections(std::uint16_t port, std::size_t count) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fds_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                error_ = fmt::format("socket {}: {}", i, std::strerror(errno));
                return;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                error_ = fmt::format("connect {}: {}", i, std::strerror(errno));
                ::close(fd);
                return;
            }
            fds_.push_back(fd);
        }
    }
    ~IdleConnections() {
        for (const int fd : fds_) ::close(fd);
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;
    // Empty when every connection was made.
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    std::vector<int> fds_;
    std::string error_;
};

class ConnectionProcessTest : public ::testing::Test {
  protected:
    base::testing::TempDir dir_{"tavo-connections"};
};

// The descriptors a process holds, by its descriptor folder.
std::size_t descriptors_of(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// Every accept used to read the whole descriptor folder, so 10,000 clients connecting took
// the engine tens of seconds to take in (each accept costing more than the one before), and
// a client arriving meanwhile waited behind them. Now each accept costs the same: the 10,000
// are taken in a few seconds and a new client is answered at once. (Behaviour bounds,
// generous for a loaded machine running the sanitizer build: the fault took tens of seconds
// to take the idle ones in, and a client arriving meanwhile waited as long; a client's own
// answer is bounded at a second, which a busy core can take but the fault far exceeds.)
TEST_F(ConnectionProcessTest, ANewClientIsAnsweredAtOnceBesideTenThousandIdleOnes) {
    constexpr std::size_t kIdle = 10000;
    // The idle sockets, the test's own files and the engine's, with room to spare; the
    // engine raises its own soft limit to the hard one at start.
    const RaisedDescriptorLimit limit(kIdle + 1024);
    if (!limit.ok()) {
        GTEST_SKIP() << "the hard descriptor limit " << limit.hard() << " is below the "
                     << kIdle + 1024 << " that " << kIdle << " idle connections need";
    }
    testing::EngineChild engine(dir_.path());
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();
    {
        Client warm(*port);
        ASSERT_EQ(warm.request("GET", "/capabilities").status, 200u);
    }
    const std::size_t before = descriptors_of(engine.pid());

    const auto connecting = std::chrono::steady_clock::now();
    const IdleConnections idle(*port, kIdle);
    ASSERT_EQ(idle.error(), "");
    // The engine has taken them all in (a few of its own files may have closed meanwhile).
    const auto taken = [&] { return descriptors_of(engine.pid()) + 16 >= before + kIdle; };
    while (!taken() && std::chrono::steady_clock::now() - connecting < 30s) {
        std::this_thread::sleep_for(50ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - connecting);
    ASSERT_TRUE(taken()) << "after " << took.count() << " ms the engine holds "
                         << descriptors_of(engine.pid()) << " descriptors, " << before
                         << " before the idle connections";

    const auto asked = std::chrono::steady_clock::now();
    Client client(*port);
    const auto reply = client.request("GET", "/capabilities");
    const auto answered = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(reply.status, 200u);
    EXPECT_LT(answered, 1s)
        << "answered after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
        << " ms; the idle connections were taken in " << took.count() << " ms";
    EXPECT_TRUE(engine.stop()) << engine.log();
}

// The value of `key=` in a record line of the engine's log ("" when it has none).
std::string record_field(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const auto from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// The line of the log that holds `text`, or "".
std::string log_line_with(const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos) return "";
    const auto begin = log.rfind('\n', at);
    const auto from = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(from, log.find('\n', at) - from);
}

// Waits up to 30 s for `text` in the engine's log and answers its line, or "".
std::string await_log_line(const testing::EngineChild& engine, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
        if (auto line = log_line_with(engine.log(), text); !line.empty()) return line;
        std::this_thread::sleep_for(10ms);
    }
    return "";
}

// While an XMP clustering socket and a preset assembly socket wait for the front-end, the
// records of plain requests, on every event loop of the engine, carry their own span and
// none of the sockets' spans.
TEST_F(ConnectionProcessTest, APlainRequestsRecordsCarryNoSpanOfAWaitingWebsocket) {
    testing::EngineChild engine(dir_.path());
    engine.set_log_filter("debug");
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << engine.log();

    WsClient assembly(*port, "/edit/preset_assembly_ws", {{"Origin", kWindowOrigin}});
    ASSERT_EQ(assembly.handshake().status, 101u);
    ASSERT_TRUE(assembly.read(30s)) << "no Start frame:\n" << engine.log();
    WsClient cluster(*port, "/edit/submit_cluster", {{"Origin", kWindowOrigin}});
    ASSERT_EQ(cluster.handshake().status, 101u);
    ASSERT_NE(
        await_log_line(engine, "egress tavo_revera_engin::handlers::edit::SubmitClusterEgress"), "")
        << engine.log();

    // New connections go to the event loops in turn: four rounds of every processor's loop.
    const unsigned requests = 4 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < requests; ++i) {
        Client client(*port);
        const auto path = fmt::format("/projects/plain-{}", i);
        EXPECT_EQ(client.request("GET", path).status, 404u) << path;
        // Its finish line, which ends with its path.
        const auto finished = await_log_line(engine, fmt::format("path={}\n", path));
        ASSERT_NE(finished, "") << path << ":\n" << engine.log();
        EXPECT_EQ(record_field(finished, "span_path"), "request") << finished;
    }
    cluster.close();
    assembly.close();
    EXPECT_TRUE(engine.stop()) << engine.log();
}

}  // namespace
}  // namespace tavo::engine
