#include "engine/catalogs/lrc_catalog_indexing.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/sse/notifier.hpp"
#include "engine/sse/system_events.hpp"

namespace tavo::engine::catalogs {

using base::Error;
using base::Result;
using base::log::Level;
using base::log::Span;

LrcatIndexEventSink LrcatIndexEventSink::sse(std::shared_ptr<const sse::SseNotifier> notifier) {
    LrcatIndexEventSink sink;
    sink.to_ = std::move(notifier);
    return sink;
}

LrcatIndexEventSink LrcatIndexEventSink::channel(LrcatIndexEventSender sender) {
    LrcatIndexEventSink sink;
    sink.to_ = std::move(sender);
    return sink;
}

Result<void> LrcatIndexEventSink::send(LrcatIndexEvent event) const {
    if (const auto* notifier = std::get_if<std::shared_ptr<const sse::SseNotifier>>(&to_)) {
        if (*notifier) publish_lrcat_index_event(**notifier, event);
        return {};
    }
    // The channel is unbounded: a send is refused only once nobody reads it.
    auto sender = std::get<LrcatIndexEventSender>(to_);
    if (sender.try_send(std::move(event)) != base::SendStatus::Sent) {
        return Error("sending on a closed channel");
    }
    return {};
}

LrcatIndexResult completion_for_event(const LrcatIndexResult& result) {
    constexpr std::size_t kImages = 1000;
    constexpr std::size_t kPathBytes = std::size_t{1} << 20;
    const auto* success = std::get_if<LrcatIndexSuccess>(&result.outcome);
    if (success == nullptr) return result;
    LrcatIndexSuccess bounded;
    bounded.available_image_count = success->available_image_count;
    bounded.total_image_count = success->total_image_count;
    bounded.analytics_catalogs_image_count = success->analytics_catalogs_image_count;
    bounded.analytics_catalogs_available_image_count =
        success->analytics_catalogs_available_image_count;
    bounded.analytics_edited_images_count = success->analytics_edited_images_count;
    bounded.analytics_exports_and_edited_images_count =
        success->analytics_exports_and_edited_images_count;
    std::size_t bytes = 0;
    for (const auto& image : success->missing_images) {
        bytes += image.original_path.size();
        if (bounded.missing_images.size() == kImages || bytes > kPathBytes) break;
        bounded.missing_images.push_back(image);
    }
    return LrcatIndexResult{result.run, std::move(bounded)};
}

void publish_lrcat_index_event(const sse::SseNotifier& notifier, const LrcatIndexEvent& event) {
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, LrcatIndexStart>) {
                sse::notify_lrcat_index_start(notifier, event.index_id, payload);
            } else if constexpr (std::is_same_v<T, LrcatIndexProgress>) {
                sse::notify_lrcat_index_progress(notifier, event.index_id, payload);
            } else {
                sse::notify_lrcat_index_completed(notifier, event.index_id,
                                                  completion_for_event(payload));
            }
        },
        event.payload);
}

namespace {

// A duration in seconds as a 32-bit float, the precision the build reports it in.
float seconds_f32(std::chrono::nanoseconds duration) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return static_cast<float>(whole.count()) +
           static_cast<float>((duration - whole).count()) / 1e9F;
}

}  // namespace

boost::asio::awaitable<Result<void>> build_lrcat_index(LrcatIndexRequest request,
                                                       LrcatIndexBuildContext context,
                                                       LrcatIndexEventSink sink) {
    const Span span(Level::Info, kTarget, "build_lrcat_index");
    if (!context.semaphore || !context.environment || !context.blocking) {
        co_return Error("a catalog index build needs a semaphore, a data folder and a pool");
    }
    const std::string index_id = request.index_id;
    rurerizivo::lrcat_query::IndexBuildServices services{
        context.environment->derived_data_dir, *context.semaphore, *context.blocking, {}, {}};
    services.now = context.now;
    services.publish_start =
        [&sink, &index_id](const LrcatIndexStart& start) -> boost::asio::awaitable<Result<void>> {
        co_return sink.send({index_id, start});
    };
    services.publish_progress = [&sink, &index_id](const LrcatIndexProgress& progress)
        -> boost::asio::awaitable<Result<void>> { co_return sink.send({index_id, progress}); };

    LrcatIndexResult result = co_await build_index_and_scan_for_files(request, services);

    const bool succeeded = std::holds_alternative<LrcatIndexSuccess>(result.outcome);
    TAVO_DEBUG(kTarget, "{} building .lrcat index {} in {:.6f} seconds",
               succeeded ? "Finished" : "Failed", debug_text(request),
               seconds_f32(result.run.indexing_duration));
    if (const auto* failure = std::get_if<LrcatIndexFailure>(&result.outcome)) {
        TAVO_WARN(kTarget, "Failed to index lrcat at {} with index_id {}: {}, {}",
                  base::debug_quoted(request.lrcat_path.native()), index_id,
                  "Failed to create index for lrcat", failure->reason_detail);
    }
    co_return sink.send({index_id, std::move(result)});
}

}  // namespace tavo::engine::catalogs
