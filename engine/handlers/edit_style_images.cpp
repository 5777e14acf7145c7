#include "engine/handlers/edit_style_images.hpp"

#include "engine/filters/edit_replies.hpp"

namespace tavo::engine::handlers {
namespace {

// The style's pictures are opaque data; only the author's portrait is a JPEG.
constexpr std::string_view kOpaque = "application/octet-stream";
constexpr std::string_view kJpeg = "image/jpeg";

http::RouteResult picture_reply(base::Result<std::string> bytes, std::string_view content_type,
                                const char* failed) {
    if (!bytes.ok()) return http::RouteError(std::move(bytes).error()).context(failed);
    return filters::edit_image_reply(content_type, std::move(*bytes));
}

}  // namespace

filters::Task get_style_cover(const filters::EditContext& context, filters::StyleQuery query) {
    const auto span = filters::edit_handler_span("get_style_cover");
    co_return picture_reply(
        co_await context.edit->get_style_cover(query.style_id, query.sharelink_id), kOpaque,
        "Failed to get style cover");
}

filters::Task style_preview(const filters::EditContext& context, filters::StyleQuery query) {
    const auto span = filters::edit_handler_span("style_preview");
    co_return picture_reply(
        co_await context.edit->get_style_previews(query.style_id, query.sharelink_id), kOpaque,
        "Failed to get style preview");
}

filters::Task style_author_image(const filters::EditContext& context, filters::StyleQuery query) {
    const auto span = filters::edit_handler_span("style_author_image");
    co_return picture_reply(co_await context.edit->get_style_author_image(query.style_id), kJpeg,
                            "Failed to get style author image");
}

void install_style_images(filters::EditHandlers& handlers) {
    handlers.get_style_cover = &get_style_cover;
    handlers.style_preview = &style_preview;
    handlers.style_author_image = &style_author_image;
}

}  // namespace tavo::engine::handlers
