// What telling the account behind a loopback connection costs, as the engine asks once for
// each connection it accepts: through the kernel's sock_diag lookup, and by reading the
// text tables where that is not to be had.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/socket_owner.hpp"

namespace {

// A loopback connection and, beside it, `others` more, so the tables hold that many rows.
struct Connections {
    explicit Connections(int others) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 1024);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        for (int i = 0; i <= others; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(client, reinterpret_cast<sockaddr*>(&address), length);
            fds.push_back(client);
            fds.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
        accepted = fds[1];
    }
    ~Connections() {
        for (const int fd : fds) ::close(fd);
        ::close(listener);
    }
    int listener = -1;
    int accepted = -1;
    std::vector<int> fds;
};

void BM_PeerOwnerFromTheKernel(benchmark::State& state) {
    const Connections connections(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(tavo::os::peer_socket_owner(connections.accepted));
}
BENCHMARK(BM_PeerOwnerFromTheKernel)->Arg(0)->Arg(1000);

void BM_PeerOwnerFromTheTextTables(benchmark::State& state) {
    const Connections connections(static_cast<int>(state.range(0)));
    sockaddr_storage mine{};
    sockaddr_storage theirs{};
    socklen_t mine_length = sizeof mine;
    socklen_t theirs_length = sizeof theirs;
    ::getsockname(connections.accepted, reinterpret_cast<sockaddr*>(&mine), &mine_length);
    ::getpeername(connections.accepted, reinterpret_cast<sockaddr*>(&theirs), &theirs_length);
    const auto local = tavo::os::tcp_endpoint(reinterpret_cast<sockaddr*>(&mine), mine_length);
    const auto remote = tavo::os::tcp_endpoint(reinterpret_cast<sockaddr*>(&theirs), theirs_length);
    for (auto _ : state) {
        std::ifstream in("/proc/net/tcp");
        std::ostringstream text;
        text << in.rdbuf();
        benchmark::DoNotOptimize(tavo::os::connected_socket_owner(text.str(), *remote, *local));
    }
}
BENCHMARK(BM_PeerOwnerFromTheTextTables)->Arg(0)->Arg(1000);

}  // namespace
