// Fuzz target: any bytes as a catalog's capture time text. A text that reads as a time is
// written back in the same second, and the time read from that text is the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/catalogs/preset_assembly/rediscovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::catalogs::preset_assembly;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto time = parse_catalog_capture_time(text);
    if (!time.ok()) return 0;
    std::string again = capture_time_text(*time);
    again[10] = 'T';
    auto reread = parse_catalog_capture_time(again);
    if (!reread.ok() || *reread != *time || !same_capture_second(*reread, *time)) std::abort();
    return 0;
}
