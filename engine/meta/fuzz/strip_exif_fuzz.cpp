// Fuzz target: any bytes as a JPEG whose EXIF block is removed. A success starts with the
// start-of-image marker, is never longer than the input, and stripping it again gives the
// same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/meta/strip_exif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tavo::engine::meta::strip_exif_from_jpeg;
    auto once = strip_exif_from_jpeg(std::span<const std::uint8_t>(data, size));
    if (!once.ok()) return 0;
    if (once->size() > size || once->size() < 2 || (*once)[0] != 0xFF || (*once)[1] != 0xD8)
        std::abort();
    auto twice = strip_exif_from_jpeg(*once);
    if (!twice.ok() || *twice != *once) std::abort();
    return 0;
}
