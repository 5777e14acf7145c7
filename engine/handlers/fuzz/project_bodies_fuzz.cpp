// Fuzz target: any bytes as the body of POST /projects/{id}/movecopy. Reading must end with
// a request or an error that says what was wrong, and a request written back as a
// document reads back to the same request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/handlers/project_bodies.hpp"
#include "engine/http/jsonapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    auto document =
        http::parse_jsonapi_document(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document.ok()) return 0;
    auto request = handlers::projects::MoveCopy::from_document(*document);
    if (!request.ok()) {
        if (request.error().message().empty()) std::abort();
        return 0;
    }
    tavo::data::Resource resource;
    resource.type = "movecopy";
    resource.id = request->request_id.to_hyphenated();
    resource.attributes["is_copy"] = request->is_copy;
    resource.attributes["asset_ids_destinations"] = nlohmann::json::object();
    for (const auto& [id, destination] : request->asset_ids_destinations) {
        resource.attributes["asset_ids_destinations"][id.to_simple()] = destination;
    }
    http::JsonApiDocument written;
    written.data = resource;
    auto again = http::parse_jsonapi_document(http::serialize_jsonapi_document(written));
    if (!again.ok()) std::abort();
    auto reread = handlers::projects::MoveCopy::from_document(*again);
    if (!reread.ok() || !(*reread == *request)) std::abort();
    return 0;
}
