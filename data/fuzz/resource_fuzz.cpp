// Fuzz target: any bytes as a JSON:API resource object from a request body. Reading the
// resource must end with a resource or an error; a resource read back from its own JSON is
// the same resource; and every reader of a request's resource (asset, asset file, asset
// relationship, ingestion, project, project update, person rename, style list) ends with a
// value or a resource error; a read rename's name is trimmed and 1 to 200 bytes long. The same
// bytes also go to the readers of stored style text and of request paths; a checked path is
// absolute and checks to itself, and a plain relative destination has no empty, "." or
// ".." part.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "data/asset_reading.hpp"
#include "data/ingestion.hpp"
#include "data/jsonapi_resource.hpp"
#include "data/person_update.hpp"
#include "data/pre_edit_style.hpp"
#include "data/project.hpp"
#include "data/request_paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::data;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)PreEditStyle::from_stored_text(text);
    (void)styles_from_stored_text(text);
    // A checked path is absolute and already in its checked form.
    if (const auto checked = detail::checked_request_path(text)) {
        if (!detail::path_within(*checked, "/")) std::abort();
        if (detail::checked_request_path(*checked) != checked) std::abort();
    }

    // A plain relative destination climbs nowhere: no part of it is "." or "..".
    if (!relative_destination_problem(text)) {
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t next = std::min(text.find('/', at), text.size());
            const auto part = text.substr(at, next - at);
            if (part.empty() || part == "." || part == "..") std::abort();
            at = next + 1;
        }
    }

    const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    // A request document carries its resource under "data".
    const auto& object = value.is_object() && value.contains("data") ? value["data"] : value;
    auto resource = Resource::from_json(object);
    if (!resource.ok()) return 0;

    auto again = Resource::from_json(resource->to_json());
    if (!again.ok() || !(*again == *resource)) std::abort();
    auto ordered = Resource::from_json(resource->to_ordered_json());
    if (!ordered.ok() || !(*ordered == *resource)) std::abort();

    (void)parse_asset_attributes(*resource);
    (void)parse_asset_file_attributes(*resource);
    (void)asset_relationship(*resource);
    (void)parse_ingestion_attributes(*resource);
    (void)Project::from_resource(*resource);
    (void)ProjectUpdate::from_resource(*resource);
    if (const auto rename = PersonUpdate::from_resource(*resource); rename.ok() && rename->name) {
        const auto& name = *rename->name;
        if (name.empty() || name.size() > kMaxPersonNameBytes) std::abort();
        if (tavo::base::trim_unicode_white_space(name) != name) std::abort();
    }
    if (const auto* styles = resource->attribute("warm_styles"))
        (void)styles_from_json(*styles, "warm_styles");
    return 0;
}
