// Fuzz target: any bytes as the kernel's socket table, read for the owner of a listening
// socket on the engine port and on the port named by the first two bytes. A table never
// names an owner for a port none of its listening rows has.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/engine/engine_child.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)listening_socket_owner(text, kEnginePort);
    const std::uint16_t port =
        size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : std::uint16_t{0};
    if (listening_socket_owner(text, port) && text.find(" 0A ") == std::string_view::npos)
        std::abort();
    return 0;
}
