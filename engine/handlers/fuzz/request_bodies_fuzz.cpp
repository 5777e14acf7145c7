// Fuzz target: any bytes as the body of the routes whose readers live in the handlers:
// PATCH /projects/{id}/metadata (every attribute of every resource as a metadata change),
// POST /assets/move, PATCH /assets/{id} and POST /assets/style, PATCH
// /config/duplicate-detection, PATCH /ingest/metadata (a card photo with its included
// files), and the plain JSON body of POST /pre_edit/prerender (POST /ingest's body has its
// own target beside its reader, engine/ingest/fuzz). Every
// reader ends with a value or an error that says what was wrong. The bytes are also read as
// the RFC 3339 capture time of a metadata change.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/handlers/asset_moves.hpp"
#include "engine/handlers/asset_styles.hpp"
#include "engine/handlers/assets.hpp"
#include "engine/handlers/batch_metadata.hpp"
#include "engine/handlers/duplicates.hpp"
#include "engine/handlers/ingest.hpp"
#include "engine/handlers/misc_requests.hpp"
#include "engine/http/json_reader.hpp"
#include "engine/http/jsonapi.hpp"

namespace {

template <typename T>
void expect_reason(const tavo::base::Result<T>& result) {
    if (!result.ok() && result.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    expect_reason(handlers::projects::parse_rfc3339_wall_time(text));

    if (auto json = http::read_json(text, /*reject_duplicates=*/true); json.ok()) {
        expect_reason(handlers::PreEditPrerenderBody::from_json(*json));
    }

    auto document = http::parse_jsonapi_document(text);
    if (!document.ok()) return 0;

    std::vector<tavo::data::Resource> resources;
    if (const auto* one = std::get_if<tavo::data::Resource>(&document->data)) {
        resources.push_back(*one);
    } else if (const auto* many = std::get_if<std::vector<tavo::data::Resource>>(&document->data)) {
        resources = *many;
    }
    for (const auto& resource : resources) {
        if (resource.attributes.is_object()) {
            for (const auto& [name, value] : resource.attributes.items()) {
                expect_reason(
                    handlers::projects::asset_metadata_change_from_attribute(name, value));
            }
        }
        expect_reason(handlers::assets::asset_changeset_from_resource(resource));
        expect_reason(handlers::assets::asset_id_from_resource(resource));
        const auto* included = document->included ? &*document->included : nullptr;
        if (const auto photo = tavo::data::Asset::from_document(resource, included); photo.ok()) {
            // Only files of this photo are attached.
            for (const auto& file : photo->files) {
                if (file.asset_id != photo->asset.id) std::abort();
            }
        } else if (photo.error().message().empty()) {
            std::abort();
        }
    }

    if (const auto renames = handlers::assets::renames_from_document(*document); renames.ok()) {
        // One rename per resource of the list, in order.
        if (renames->size() != resources.size()) std::abort();
    } else {
        expect_reason(renames);
    }
    if (const auto listed = handlers::assets::primary_resources(*document); listed.ok()) {
        expect_reason(handlers::assets::style_updates_from_resources(*listed));
    }
    if (const auto patch = handlers::duplicates::extract_config_patch(*document); patch.ok()) {
        if (!patch->is_object()) std::abort();
    } else {
        expect_reason(patch);
    }
    return 0;
}
