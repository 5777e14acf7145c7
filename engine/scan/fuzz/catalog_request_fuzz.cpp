// Fuzz target: any bytes as a message of the catalog search's websocket, read the way the
// websocket layer reads it: strict JSON, then the request. A message that is not a request
// fails with a JSON error the layer turns into an error item, never with anything else, and
// a request's purpose is one of the two there are.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/http/json_reader.hpp"
#include "engine/scan/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto json = http::read_json(text, /*reject_duplicates=*/true);
    if (!json.ok()) return 0;
    try {
        const auto request = json->get<scan::CatalogScanIngress>();
        if (request.purpose != scan::CatalogScanPurpose::Background &&
            request.purpose != scan::CatalogScanPurpose::Requested)
            std::abort();
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
