#include "engine/handlers/lrcat_thumbnail.hpp"

#include <exception>
#include <utility>

#include "engine/filters/edit_replies.hpp"
#include "engine/http/error.hpp"
#include "engine/operators/image_list_buffer.hpp"

namespace tavo::engine::handlers {

http::Reply reply_lrcat_thumbnails(const std::vector<std::vector<std::uint8_t>>& images) {
    return http::Reply::with_body(200, "application/octet-stream",
                                  operators::write_image_list_buffer(images));
}

std::function<filters::Task(const filters::EditContext&, filters::LrcatThumbnailRequest)>
get_lrcat_thumbnail() {
    return [](const filters::EditContext& context,
              filters::LrcatThumbnailRequest request) -> filters::Task {
        const auto span = filters::edit_handler_span("get_lrcat_thumbnail");
        // Awaited in a branch of its own: some optimising compilers break a co_await inside a
        // conditional operator.
        base::Result<operators::edit::EncodedThumbnails> made =
            base::Error("the edit operator is not running");
        if (context.edit) {
            made = co_await context.edit->get_thumbnails(
                std::move(request.lrcat_path), std::move(request.containers), request.spec);
        }
        if (!made.ok()) {
            co_return http::RouteError(std::move(made).error())
                .context(http::HttpError(404, "No suitable catalog thumbnails found"));
        }
        std::optional<http::Reply> reply;
        try {
            reply = reply_lrcat_thumbnails(*made);
        } catch (const std::exception& e) {
            co_return http::RouteError(base::Error(e.what()))
                .context("Failed to add catalog thumbnail into response body");
        }
        co_return std::move(*reply);
    };
}

}  // namespace tavo::engine::handlers
