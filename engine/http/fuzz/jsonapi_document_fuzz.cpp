// Fuzz target: any bytes as a JSON:API request body. Reading must end with a document or
// an error that says what was wrong, and a document written out reads back to the same
// text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/http/jsonapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::http;
    auto document =
        parse_jsonapi_document(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document.ok()) {
        if (document.error().message().empty()) std::abort();
        return 0;
    }
    const auto text = serialize_jsonapi_document(*document);
    auto again = parse_jsonapi_document(text);
    if (!again.ok() || serialize_jsonapi_document(*again) != text) std::abort();
    return 0;
}
