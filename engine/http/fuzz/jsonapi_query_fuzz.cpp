// Fuzz target: any bytes as the query string of a route that reads JSON:API parameters.
// Reading ends with the parameters or an error that says what was wrong; every include
// name comes from the text between commas of one value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/http/jsonapi_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::http;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto query = JsonApiQuery::parse(text);
    if (!query.ok()) {
        if (query.error().message().empty()) std::abort();
        if (JsonApiQuery::parse_or_empty(text).include) std::abort();
        return 0;
    }
    if (query->include) {
        std::size_t total = 0;
        for (const auto& name : *query->include) total += name.size();
        // Decoding never makes text longer.
        if (total > size) std::abort();
    }
    return 0;
}
