#pragma once
// PATCH /projects/{id}/metadata: users' changes of the stored metadata of many photos of
// one project, each photo on its own, with every failure listed in the reply.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/meta/asset_properties.hpp"
#include "xmp/date_time.hpp"

namespace tavo::engine::handlers::projects {

// The largest reply body. Error objects that would pass it are left out, and `meta` then
// says how many there were in all under "errors_total".
inline constexpr std::size_t kBatchMetadataReplyLimit = 500'000;

// One requested change of one photo's metadata.
using AssetMetadataChange = meta::AssetPropertyChange;

// A colour label as the engine keeps and serves it: one of the five labels in any letter
// case takes the spelling the files use ("Red", "Yellow", "Green", "Blue", "Purple");
// any other text stays as sent.
std::string color_label_spelling(std::string_view label);

// One attribute of a request resource as a change, the kind named by the change table
// (xmp::AssetPropertyChange; the name in any letter case): "color" or "label" (its label spelled
// by `color_label_spelling`), "rating" (text), "rotation" or "orientation" (1..8), "tagged",
// "hide", "capture_time" (RFC 3339 with an offset, kept as the wall time it names) and "crop"
// (object or array of five numbers); null makes a change without a value. Errors carry status
// 400, except those of "capture_time", which carry none.
base::Result<AssetMetadataChange> asset_metadata_change_from_attribute(std::string_view name,
                                                                       const nlohmann::json& value);

// A date and time in RFC 3339 form ("2024-05-01T10:20:30.5+02:00"), as the wall-clock time
// it writes; the offset must be there but is not applied.
base::Result<xmp::LocalDateTime> parse_rfc3339_wall_time(std::string_view text);

filters::Task batch_metadata(const filters::ProjectsContext& context, base::Uuid id,
                             http::JsonApiDocument body);

}  // namespace tavo::engine::handlers::projects
