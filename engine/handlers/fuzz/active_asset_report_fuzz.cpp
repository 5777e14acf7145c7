// Fuzz target: any bytes as the body of PUT /projects/{id}/active-asset. Reading must end
// with a report or a refusal carrying its status (400 or 409) and a message, and a report
// written back as a document reads back to the same report.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "engine/handlers/project_bodies.hpp"
#include "engine/http/jsonapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    auto document =
        http::parse_jsonapi_document(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document.ok()) return 0;
    // The path names the resource's own project when it has one, so that the attribute
    // checks are reached.
    tavo::base::Uuid project;
    if (const auto* resource = std::get_if<tavo::data::Resource>(&document->data)) {
        if (auto id = tavo::base::Uuid::parse(resource->id); id.ok()) project = *id;
    }
    auto report = handlers::projects::ActiveAssetReport::from_document(*document, project);
    if (!report.ok()) {
        const auto status = report.error().status();
        if (report.error().message().empty() || !status || (*status != 400 && *status != 409))
            std::abort();
        return 0;
    }
    tavo::data::Resource resource;
    resource.type = "project";
    resource.id = project.to_hyphenated();
    resource.attributes["asset_id"] = report->asset_id.to_simple();
    resource.attributes["window"] = nlohmann::json::array();
    for (const auto& id : report->window)
        resource.attributes["window"].push_back(id.to_hyphenated());
    resource.attributes["seq"] = report->seq;
    http::JsonApiDocument written;
    written.data = resource;
    auto again = http::parse_jsonapi_document(http::serialize_jsonapi_document(written));
    if (!again.ok()) std::abort();
    auto reread = handlers::projects::ActiveAssetReport::from_document(*again, project);
    if (!reread.ok() || !(*reread == *report)) std::abort();
    return 0;
}
