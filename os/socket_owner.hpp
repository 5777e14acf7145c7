#pragma once
// Who owns a TCP socket on this machine, read from the kernel's table of sockets: the
// account behind a listening port, or behind the other end of a loopback connection.
// The kernel is asked through sock_diag netlink for one connection by its four addresses;
// where that is not to be had, the text tables /proc/net/tcp and /proc/net/tcp6 are read.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo::os {

// One end of a TCP connection. An IPv4 address mapped into IPv6 is kept as IPv4, as the
// kernel keeps such a connection in its IPv4 table.
struct TcpEndpoint {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // network order; the first four for IPv4
    std::uint16_t port = 0;

    friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// None for an address that is not IPv4 or IPv6.
std::optional<TcpEndpoint> tcp_endpoint(const sockaddr* address, socklen_t length);

// From the text of one socket table (/proc/net/tcp or /proc/net/tcp6): the owner of the
// socket listening on `port`; none when no listening row has that port.
std::optional<uid_t> listening_socket_owner(std::string_view table, std::uint16_t port);
// From the same text: the owner of the socket whose own end is `local` and whose other end
// is `remote`. None when no such row is there, or the row is no open socket of a process
// any more (closed and waiting out its time, whose uid the kernel gives as 0).
std::optional<uid_t> connected_socket_owner(std::string_view table, const TcpEndpoint& local,
                                            const TcpEndpoint& remote);

// The owner of the socket listening on TCP `port` on this machine, IPv4 first.
std::optional<uid_t> listening_socket_owner(std::uint16_t port);
// The owner of the socket at the other end of the connected socket `fd`, when that end is
// on this machine. None when it is not (another host), is closed already, or the tables
// cannot be read: a caller that admits by owner refuses then.
std::optional<uid_t> peer_socket_owner(int fd);

}  // namespace tavo::os
