// Fuzz target: any bytes as a preview pyramid file. A level's stream, when found, starts and
// ends with the JPEG markers and lies inside the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rurerizivo/lrprev.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (const std::uint16_t level : {1, 2, 3}) {
        auto stream = tavo::rurerizivo::parse_lrprev_bytes(bytes, level);
        if (!stream.ok()) continue;
        const auto& s = *stream;
        if (s.size() < 4 || s.size() > size || s[0] != 0xFF || s[1] != 0xD8 ||
            s[s.size() - 2] != 0xFF || s[s.size() - 1] != 0xD9) {
            std::abort();
        }
    }
    return 0;
}
