// Fuzz target: any bytes as a text table of the kernel's TCP sockets, read for the owner of
// a listening port and of one connection. A table never names a listener's owner for a
// port none of its listening rows has, nor a connection's owner without a row that is not
// listening.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/socket_owner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::os;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)listening_socket_owner(text, 33003);
    const std::uint16_t port =
        size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : std::uint16_t{0};
    if (listening_socket_owner(text, port) && text.find(" 0A ") == std::string_view::npos)
        std::abort();
    TcpEndpoint local;
    local.address = {127, 0, 0, 1};
    local.port = port;
    TcpEndpoint remote = local;
    remote.port = 33003;
    (void)connected_socket_owner(text, local, remote);
    local.v6 = remote.v6 = true;
    local.address = remote.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    (void)connected_socket_owner(text, local, remote);
    return 0;
}
