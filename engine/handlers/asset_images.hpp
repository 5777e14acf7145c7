#pragma once
// The routes that answer with a photo's image rather than a document: its preview (a JPEG
// without EXIF block, with its size and orientation in headers) and its thumbnail.

#include "base/uuid.hpp"
#include "engine/filters/route_groups.hpp"

namespace tavo::engine::handlers::assets {

// GET /projects/{project_id}/assets/{asset_id}/preview
filters::Task preview(const filters::AssetsContext& context, base::Uuid project_id,
                      base::Uuid asset_id, filters::PreviewQuery query);
// GET /assets/{asset_id}/thumb
filters::Task thumb(const filters::AssetsContext& context, base::Uuid asset_id,
                    filters::ThumbQuery query);

}  // namespace tavo::engine::handlers::assets
