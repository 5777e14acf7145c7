// Accepting while the process is short of descriptors: the server makes room before they
// run out, and when they have run out all the same it backs off with one warning and
// serves the waiting client once descriptors are free again.
//
// While every descriptor is taken, the undefined-behaviour sanitizer cannot check an
// object's dynamic type it has not seen before: the check opens a pipe to probe the
// object's vtable, fails, and reports an "invalid vptr" that is not there (a report no
// suppression can silence, as the runtime matches suppressions against the type it could
// not read). So nothing new may be checked then: every call that runs while descriptors
// are exhausted is made once before, so the runtime remembers its type (the server's
// accept and request paths, the log capture and, on the accept error path, the error
// category's comparison and message); nothing is asserted then (a failing assertion builds a
// message stream, a type not yet seen): results are kept and checked once descriptors are free
// again; and the client socket exists before they run out, so no other thread can take
// the descriptor meant for it.
// It runs as a program of its own so that no other test shares the lowered limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/test_client.hpp"

namespace tavo::engine::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
namespace asio = boost::asio;

std::string host(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// Holds every free descriptor below a lowered limit until released; the limit comes back
// with the object.
class DescriptorExhaustion {
  public:
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 64;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        fill();
    }
    ~DescriptorExhaustion() {
        release();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;
    // Takes every descriptor still free.
    void fill() {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    void release() {
        for (int fd : held_) ::close(fd);
        held_.clear();
    }

  private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST(ServerConnections, AcceptingResumesOnceDescriptorsAreFreeAgain) {
    TestServer server(wrap_route_tree(any_of({route(method(Method::Get), segment("ping"), end())
                                                  .to([]() -> asio::awaitable<RouteResult> {
                                                      co_return Reply::text(200, "pong");
                                                  })}),
                                      build_cors_config({"tavo://app"})));
    const auto port = server.port();
    base::log::ScopedCapture capture(base::log::Level::Info);
    // The calls the server makes while descriptors are exhausted, made once before: two
    // requests over one connection take its accept and request paths through every type
    // they meet, so that its threads are idle, and open or close nothing, once the
    // descriptors run out; the connection stays open until the end for the same reason.
    // Then a record reaching the capture sink, and the error category's comparison and
    // message on the accept error path.
    testing::Client warm(port);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(warm.request("GET", "/ping").status, 200u);
    }
    TAVO_INFO("tavo_revera_engin::http::server", "exhausting descriptors");
    ASSERT_TRUE(capture->contains(base::log::Level::Info, "exhausting descriptors"));
    const boost::system::error_code no_descriptors = asio::error::no_descriptors;
    ASSERT_TRUE(no_descriptors == asio::error::no_descriptors);
    ASSERT_FALSE(no_descriptors == boost::system::errc::too_many_files_open_in_system);
    ASSERT_FALSE(no_descriptors.message().empty());

    // A plain socket, made before descriptors run out, so that nothing of the client
    // needs a new one.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const std::string request = testing::raw_request("GET", "/ping", {{"Host", host(port)}}, "");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connect_errno = 0;
    ssize_t written = -1;
    {
        const DescriptorExhaustion exhausted;
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            connect_errno = errno;
        }
        written = ::write(client, request.data(), request.size());
        // The server cannot take the connection: it waits in the backlog while accepting
        // pauses. This only bounds a hang.
        for (int i = 0; i < 1000 && !capture->contains(base::log::Level::Warn,
                                                       "accepting pauses until connections close");
             ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_EQ(connect_errno, 0) << std::strerror(connect_errno);
    ASSERT_EQ(written, static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn, "accepting pauses until connections close"));
    // Descriptors are free again: the waiting client is served.
    std::string reply;
    pollfd readable{client, POLLIN, 0};
    char buffer[4096];
    while (reply.find("pong") == std::string::npos && ::poll(&readable, 1, 10000) == 1) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(client);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_TRUE(reply.ends_with("pong")) << reply;
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "accepting connections again"));
    // One warning for the episode, however often accepting was retried meanwhile. Other
    // warnings (a peer closing its socket first, say) depend on timing and are not counted.
    std::size_t accept_warnings = 0;
    std::string warnings;
    for (const auto& record : capture->records()) {
        if (record.level != base::log::Level::Warn) continue;
        warnings += record.message + "\n";
        if (record.message.find("failed to accept a connection") != std::string::npos) {
            ++accept_warnings;
        }
    }
    EXPECT_EQ(accept_warnings, 1u) << warnings;
}

// The descriptors open in the process now.
std::size_t open_descriptors() {
    std::size_t open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++open;
    }
    return open - 1;  // the iterator's own
}

// What the rest of an engine does to the server in a busy scan: it holds so many
// descriptors that only `leave_free` are left below a lowered limit.
class DescriptorPressure {
  public:
    explicit DescriptorPressure(std::size_t leave_free) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(open_descriptors() + leave_free + 100);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (std::size_t i = 0; i < 100; ++i)
            held_.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    ~DescriptorPressure() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorPressure(const DescriptorPressure&) = delete;
    DescriptorPressure& operator=(const DescriptorPressure&) = delete;

  private:
    rlimit saved_{};
    std::vector<int> held_;
};

// A plain connection (one descriptor, nothing more) that sends one ping.
struct RawClient {
    int fd = -1;
    explicit RawClient(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    // The reply to one ping within 5 s, or what came until then.
    std::string ping(std::uint16_t port) {
        const std::string request =
            testing::raw_request("GET", "/ping", {{"Host", host(port)}}, "");
        if (fd < 0 ||
            ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return {};
        std::string reply;
        pollfd readable{fd, POLLIN, 0};
        char buffer[4096];
        while (reply.find("pong") == std::string::npos && ::poll(&readable, 1, 5000) == 1) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        return reply;
    }
    // Whether the server has closed the connection (within 5 s).
    bool closed_by_server() {
        pollfd readable{fd, POLLIN, 0};
        char buffer[64];
        return ::poll(&readable, 1, 5000) == 1 && ::read(fd, buffer, sizeof buffer) == 0;
    }
};

// While a scan holds most of the descriptors, the server stops taking more before the
// process runs out: each new client is served at once, the connection idle longest making
// room, with one warning however often that happens.
TEST(ServerConnections, TheCapActsBeforeTheDescriptorsRunOut) {
    ServerOptions options;
    options.descriptor_reserve = 24;
    TestServer server(wrap_route_tree(any_of({route(method(Method::Get), segment("ping"), end())
                                                  .to([]() -> asio::awaitable<RouteResult> {
                                                      co_return Reply::text(200, "pong");
                                                  })}),
                                      build_cors_config({"tavo://app"})),
                      2, options);
    const auto port = server.port();
    base::log::ScopedCapture capture(base::log::Level::Info);
    // Warm the server's paths (see the comment at the top) before anything is scarce.
    {
        RawClient warm(port);
        ASSERT_TRUE(warm.ping(port).ends_with("pong"));
    }

    constexpr std::size_t kClients = 20;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::string> replies;
    std::size_t left_free = 0;
    {
        // Room for three connections (two descriptors each: client and server) above the
        // reserve; twenty would run the process out of descriptors without the reserve.
        const DescriptorPressure pressure(options.descriptor_reserve + 6);
        for (std::size_t i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<RawClient>(port));
            replies.push_back(clients.back()->ping(port));
            // A connection counts as idle once the server is back to reading it, a moment
            // after its reply reached the client; until then it cannot make room.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        left_free = static_cast<std::size_t>(limit.rlim_cur) - open_descriptors();
    }
    for (std::size_t i = 0; i < kClients; ++i) {
        EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 200 OK"))
            << "client " << i << ": " << replies[i];
    }
    EXPECT_GT(left_free, 0U);
    // The first idle connections made room for the later ones; the last one is still open.
    EXPECT_TRUE(clients.front()->closed_by_server());
    EXPECT_TRUE(clients.back()->ping(port).ends_with("pong"));
    std::size_t reserve_warnings = 0;
    std::string warnings;
    for (const auto& record : capture->records()) {
        if (record.level != base::log::Level::Warn) continue;
        warnings += record.message + "\n";
        if (record.message.find("file descriptors are free") != std::string::npos)
            ++reserve_warnings;
    }
    EXPECT_EQ(reserve_warnings, 1u) << warnings;
    EXPECT_EQ(warnings.find("accepting pauses"), std::string::npos) << warnings;
}

}  // namespace
}  // namespace tavo::engine::http
