// Fuzz target: any bytes as the filter text of a request body or a style's manifest. The
// reader either fails with a message or gives a record whose written form reads back to it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rurerizivo/lrcat_query/filtering_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tavo::rurerizivo::lrcat_query::LrcatFilteringOptions;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = LrcatFilteringOptions::deserialize(text);
    if (!read.ok()) {
        if (read.error().message().empty()) std::abort();
        return 0;
    }
    auto back = LrcatFilteringOptions::deserialize(read->serialize());
    if (!back.ok() || !(*back == *read)) std::abort();
    return 0;
}
