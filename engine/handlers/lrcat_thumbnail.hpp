#pragma once
// POST /edit/lrcat/folders/thumbnail and /edit/lrcat/collections/thumbnail: the thumbnails of
// catalog folders or of a collection, all of them in one image list buffer.

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/filters/edit_routes.hpp"

namespace tavo::engine::handlers {

// The reply to thumbnails the edit operator made: 200, "application/octet-stream", the
// images in their order as an image list buffer.
http::Reply reply_lrcat_thumbnails(const std::vector<std::vector<std::uint8_t>>& images);

// Asks the edit operator for the request's thumbnails. Any failure of the operator is 404
// "No suitable catalog thumbnails found" over the operator's own chain.
std::function<filters::Task(const filters::EditContext&, filters::LrcatThumbnailRequest)>
get_lrcat_thumbnail();

}  // namespace tavo::engine::handlers
