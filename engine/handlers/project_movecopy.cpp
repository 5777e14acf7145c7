/*
 * Splits the request into a quick reply and a background job. The handler reads the body, spawns a
 * task holding its own copies of the handles and replies at once. The task awaits run_movecopy,
 * which sends database and file work to the blocking pool one job at a time and sorts each outcome
 * into the result's copied, moved or failed list. A failure before the first photo ends the run
 * with a request-level result instead of per-photo entries.
 */
#include "engine/handlers/project_movecopy.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/http/reply.hpp"
#include "engine/operators/asset_files.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::handlers::projects {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::projects";

// How many destinations and failures the log lines show.
constexpr std::size_t kLogListLimit = 10;

sse::MoveCopyResult whole_failure(const base::Error& error) {
    TAVO_ERROR(kTarget, "movecopy failed: {}", error.message());
    return sse::MoveCopyResult::request_failed(error.message());
}

}  // namespace

boost::asio::awaitable<sse::MoveCopyResult> run_movecopy(
    MoveCopy request, base::Uuid project_id, operators::OperatorBundle bundle,
    std::shared_ptr<base::BlockingPool> blocking) {
    // The level is tested first so that the destinations are not copied into a list when the line
    // would not be logged.
    if (base::log::enabled(base::log::Level::Info, kTarget)) {
        std::vector<std::string> destinations;
        for (const auto& [id, destination] : request.asset_ids_destinations) {
            destinations.push_back(destination);
        }
        TAVO_INFO(kTarget, "planning to movecopy {} files to destinations: {}",
                  request.asset_ids_destinations.size(),
                  operators::debug_list(destinations, kLogListLimit));
    }
    sse::MoveCopyResult result;

    auto lookup = [op = bundle.project, project_id] { return op->get(project_id); };
    auto project = co_await base::run_blocking(*blocking, std::move(lookup), "projects::get");
    if (!project.ok()) co_return whole_failure(project.error());
    // Checked before the pause below, so this early return leaves no pause to release.
    if (!project->available())
        co_return sse::MoveCopyResult::request_failed("project is unavailable");

    auto paused = co_await bundle.assets->pause_scanning();
    if (!paused.ok()) {
        co_return whole_failure(
            std::move(paused).error().context("could not pause scanning for the movecopy"));
    }
    // One photo at a time: each job is awaited before the next is queued, and the single pause
    // taken above covers the whole loop.
    for (const auto& entry : request.asset_ids_destinations) {
        const base::Uuid asset_id = entry.first;
        auto job = [op = bundle.assets, asset_id, destination = entry.second,
                    is_copy = request.is_copy] {
            return op->movecopy(asset_id, destination, is_copy);
        };
        auto outcome = co_await base::run_blocking(*blocking, std::move(job), "assets::movecopy");
        if (!outcome.ok()) {
            result.failed.emplace_back(asset_id, outcome.error().message());
        } else if (*outcome) {
            result.copied.emplace_back(asset_id, **outcome);
        } else {
            result.moved.push_back(asset_id);
        }
    }
    // Released before the failures are logged, as the file work is over by then.
    paused->release();

    if (!result.failed.empty() && base::log::enabled(base::log::Level::Error, kTarget)) {
        std::vector<std::string> messages;
        for (const auto& [id, message] : result.failed) messages.push_back(message);
        TAVO_ERROR(kTarget, "movecopy failed for {} files:\n{}", result.failed.size(),
                   operators::debug_list(messages, kLogListLimit));
    }
    co_return result;
}

filters::Task movecopy(const filters::ProjectsContext& context, base::Uuid project_id,
                       http::JsonApiDocument body) {
    // The span lives only inside this lambda, so it closes before the coroutine can suspend.
    auto request = [&] {
        base::log::Span span(base::log::Level::Info, kTarget, "movecopy",
                             {{"project_id", project_id.to_hyphenated()}});
        return MoveCopy::from_document(body);
    }();
    // A body that does not read is the client's mistake, never a crash report.
    if (!request.ok()) co_return std::move(request).error().with_status(400);

    auto executor = co_await boost::asio::this_coro::executor;
    auto task = [request = std::move(*request), project_id, bundle = context.bundle,
                 blocking = context.blocking,
                 notifier = context.notifier]() -> boost::asio::awaitable<void> {
        // The lambda is not mutable, so the captured request is const and run_movecopy gets a copy
        // of it.
        const auto request_id = request.request_id;
        auto result = co_await run_movecopy(request, project_id, bundle, blocking);
        // Without a notifier the photos are still processed; only the event is left out.
        if (notifier) sse::notify_movecopy_complete(*notifier, request_id, result);
    };
    // Nothing waits for the task: its outcome is the event.
    (void)base::spawn_task(executor, std::move(task), "movecopy");
    co_return http::Reply::empty(200);
}

}  // namespace tavo::engine::handlers::projects
