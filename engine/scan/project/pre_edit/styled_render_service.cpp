/*
 * Answers a client's styled request without waiting for a render, and connects the parts of the
 * service to each other. A request is checked against the caller's files, then for producibility,
 * then against the database, and is queued only when none of these settles it. A loaded model
 * feeds back into the queue, the hooks and the backfill, so that work which failed for want of it
 * can start again. Calls that hand out ownership of the service need it to be held by a shared
 * pointer already.
 */
#include "engine/scan/project/pre_edit/styled_render_service.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/scan/project/pre_edit/blocking_step.hpp"
#include "engine/scan/project/pre_edit/tentative.hpp"
#include "features/active_asset_priority.hpp"

namespace tavo::engine::scan::project::pre_edit {

namespace {

// Used for the log line only: a negative span becomes 0 and fractions are cut off, so 1999
// microseconds logs as 1.
long long request_ms(std::chrono::steady_clock::duration d) {
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The model clock the parts read: the one given, else the steady clock.
ModelLoading with_clock(ModelLoading loading) {
    // A clock that was given is kept, so the back-off and the model cache read the same time
    // source.
    if (!loading.now) loading.now = [] { return std::chrono::steady_clock::now(); };
    return loading;
}

// Forwards each question to the queue when it is asked, so the answers follow the queue's present
// state and are not a snapshot. Holding the service by shared pointer keeps that queue alive for
// as long as a render holds this object.
class ServiceLiveLane final : public LiveLaneQueries {
  public:
    explicit ServiceLiveLane(std::shared_ptr<StyledRenderService> service)
        : service_(std::move(service)) {}
    [[nodiscard]] bool should_yield(const base::Uuid& asset_id,
                                    const base::Uuid& style_id) const override {
        return service_->queue().should_yield(asset_id, style_id);
    }
    [[nodiscard]] bool is_wanted_nearby(const base::Uuid& asset_id,
                                        const base::Uuid& style_id) const override {
        return service_->queue().is_wanted_nearby(asset_id, style_id);
    }

  private:
    std::shared_ptr<StyledRenderService> service_;
};

}  // namespace

// Members are initialised in the order they are declared, and this relies on it: `model_loading`
// is read for the queue and copied for the back-off before it is moved into the model cache. The
// callbacks capture `this` and reach `backfill_`, which is built after the parts that hold them,
// so they must not run during construction.
StyledRenderService::StyledRenderService(std::shared_ptr<IntermediateDngCells> intermediate_dngs,
                                         ModelLoading model_loading, StyledRequestServices requests)
    : intermediate_dngs_(std::move(intermediate_dngs)),
      queue_(model_loading.now ? model_loading.now : QueueClock{}),
      backoff_(with_clock(model_loading).now),
      models_(with_clock(std::move(model_loading)), backoff_,
              [this](const base::Uuid& style_id) { after_model_loaded(style_id); }),
      readiness_(std::move(requests), backoff_, models_),
      warming_(models_, backoff_),
      // The scan may have added photos or changed their renders.
      scans_([this] { backfill_.reset(); }),
      pre_edits_(intermediate_dngs_, [this] { backfill_.reset(); }),
      planner_(readiness_, queue_, backoff_, models_, pre_edits_, warming_),
      backfill_(planner_, models_, pre_edits_, scans_, readiness_, queue_, backoff_) {}

// The arguments are taken by value because the coroutine suspends, and references to the caller's
// objects could be gone when it resumes. Both 422 and 202 travel as errors; only a file that can
// be served is a success.
boost::asio::awaitable<base::Result<StyledRequestOutcome>>
StyledRenderService::queue_styled_request(base::Uuid project_id, base::Uuid asset_id,
                                          std::vector<data::File> files, data::PreEditStyle style,
                                          StyledRequestKind kind) {
    const auto asset_text = asset_id.to_hyphenated();
    const auto style_text = style.style_id.to_hyphenated();
    const auto& services = readiness_.services();
    // Each job holds the service and copies of what it reads: a request cancelled while a
    // job runs (its wait ends at once) frees neither under it.
    auto self = shared_from_this();
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures
    // twice.
    auto on_file_job = [files, style_id = style.style_id] {
        return has_styled_file(files, style_id);
    };
    auto on_file = co_await run_blocking_step(services.blocking, std::move(on_file_job),
                                              "styled_request::on_file");
    // A blocking step that failed is treated like a missing file here: the request goes on to the
    // later checks instead of ending with that error.
    if (on_file.ok() && *on_file) co_return StyledRequestOutcome::Ready;

    const auto t0 = std::chrono::steady_clock::now();
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures
    // twice.
    auto producible_job = [self, project_id, style, files] {
        // Only the yes or no leaves the job; the render context, with its loader and RAW path, is
        // dropped at once.
        return self->check_producible(project_id, style, files).has_value();
    };
    auto producible = co_await run_blocking_step(services.blocking, std::move(producible_job),
                                                 "styled_request::check_producible");
    if (!producible.ok() || !*producible) {
        co_return base::Error(
            fmt::format("style {} cannot be produced for asset {}", style_text, asset_text), 422);
    }
    // Splits the two logged times: with t0 at 0 ms, t1 at 40 and the log line at 55,
    // producible_check_ms is 40 and queue_ms is 15. The latter therefore includes the database
    // check as well as the queueing.
    const auto t1 = std::chrono::steady_clock::now();
    const auto producible_check = t1 - t0;

    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures
    // twice.
    auto ready_job = [self, asset_id, style_id = style.style_id] {
        return self->is_styled_render_ready(asset_id, style_id);
    };
    // Looks again, this time through the database, because the caller's file list may be older
    // than a render that has finished since.
    auto ready = co_await run_blocking_step(services.blocking, std::move(ready_job),
                                            "styled_request::is_styled_render_ready");
    if (!ready.ok()) co_return std::move(ready).error();
    const char* outcome = "ready";
    if (*ready) {
        // The render exists, so a request still waiting for it would only repeat the work.
        queue_.remove_live_entry(asset_id, style.style_id);
    } else {
        TAVO_DEBUG(kServiceTarget, "Queueing styled {} request: asset={} style={}", to_text(kind),
                   asset_text, style_text);
        std::optional<base::Uuid> active;
        // Without a focus source `active` stays empty and the request is queued all the same.
        if (services.active_asset) active = co_await services.active_asset->active_asset();
        queue_.enqueue_styled_request(asset_id, style, kind, active);
        outcome = "queued";
    }
    TAVO_INFO(kServiceTarget,
              "styled request: asset={} style={} producible_check_ms={} queue_ms={} outcome={}",
              asset_text, style_text, request_ms(producible_check),
              request_ms(std::chrono::steady_clock::now() - t1), outcome);
    if (*ready) co_return StyledRequestOutcome::ReadyRefresh;
    co_return base::Error(
        fmt::format("styled render for asset {} is still being generated", asset_text), 202);
}

std::shared_ptr<const LiveLaneQueries> StyledRenderService::live_lane_queries() {
    // shared_from_this throws std::bad_weak_ptr when no shared pointer owns the service.
    return std::make_shared<const ServiceLiveLane>(shared_from_this());
}

std::vector<data::PreEditStyle> StyledRenderService::plan_style_warming(
    const base::Uuid& project_id) {
    if (auto hooks = model_loaded_hooks(); hooks.reset_backfill) hooks.reset_backfill();
    // The load result is handed over whole, so a failed read reaches the planning step as an error
    // and not as an empty list.
    return warming_.plan(project_id, readiness_.load_project_styles(project_id));
}

void StyledRenderService::set_serving(std::shared_ptr<const StyledServeResources> resources,
                                      std::size_t width) {
    serve_resources_ = std::move(resources);
    // A width of 0 becomes 1, and the semaphore is made from the corrected value, so the reported
    // width and the number of slots agree.
    serving_width_ = std::max<std::size_t>(width, 1);
    serve_slots_ = base::AsyncSemaphore::make(serving_width_);
}

// The aliasing constructor of shared_ptr points at `scans_` but shares the service's reference
// count, since a member cannot be owned on its own.
ScanRegistration StyledRenderService::begin_project(const base::Uuid& project_id) {
    // The registration keeps the whole service alive, not only its registry.
    return ScanRegistry::begin(std::shared_ptr<ScanRegistry>(shared_from_this(), &scans_),
                               project_id);
}

// The failures are cleared before the backfill is reset, so that a new round does not start
// against the old ones.
void StyledRenderService::after_model_loaded(const base::Uuid& style_id) {
    // Renders that failed for want of the model may be tried again.
    queue_.clear_render_failures_for_style(style_id);
    // One copy serves all three hooks, so hooks replaced meanwhile take effect from the next model
    // load and are never mixed with these.
    const auto hooks = model_loaded_hooks();
    if (hooks.clear_render_failures_for_style) hooks.clear_render_failures_for_style(style_id);
    if (hooks.forget_persisted_styles) hooks.forget_persisted_styles();
    backfill_.reset();
    if (hooks.reset_backfill) hooks.reset_backfill();
}

ModelLoadedHooks StyledRenderService::model_loaded_hooks() const {
    // Returning a copy lets callers run the hooks unlocked; a hook that replaced the hooks while
    // this non-recursive mutex was held would deadlock.
    std::lock_guard lock(hooks_mu_);
    return hooks_;
}

void StyledRenderService::set_model_loaded_hooks(ModelLoadedHooks hooks) {
    std::lock_guard lock(hooks_mu_);
    hooks_ = std::move(hooks);
}

}  // namespace tavo::engine::scan::project::pre_edit
