#pragma once
// A loopback port nothing listens on, held for the rest of the test's process.
//
// A port merely picked and closed again goes back to the kernel, whose next pick for a test
// running beside this one can be the same port: that test's server then answers where this
// test expects nothing, or takes the port before this test's own server binds it. Held bound
// with SO_REUSEADDR and never listening, the port is no one else's pick, still refuses
// connections, and a server that also sets SO_REUSEADDR (the engine and the tests' stub
// engine both do) can bind and listen on it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tavo::base::testing {

// 0 when no socket could be bound.
inline std::uint16_t held_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
        return ntohs(addr.sin_port);  // the descriptor is kept on purpose
    ::close(fd);
    return 0;
}

}  // namespace tavo::base::testing
