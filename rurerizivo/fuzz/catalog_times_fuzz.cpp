// Fuzz target: any bytes as the date and time texts a catalog holds (capture times, import
// dates) and its orientation codes. Each reader gives a value or refuses, never more.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rurerizivo/edit_parameters.hpp"
#include "rurerizivo/lrcat_query/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::rurerizivo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_capture_time(text);
    auto date = lrcat_query::parse_rfc3339(text);
    if (date.ok() && (date->offset_minutes < -1439 || date->offset_minutes > 1439)) std::abort();
    auto orientation = orientation_from_lrcat(text);
    if (orientation.ok() && (*orientation < 1 || *orientation > 8)) std::abort();
    return 0;
}
