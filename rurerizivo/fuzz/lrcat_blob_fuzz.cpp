// Fuzz target: any bytes as a compressed XMP blob of a catalog. The blob reader gives exactly
// the declared number of bytes or refuses, and the id reader gives ids or refuses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rurerizivo/lrcat_query/edit_correction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::rurerizivo::lrcat_query;
    const std::span<const std::uint8_t> blob(data, size);
    auto bytes = decompress_lrcat_blob(blob);
    if (bytes.ok()) {
        const std::size_t declared = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                                     (std::size_t{data[2]} << 8) | std::size_t{data[3]};
        if (bytes->size() != declared) std::abort();
    }
    (void)get_tavo_core_ids_from_compressed_xmp(blob);
    return 0;
}
