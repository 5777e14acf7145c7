#pragma once
// The routes that change a photo's edit style: PATCH /assets/{id} for one photo and
// POST /assets/style for many, and the readers of their request resources.

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/jsonapi_resource.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/operators/assets.hpp"
#include "query/assets.hpp"

namespace tavo::engine::handlers::assets {

// The change one request resource asks for: its id and only the `style` column, absent
// when the resource has no `style` attribute, none for null. A resource of another type
// fails with 409, any other fault (a malformed style before a malformed id) with 400,
// both as "Failed to parse asset resource" over what was wrong.
base::Result<query::assets::AssetChanges> asset_changeset_from_resource(
    const data::Resource& resource);

// The primary data as a list (maybe empty); anything else is 400 "Expected primary data
// to be a list of resources.".
base::Result<std::vector<data::Resource>> primary_resources(http::JsonApiDocument document);

// One style change per resource, in request order. A resource without a `style`
// attribute is 400 "Resource {} has no style attribute".
base::Result<std::vector<operators::StyleUpdate>> style_updates_from_resources(
    const std::vector<data::Resource>& resources);

// PATCH /assets/{id}: 204 once the style is written or cleared.
filters::Task update(const filters::AssetsContext& context, base::Uuid id,
                     http::JsonApiDocument body);
// POST /assets/style: 200 with {"meta":{"applied":N,"skipped":[ids]}}.
filters::Task set_styles(const filters::AssetsContext& context, http::JsonApiDocument body);

}  // namespace tavo::engine::handlers::assets
