/*
 * Runs one catalog index build from request to completion event, and bounds what the front-end is
 * sent of it. The coroutine takes the folder's hold and permit, then passes the build to the
 * catalog lane, where the start and progress callbacks send their events through a copy of the
 * sink. Those callbacks share one heap-held record, in which the start must come before any
 * progress. Failures of the hold, the lane, the build or the placing all become the outcome of the
 * completion event, which the coroutine sends last, once the lane's work has ended.
 */
#include "engine/catalogs/lrc_catalog_indexing.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/concurrency/awaitable.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/sse/notifier.hpp"
#include "engine/sse/system_events.hpp"
#include "rurerizivo/catalog_lane.hpp"
#include "rurerizivo/index_build_job.hpp"
#include "rurerizivo/index_paths.hpp"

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
    // A null notifier is accepted: the event is dropped and the send still succeeds, so a build
    // does not fail for want of an event stream.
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
    // Built up field by field instead of copied and trimmed, so a huge list of missing images is
    // not copied first. A count added to LrcatIndexSuccess has to be copied here too, or the event
    // carries its default value.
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
        // The size is added before the test, so the path that crosses the limit is left out and
        // ends the list, even if shorter ones follow. Paths of 600,000 and 500,000 bytes make
        // 1,100,000, over 1,048,576, so only the first is kept; a first path over the limit leaves
        // the list empty.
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
                // Only the event stream gets the shortened list; a channel receiver gets the
                // completion with every missing image.
                sse::notify_lrcat_index_completed(notifier, event.index_id,
                                                  completion_for_event(payload));
            }
        },
        event.payload);
}

namespace {

// A duration in seconds as a 32-bit float, the precision the build reports it in.
float seconds_f32(std::chrono::nanoseconds duration) {
    // Whole seconds and the remainder are converted apart and then added: 2,500,000,000 ns gives 2
    // + 500,000,000 / 1e9 = 2.5.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return static_cast<float>(whole.count()) +
           static_cast<float>((duration - whole).count()) / 1e9F;
}

// From one look at the build's clock to a later one; nothing when the clock went back.
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point from,
                               std::chrono::steady_clock::time_point to) {
    return to > from ? std::chrono::nanoseconds(to - from) : std::chrono::nanoseconds(0);
}

// Builds the index in the catalog reader and, when it succeeds, puts it in place.
std::variant<LrcatIndexSuccess, LrcatIndexFailure> build_and_place(
    const LrcatIndexRequest& request, const std::filesystem::path& root,
    const std::filesystem::path& folder, const rurerizivo::IndexBuildLines& lines,
    const rurerizivo::CatalogJobCancel& cancel) {
    // Failure comes in two layers. An error result means the job gave no outcome and is turned
    // into a failure here; a good result may still hold the build's own failure, which is returned
    // as it is with nothing placed.
    auto built = rurerizivo::build_index_apart(request, root, lines, &cancel);
    if (!built.ok()) {
        const Error error = std::move(built).error().context("Failed to build index for .lrcat");
        return LrcatIndexFailure{error.message(), error.chain()};
    }
    if (std::holds_alternative<LrcatIndexSuccess>(*built)) {
        // The built index is found by the name derived from the request's id. If it cannot be
        // placed, a build that succeeded is reported as failed.
        auto placed = rurerizivo::lrcat_query::place_built_index(
            folder, rurerizivo::lrcat_query::index_building_name(request.index_id));
        if (!placed.ok()) {
            return LrcatIndexFailure{placed.error().message(), placed.error().chain()};
        }
    }
    return std::move(built).value();
}

}  // namespace

boost::asio::awaitable<Result<void>> build_lrcat_index(LrcatIndexRequest request,
                                                       LrcatIndexBuildContext context,
                                                       LrcatIndexEventSink sink) {
    namespace q = rurerizivo::lrcat_query;
    using Clock = q::IndexProgressStep::Clock;
    const Span span(Level::Info, kTarget, "build_lrcat_index");
    // The one exit that sends no completion event: the caller learns of it only from the returned
    // error.
    if (!context.semaphore || !context.environment || !context.blocking) {
        co_return Error("a catalog index build needs a semaphore, a data folder and a pool");
    }
    const std::string index_id = request.index_id;
    const std::filesystem::path root = context.environment->derived_data_dir;
    const std::filesystem::path folder = rurerizivo::lrcat_index_folder(root, request.lrcat_path);
    // Read before waiting for the folder and permit, while t1 is read after. With a wait of 3 s
    // and a build of 10 s, the total duration is 13 s and the indexing duration 10 s.
    const Clock::time_point t0 = context.now();
    rurerizivo::LrcatIndexRun run;
    run.batch_id = request.index_batch_id;
    run.requested_at = request.requested_at;
    run.lrcat_file = request.lrcat_path.native();

    std::optional<Clock::time_point> t1;
    std::variant<LrcatIndexSuccess, LrcatIndexFailure> outcome;
    // When the hold fails, t1 stays empty and no start event is sent; the completion then reports
    // an indexing duration of zero.
    auto held = co_await q::hold_index_build(folder, *context.semaphore);
    if (!held.ok()) {
        outcome = LrcatIndexFailure{held.error().message(), held.error().chain()};
    } else {
        t1 = context.now();
        // What the child's lines need, on the lane's thread: owned here, so that nothing they
        // touch goes with this frame should it end first.
        struct Build {
            rurerizivo::LrcatIndexRun run;
            Clock::time_point t0, t1;
            std::function<Clock::time_point()> now;
            LrcatIndexEventSink sink;
            std::string index_id;
            std::optional<q::IndexProgressStep> step;
        };
        auto build = std::make_shared<Build>(Build{run, t0, *t1, context.now, sink, index_id, {}});
        rurerizivo::IndexBuildLines lines;
        lines.start = [build](const LrcatIndexStart& figures) -> Result<void> {
            LrcatIndexStart start = figures;
            start.run = build->run;
            const auto now = build->now();
            start.run.total_duration = since(build->t0, now);
            start.run.indexing_duration = since(build->t1, now);
            // The step is a hundredth of the images and at least 1: 5,000 images give 50, while 40
            // would give 0 by integer division and are raised to 1.
            build->step.emplace(std::max<std::size_t>(start.total_image_count / 100, 1), build->run,
                                build->t0, build->t1, build->now);
            return build->sink.send({build->index_id, std::move(start)});
        };
        lines.progress = [build](std::size_t position, std::size_t total,
                                 std::size_t available) -> Result<void> {
            // The progress rule exists only once the start line has supplied the image total, so
            // progress that comes earlier is refused instead of reading an empty optional.
            if (!build->step) return Error("the index build sent progress before its start");
            auto item = build->step->step(position, total, available);
            // No item means that this position is not due to be reported, which counts as success
            // so that the build goes on.
            if (!item) return {};
            return build->sink.send({build->index_id, std::move(*item)});
        };
        // The held build (its folder lock and permit) goes with the work, so that a build whose
        // caller has gone keeps its folder until its child ends. It and the lines' sink are let
        // go at the work's end, on the lane's thread while this frame still waits, never later
        // when the lane drops the finished work: a permit given back or a sender ended then
        // would wake its waiter through an executor that may be gone.
        auto work = [request, root, folder, lines = std::move(lines), cancel = context.cancel,
                     held = std::make_shared<q::HeldIndexBuild>(std::move(held).value())]() mutable
            -> std::variant<LrcatIndexSuccess, LrcatIndexFailure> {
            // Placing the index happens inside this call, so the folder is still held while the
            // finished index is put in place.
            auto outcome = build_and_place(request, root, folder, lines, cancel);
            held.reset();
            lines = {};  // their sink, whose last sender's end wakes its receiver
            return outcome;
        };
        auto ran = co_await base::run_blocking(*rurerizivo::catalog_lane(), std::move(work),
                                               "lrcat_index_build");
        if (ran.ok()) {
            outcome = std::move(ran).value();
        } else {
            // The work returned no outcome, so one is made here and the caller still gets its
            // completion event.
            const Error error = ran.error().context("Failed to build index for .lrcat");
            outcome = LrcatIndexFailure{error.message(), error.chain()};
        }
    }
    // Read once for both durations, so they end at the same instant and differ only by the wait
    // before t1.
    const auto end = context.now();
    LrcatIndexResult result{run, std::move(outcome)};
    result.run.total_duration = since(t0, end);
    result.run.indexing_duration = t1 ? since(*t1, end) : std::chrono::nanoseconds(0);

    const bool succeeded = std::holds_alternative<LrcatIndexSuccess>(result.outcome);
    TAVO_DEBUG(kTarget, "{} building .lrcat index {} in {:.6f} seconds",
               succeeded ? "Finished" : "Failed", debug_text(request),
               seconds_f32(result.run.indexing_duration));
    if (const auto* failure = std::get_if<LrcatIndexFailure>(&result.outcome)) {
        TAVO_WARN(kTarget, "Failed to index lrcat at {} with index_id {}: {}, {}",
                  base::debug_quoted(request.lrcat_path.native()), index_id,
                  "Failed to create index for lrcat", failure->reason_detail);
    }
    // A closed channel is returned as this coroutine's error only here; a refused start or
    // progress event is handed back to the build through its callback.
    co_return sink.send({index_id, std::move(result)});
}

}  // namespace tavo::engine::catalogs
