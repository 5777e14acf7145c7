/*
 * Checks how the user owning a TCP socket is found, first from fixed socket tables given as text,
 * then from real loopback connections. The table tests fix which row may answer: a listener is
 * picked by port and state, a connection by the address and port of both its ends. The last test
 * runs the same lookups on sockets opened by this process, so the expected owner is its effective
 * user.
 */
#include "os/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tavo::os {
namespace {

// The octets fill the first four bytes in written order, and v6 keeps its default. An IPv6
// endpoint uses all sixteen bytes instead.
TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    TcpEndpoint out;
    out.address = {a, b, c, d};
    out.port = port;
    return out;
}

TEST(SocketTable, TheListeningRowOfThePortNamesItsOwner) {
    // The kernel's layout: a heading, then one row per socket (33045 is 0x8115).
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:8115 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        "
        "0 1 1\n"
        "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 2 1\n"
        "   2: 0100007F:8115 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        "
        "0 3 1\n";
    // Rows 0 and 2 both have local port 8115. Row 0 is in state 01, established, and row 2 in
    // state 0A, listening, so the answer is 1002 and not 1001.
    EXPECT_EQ(listening_socket_owner(table, 33045), 1002u);  // the listener, not the connection
    // Port 22 is 0016 in the table. Its owner is uid 0, a real answer for root, which must stay
    // distinct from the empty result for a port with no listener.
    EXPECT_EQ(listening_socket_owner(table, 22), 0u);
    EXPECT_EQ(listening_socket_owner(table, 8080), std::nullopt);
    // An IPv6 address is printed as 32 hex digits, four 32-bit words each in the machine's byte
    // order, so ::1 ends in 01000000 on a little-endian machine.
    const std::string ipv6 =
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000001000000:8115 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1003        0 4 1\n";
    EXPECT_EQ(listening_socket_owner(ipv6, 33045), 1003u);
    // Text that can't be read yields no owner, never a default uid: no text, a heading with no
    // rows, a uid that isn't a number, a port that isn't hex, and 99999999999, which is beyond the
    // 4294967295 a 32-bit uid can hold.
    for (const std::string& bad : {std::string(), std::string("heading only"),
                                   std::string("h\n 0: 0100007F:8115 0:0 0A q t r notanumber\n"),
                                   std::string("h\n 0: 0100007F:XYZ 0:0 0A q t r 5\n"),
                                   std::string("h\n 0: 0100007F:8115 0:0 0A q t r 99999999999\n")})
        EXPECT_EQ(listening_socket_owner(bad, 33045), std::nullopt) << bad;
}

TEST(SocketTable, AConnectionIsFoundByBothItsEnds) {
    // A client on 127.0.0.1:40000 (0x9C40) connected to 127.0.0.1:33045, the engine's end of
    // it, a client of the same port from 127.0.0.2, and one closed and waiting out its time
    // (no inode; the kernel shows uid 0 there).
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:8115 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 7 1\n"
        "   1: 0100007F:9C40 0100007F:8115 01 00000000:00000000 00:00000000 00000000  1001 0 8 1\n"
        "   2: 0100007F:8115 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 9 1\n"
        "   3: 0200007F:9C40 0100007F:8115 01 00000000:00000000 00:00000000 00000000  1002 0 10 1\n"
        "   4: 0100007F:9C41 0100007F:8115 06 00000000:00000000 03:00000000 00000000     0 0 0 1\n";
    // The server's end, shared by the IPv4 cases. In the table it reads 0100007F:8115, since the
    // address is printed as a little-endian word and the port as plain hex.
    const auto engine = v4(127, 0, 0, 1, 33045);
    struct Case {
        TcpEndpoint local;
        TcpEndpoint remote;
        std::optional<uid_t> owner;
    };
    // The first two cases are one connection seen from each end: rows 1 and 2 swap local and
    // remote and have different owners, 1001 and 1000. The third differs from the first just in
    // its local address, so matching ports alone would return the wrong user. Port 40001 is 9C41,
    // row 4, in state 06 with inode 0; taking its uid column at face value would name root.
    const Case cases[] = {
        {v4(127, 0, 0, 1, 40000), engine, 1001u},
        {engine, v4(127, 0, 0, 1, 40000), 1000u},
        {v4(127, 0, 0, 2, 40000), engine, 1002u},
        {v4(127, 0, 0, 1, 40001), engine, std::nullopt},  // no process holds it
        {v4(127, 0, 0, 1, 40002), engine, std::nullopt},  // not in the table
        {v4(127, 0, 0, 3, 40000), engine, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connected_socket_owner(table, c.local, c.remote), c.owner)
            << c.local.port << " " << int(c.local.address[3]);

    // The IPv6 table holds IPv6 connections and those of IPv6 sockets to IPv4 addresses.
    const std::string ipv6 =
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:8115 01 "
        "00000000:00000000 00:00000000 00000000  1003        0 4 1\n"
        "   1: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:8115 01 "
        "00000000:00000000 00:00000000 00000000  1004        0 5 1\n";
    // This is ::1, whose only nonzero byte is the last of the sixteen.
    TcpEndpoint client6;
    client6.v6 = true;
    client6.address[15] = 1;
    client6.port = 40000;
    TcpEndpoint engine6 = client6;
    engine6.port = 33045;
    EXPECT_EQ(connected_socket_owner(ipv6, client6, engine6), 1003u);
    EXPECT_EQ(connected_socket_owner(ipv6, v4(127, 0, 0, 1, 40001), engine), 1004u);
    EXPECT_EQ(connected_socket_owner(table, client6, engine6), std::nullopt);
}

// The other end of a real loopback connection is this process's socket.
TEST(SocketTable, ThePeerOfALoopbackConnectionIsThisUser) {
    for (const bool six : {false, true}) {
        const int family = six ? AF_INET6 : AF_INET;
        const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        // Zeroing leaves the port at 0, which asks the kernel to choose a free one, so the test
        // can't collide with a port in use.
        sockaddr_storage address{};
        socklen_t length = 0;
        if (six) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            length = sizeof in6;
        } else {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof in;
        }
        // IPv6 may be missing and that round is then skipped, but a failed IPv4 bind fails the
        // test.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(listener);
            ASSERT_TRUE(six) << "no IPv4 loopback";
            continue;  // no IPv6 loopback on this machine
        }
        ASSERT_EQ(::listen(listener, 4), 0);
        // Reads back the port the kernel chose; both the owner lookup and the connect below need
        // it.
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const auto listening = tcp_endpoint(reinterpret_cast<sockaddr*>(&address), length);
        ASSERT_TRUE(listening);
        EXPECT_EQ(listening_socket_owner(listening->port), ::geteuid());

        const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the handshake into the listen backlog, so one thread can connect
        // first and accept afterwards without blocking.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(peer_socket_owner(accepted), ::geteuid()) << (six ? "IPv6" : "IPv4");
        EXPECT_EQ(peer_socket_owner(client), ::geteuid()) << (six ? "IPv6" : "IPv4");
        // Once the client's socket is closed, no process holds the other end.
        ::close(client);
        // The accepted end is still open here, so the kernel keeps the client's end half closed
        // for a while, though no process owns it.
        EXPECT_EQ(peer_socket_owner(accepted), std::nullopt) << (six ? "IPv6" : "IPv4");
        ::close(accepted);
        ::close(listener);
    }
}

}  // namespace
}  // namespace tavo::os
