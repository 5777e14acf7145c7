// Accepting while the process is out of descriptors: the server backs off with one
// warning and serves the waiting client once descriptors are free again.
//
// This runs as a program of its own because, while every descriptor is taken, the
// undefined-behaviour sanitizer cannot open the pipe it checks an object's type through
// on a first sight of that type, and reports a false error; its run suppresses that one
// kind of report (descriptor_exhaustion.supp).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
    // Frees a few descriptors for the caller's next opens.
    void spare(std::size_t count) {
        for (; count > 0 && !held_.empty(); --count) {
            ::close(held_.back());
            held_.pop_back();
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
    // The undefined-behaviour sanitizer checks the object behind a virtual call once and
    // remembers it; the check opens a pipe, which fails while descriptors are exhausted
    // and would report a false error. So every call made then is made once before.
    TAVO_INFO("tavo_revera_engin::http::server", "exhausting descriptors");
    ASSERT_TRUE(capture->contains(base::log::Level::Info, "exhausting descriptors"));

    // A plain socket, so that nothing else of the client needs a descriptor.
    int client = -1;
    {
        DescriptorExhaustion exhausted;
        exhausted.spare(1);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        exhausted.fill();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string request =
            testing::raw_request("GET", "/ping", {{"Host", host(port)}}, "");
        ASSERT_EQ(::write(client, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        // The server cannot take the connection: it waits in the backlog while accepting
        // pauses. This only bounds a hang.
        for (int i = 0; i < 1000 && !capture->contains(base::log::Level::Warn,
                                                       "accepting pauses until connections close");
             ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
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

}  // namespace
}  // namespace tavo::engine::http
