/*
 * Runs the face grouping from a coroutine and brings the face crop cache in line with its outcome.
 * A project that passes both checks gets a job on the blocking pool, and the coroutine waits there
 * without holding its own thread. The job and its progress reporter share one interruption flag,
 * so setting it reaches both. Errors and exceptions come back as one failed result, which is
 * logged; a success goes on to clear the cache, start the new crops and log the identity count, in
 * that order.
 */
#include "engine/scan/people_identification.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/progress.hpp"
#include "feature-flags/feature_flag.hpp"

namespace tavo::engine::scan {

namespace {

using base::log::Level;
constexpr const char* kTarget = people::kPeopleTarget;

}  // namespace

boost::asio::awaitable<void> identify_people(std::shared_ptr<const ScanContext> context,
                                             base::Uuid project_id, data::ProjectType project_type,
                                             PeopleIdentificationServices services) {
    const std::string project = project_id.to_hyphenated();
    if (project_type != data::ProjectType::Local) co_return;
    if (!context->flags.is_enabled(feature_flags::FeatureFlagKind::FaceEmbeddingV2)) co_return;

    // The job keeps its own handles: when this task is cancelled, it runs to its end alone
    // and its result is dropped.
    auto interrupted =
        context->interrupted ? context->interrupted : std::make_shared<std::atomic<bool>>(false);
    // No slot is passed, so the reporter makes its own and its phases never replace a counter that
    // other tasks share.
    auto progress = std::make_shared<ScanPhaseReporter>(context->pool, context->events, project_id,
                                                        interrupted);
    auto job = [pool = context->pool, project_id, interrupted, progress,
                pipeline = services.pipeline]() -> base::Result<people::IdentificationOutcome> {
        try {
            return pipeline(pool, project_id, *interrupted, *progress);
        } catch (...) {
            // Turning the exception into an error lets the failure branch below handle both cases,
            // and keeps it from reaching the scan through the await.
            return base::Error("People identification task panicked");
        }
    };
    // `services.blocking` must point to a live pool by now: a default-made
    // PeopleIdentificationServices holds null. Projects turned away above never get this far.
    auto running = base::run_blocking(*services.blocking, std::move(job), "identify_people");
    auto outcome = co_await std::move(running);

    if (!outcome.ok()) {
        base::log::Span span(Level::Info, kTarget, "identify_people", {{"project_id", project}});
        if (base::log::enabled(Level::Warn, kTarget))
            base::log::write(Level::Warn, kTarget,
                             fmt::format("people identification at end of scan failed: {}",
                                         outcome.error().chain()),
                             {{"project_id", project}});
        co_return;
    }

    // The crops were cut for the old grouping.
    auto clearing = services.crops.crops->clear();
    // The clearing has to end before the pre-population starts, or it could drop crops that were
    // just cut for the new faces.
    co_await std::move(clearing);
    if (!outcome->display_faces.empty()) {
        const auto executor = co_await boost::asio::this_coro::executor;
        cache::spawn_prepopulate_display_crops(executor, outcome->display_faces, context->pool,
                                               services.crops);
    }
    base::log::Span span(Level::Info, kTarget, "identify_people", {{"project_id", project}});
    if (base::log::enabled(Level::Info, kTarget))
        base::log::write(
            Level::Info, kTarget, "people identification completed at end of scan",
            {{"project_id", project}, {"identity_count", std::to_string(outcome->identity_count)}});
}

}  // namespace tavo::engine::scan
