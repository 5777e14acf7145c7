// Fuzz target: any bytes as a photo file whose EXIF block becomes the EXIF object of the
// photo's cloud registration. Whatever the block holds, the object is a JSON object that
// can be sent: its text is valid UTF-8, so dumping it never throws.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/scan/project/cloud/exif_json.hpp"
#include "exif/exif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::scan::project::cloud;
    const auto exif = tavo::exif::read_exif_from_buffer(std::span<const std::uint8_t>(data, size));
    if (!exif.ok()) return 0;
    const auto json = build_exif_json(*exif);
    if (!json.object.is_object()) std::abort();
    (void)json.object.dump();
    return 0;
}
