// Fuzz target: any bytes as a camera JPEG whose pixel size decides whether it may stand in
// for a failed rendering. The walk never reads past the bytes, and a size it finds lies in
// a frame header inside them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/export/export_vision.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto dimensions = tavo::desktop::read_jpeg_dimensions(bytes);
    if (dimensions && (size < 11 || dimensions->first > 0xFFFF || dimensions->second > 0xFFFF))
        std::abort();
    return 0;
}
