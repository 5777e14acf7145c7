#include "engine/handlers/asset_images.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/memory_trim.hpp"
#include "image/util.hpp"

namespace tavo::engine::handlers::assets {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::assets";

// A style exists only when its style id is given; a model id alone asks for none.
std::optional<data::PreEditStyle> requested_style(const std::optional<base::Uuid>& style_id,
                                                  const std::optional<base::Uuid>& model_id) {
    if (!style_id) return std::nullopt;
    return data::PreEditStyle{*style_id, model_id};
}

cache::ImageCaches caches_of(const filters::AssetsContext& context) {
    return context.caches ? *context.caches : cache::ImageCaches::shared(*context.blocking);
}

std::string body_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

filters::Task preview(const filters::AssetsContext& context, base::Uuid project_id,
                      base::Uuid asset_id, filters::PreviewQuery query) {
    const auto style = requested_style(query.style_id, query.model_id);
    const auto& op = context.bundle.assets;
    if (style && query.active.value_or(false)) op->mark_live_preview(asset_id);
    base::log::Span span(
        base::log::Level::Info, kTarget, "preview",
        {{"project_id", project_id.to_hyphenated()}, {"asset_id", asset_id.to_hyphenated()}});
    auto making = op->preview(caches_of(context), project_id, asset_id, style);
    auto image = co_await std::move(making);
    // Making a preview or a thumbnail goes through megabytes of decoding buffers on the
    // blocking threads, each with an arena of its own; once the grid or the loupe stops
    // asking, the pages they freed go back to the system.
    base::release_freed_memory_when_quiet();
    if (!image.ok()) {
        if (image.error().status()) co_return std::move(image).error();
        co_return std::move(image)
            .error()
            .context(fmt::format("failed to get preview for {}", asset_id.to_hyphenated()))
            .with_status(404);
    }
    // Its error already reads "Extracting size from JPEG" over the decoder's complaint.
    auto size = image::jpeg_size(image->jpeg->bytes);
    if (!size.ok()) co_return std::move(size).error();
    // The body goes out from the cached preview itself, without its EXIF segments.
    http::SharedBody body;
    body.owner = image->jpeg;
    body.parts.reserve(image->served.size());
    for (const auto& run : image->served) {
        body.parts.push_back(std::span(image->jpeg->bytes).subspan(run.offset, run.length));
    }
    auto reply = http::Reply::with_shared_body(200, cache::kJpegContentType, std::move(body));
    reply.set_header("Content-Width", std::to_string(size->width));
    reply.set_header("Content-Height", std::to_string(size->height));
    if (image->rotation != 0) reply.set_header("Rotation", std::to_string(image->rotation));
    auto hints = op->preview_runner_sender();
    if (const auto sent = hints.try_send(scan::scanner::AssetsRequest{asset_id, project_id});
        sent != base::SendStatus::Sent) {
        TAVO_WARN(kTarget, "sending asset message to preview worker with err: `{}`",
                  base::to_string(sent));
    }
    co_return reply;
}

filters::Task thumb(const filters::AssetsContext& context, base::Uuid asset_id,
                    filters::ThumbQuery query) {
    const auto style = requested_style(query.style_id, query.model_id);
    base::log::Span span(base::log::Level::Info, kTarget, "thumb",
                         {{"asset_id", asset_id.to_hyphenated()}});
    auto making = context.bundle.assets->thumb(caches_of(context), asset_id, style, query.min_size);
    auto image = co_await std::move(making);
    base::release_freed_memory_when_quiet();
    if (!image.ok()) co_return std::move(image).error();
    auto reply = http::Reply::with_body(200, image->content_type, body_of(image->data));
    if (image->original_size) {
        reply.set_header("Original-Width", std::to_string(image->original_size->first));
        reply.set_header("Original-Height", std::to_string(image->original_size->second));
    }
    if (image->rotation != 0) reply.set_header("Rotation", std::to_string(image->rotation));
    co_return reply;
}

}  // namespace tavo::engine::handlers::assets
