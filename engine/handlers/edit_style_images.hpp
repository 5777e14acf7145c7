#pragma once
// The handlers of a style's pictures: GET /edit/get_style_cover, /edit/style_preview and
// /edit/style_author_image answer the edit operator's bytes whole, or its error under the
// route's own message.

#include "engine/filters/edit_routes.hpp"

namespace tavo::engine::handlers {

filters::Task get_style_cover(const filters::EditContext& context, filters::StyleQuery query);
filters::Task style_preview(const filters::EditContext& context, filters::StyleQuery query);
filters::Task style_author_image(const filters::EditContext& context, filters::StyleQuery query);

// Puts the three handlers into the edit route group's table.
void install_style_images(filters::EditHandlers& handlers);

}  // namespace tavo::engine::handlers
