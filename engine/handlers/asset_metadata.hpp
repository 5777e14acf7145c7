#pragma once
// GET /assets/{id}/metadata: the photo's metadata as its files say now, written back to the
// database when a file changed since it was last recorded.

#include "base/uuid.hpp"
#include "engine/filters/route_groups.hpp"

namespace tavo::engine::handlers::assets {

filters::Task metadata(const filters::AssetsContext& context, base::Uuid id);

}  // namespace tavo::engine::handlers::assets
