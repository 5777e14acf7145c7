#include "engine/scan/project/pre_edit/styled_render_service.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/project/pre_edit/asset_steps.hpp"
#include "engine/scan/project/pre_edit/service_loop.hpp"
#include "engine/scan/project/pre_edit/state.hpp"
#include "engine/scan/project/pre_edit/tentative.hpp"
#include "features/active_asset_priority.hpp"
#include "query/assets.hpp"
#include "query/files.hpp"
#include "query/projects.hpp"

namespace tavo::engine::pre_edit {
namespace fs = std::filesystem;

namespace {

// What an initialisation attempt that produced no model hands back to the once-cell, so
// that the turn passes on; it never leaves ensure_model.
base::Error nothing_produced() { return base::Error("no edit model was produced"); }

std::chrono::seconds backoff_for(std::uint32_t failures) {
    if (failures <= 1) return std::chrono::seconds(5);
    if (failures == 2) return std::chrono::seconds(30);
    if (failures == 3) return std::chrono::seconds(120);
    return std::chrono::seconds(600);
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A styled file of the style that exists as a regular file.
bool has_styled_file(const std::vector<data::File>& files, const base::Uuid& style_id) {
    return std::any_of(files.begin(), files.end(), [&](const data::File& f) {
        return f.style_id && *f.style_id == style_id && is_regular_file(f.path);
    });
}

std::string style_list(const std::vector<data::PreEditStyle>& styles) {
    std::string out = "[";
    for (std::size_t i = 0; i < styles.size(); ++i) {
        if (i > 0) out += ", ";
        out += styles[i].style_id.to_hyphenated();
    }
    return out + "]";
}

// The primary style, then the warm styles, each style id once.
std::vector<data::PreEditStyle> ordered_styles(const PersistedStyles& stored) {
    std::vector<data::PreEditStyle> out;
    const auto add = [&](const data::PreEditStyle& style) {
        const bool known = std::any_of(out.begin(), out.end(),
                                       [&](const auto& s) { return s.style_id == style.style_id; });
        if (!known) out.push_back(style);
    };
    if (stored.primary_style) add(*stored.primary_style);
    for (const auto& warm : stored.warm_styles) add(warm);
    return out;
}

long long whole_ms(std::chrono::steady_clock::duration d) {
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

StyledRenderService::StyledRenderService(std::shared_ptr<IntermediateDngCells> intermediate_dngs,
                                         ModelLoading model_loading, StyledRequestServices requests)
    : intermediate_dngs_(std::move(intermediate_dngs)),
      model_loading_(std::move(model_loading)),
      requests_(std::move(requests)),
      queue_(model_loading_.now ? model_loading_.now : QueueClock{}) {
    if (!model_loading_.now) model_loading_.now = [] { return std::chrono::steady_clock::now(); };
    auto [tx, rx] = base::mpsc::unbounded<base::Uuid>();
    warm_tx_ = std::move(tx);
    warm_rx_.emplace(std::move(rx));
}

template <typename F>
auto StyledRenderService::blocking(F f, std::string name)
    -> boost::asio::awaitable<base::task_result_t<std::invoke_result_t<F&>>> {
    if (requests_.blocking)
        co_return co_await base::run_blocking(*requests_.blocking, std::move(f), std::move(name));
    co_return base::invoke_guarded(name, f);
}

base::Result<::tavo::db::PooledConnection> StyledRenderService::connection(
    std::string_view failure) {
    if (!requests_.pool) return base::Error(std::string(failure));
    auto conn = requests_.pool->get();
    if (!conn.ok()) return std::move(conn).error().context(std::string(failure));
    return conn;
}

boost::asio::awaitable<base::Result<StyledRequestOutcome>>
StyledRenderService::queue_styled_request(base::Uuid project_id, base::Uuid asset_id,
                                          std::vector<data::File> files, data::PreEditStyle style,
                                          StyledRequestKind kind) {
    const auto asset_text = asset_id.to_hyphenated();
    const auto style_text = style.style_id.to_hyphenated();
    // Each job holds the service and copies of what it reads: a request cancelled while a
    // job runs (its wait ends at once) frees neither under it.
    auto self = shared_from_this();
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto on_file_job = [files, style_id = style.style_id] {
        return has_styled_file(files, style_id);
    };
    auto on_file = co_await blocking(std::move(on_file_job), "styled_request::on_file");
    if (on_file.ok() && *on_file) co_return StyledRequestOutcome::Ready;

    const auto t0 = std::chrono::steady_clock::now();
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto producible_job = [self, project_id, style, files] {
        return self->check_producible(project_id, style, files).has_value();
    };
    auto producible =
        co_await blocking(std::move(producible_job), "styled_request::check_producible");
    if (!producible.ok() || !*producible) {
        co_return base::Error(
            fmt::format("style {} cannot be produced for asset {}", style_text, asset_text), 422);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const auto producible_check = t1 - t0;

    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto ready_job = [self, asset_id, style_id = style.style_id] {
        return self->is_styled_render_ready(asset_id, style_id);
    };
    auto ready = co_await blocking(std::move(ready_job), "styled_request::is_styled_render_ready");
    if (!ready.ok()) co_return std::move(ready).error();
    const char* outcome = "ready";
    if (*ready) {
        queue_.remove_live_entry(asset_id, style.style_id);
    } else {
        TAVO_DEBUG(kServiceTarget, "Queueing styled {} request: asset={} style={}", to_text(kind),
                   asset_text, style_text);
        std::optional<base::Uuid> active;
        if (requests_.active_asset) active = co_await requests_.active_asset->active_asset();
        queue_.enqueue_styled_request(asset_id, style, kind, active);
        outcome = "queued";
    }
    TAVO_INFO(kServiceTarget,
              "styled request: asset={} style={} producible_check_ms={} queue_ms={} outcome={}",
              asset_text, style_text, whole_ms(producible_check),
              whole_ms(std::chrono::steady_clock::now() - t1), outcome);
    if (*ready) co_return StyledRequestOutcome::ReadyRefresh;
    co_return base::Error(
        fmt::format("styled render for asset {} is still being generated", asset_text), 202);
}

namespace {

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

std::shared_ptr<const LiveLaneQueries> StyledRenderService::live_lane_queries() {
    return std::make_shared<const ServiceLiveLane>(shared_from_this());
}

base::Result<bool> StyledRenderService::is_styled_render_ready(const base::Uuid& asset_id,
                                                               const base::Uuid& style_id) {
    TAVO_TRY(auto conn, connection("Failed to get DB connection for styled wait"));
    TAVO_TRY(auto files, query::files::files_for_asset(*conn, asset_id));
    return has_styled_file(files, style_id);
}

base::Result<PersistedStyles> StyledRenderService::load_project_styles(
    const base::Uuid& project_id) {
    TAVO_TRY(auto conn, connection("Failed to get DB connection for persisted styles"));
    TAVO_TRY(auto stored, query::projects::select_project_styles(*conn, project_id));
    if (!stored) return PersistedStyles{};
    return PersistedStyles{std::move(stored->primary_style), std::move(stored->warm_styles)};
}

std::optional<StyledRenderContext> StyledRenderService::check_producible(
    const base::Uuid& project_id, const data::PreEditStyle& style,
    const std::vector<data::File>& files) {
    const auto style_text = style.style_id.to_hyphenated();
    if (model_failed_recently(style.style_id)) {
        TAVO_DEBUG(kServiceTarget,
                   "Styled request not producible: model for style {} failed to load recently",
                   style_text);
        return std::nullopt;
    }
    auto loader = model_loader();
    if (!loader) {
        TAVO_DEBUG(kServiceTarget, "Styled request not producible: no edit model loader yet");
        return std::nullopt;
    }
    auto raw = first_readable_raw_file(files);
    if (!raw) {
        TAVO_DEBUG(kServiceTarget, "Styled request not producible: no readable RAW file");
        return std::nullopt;
    }
    PersistedStyles stored;
    if (auto loaded = load_project_styles(project_id); loaded.ok()) {
        stored = std::move(*loaded);
    } else {
        TAVO_WARN(kServiceTarget, "Failed to load persisted styles for project {}: {}",
                  project_id.to_hyphenated(), loaded.error().chain());
    }
    // The project's own reference wins, so that the model it pins is the one rendered.
    std::optional<data::PreEditStyle> configured;
    if (stored.primary_style && stored.primary_style->style_id == style.style_id) {
        configured = stored.primary_style;
    } else {
        for (const auto& warm : stored.warm_styles) {
            if (warm.style_id == style.style_id) {
                configured = warm;
                break;
            }
        }
    }
    if (configured) return StyledRenderContext{std::move(loader), *configured, std::move(*raw)};
    if (loader->has_model_source(style)) {
        return StyledRenderContext{std::move(loader), style, std::move(*raw)};
    }
    TAVO_DEBUG(kServiceTarget,
               "Styled request not producible: style {} not configured for project {} and not "
               "otherwise resolvable",
               style_text, project_id.to_hyphenated());
    return std::nullopt;
}

std::optional<base::Uuid> StyledRenderService::current_project() const {
    std::lock_guard lock(registration_mu_);
    return current_project_;
}

void StyledRenderService::prerender_active_window(const base::Uuid& project_id,
                                                  const base::Uuid& active,
                                                  const std::vector<base::Uuid>& window) {
    const std::string project = project_id.to_hyphenated();
    bool project_changed = false;
    {
        WindowReport report{project_id, active, window};
        std::lock_guard lock(registration_mu_);
        project_changed = !current_project_ || *current_project_ != project_id;
        // The backfill works on the project the user has open.
        current_project_ = project_id;
        if (last_window_report_ == report) return;
        last_window_report_ = std::move(report);
    }
    if (project_changed) request_style_warm(project_id);

    auto stored = load_project_styles(project_id);
    if (!stored.ok()) {
        TAVO_WARN(kServiceTarget, "Failed to load styles to pre-render for project {}: {}", project,
                  stored.error().chain());
        return;
    }
    const auto styles = ordered_styles(*stored);
    if (styles.empty()) return;

    std::vector<base::Uuid> assets{active};
    for (const auto& id : window) {
        if (std::find(assets.begin(), assets.end(), id) == assets.end()) assets.push_back(id);
    }
    std::vector<data::Asset> rows;
    std::vector<data::File> files;
    {
        auto loaded = [&]() -> base::Result<void> {
            TAVO_TRY(auto conn, connection("Failed to get DB connection for window pre-render"));
            TAVO_TRY(rows, query::assets::assets_by_ids_chunked(*conn, assets));
            TAVO_TRY(files, query::assets::files_for_asset_ids_chunked(*conn, assets));
            return base::ok();
        }();
        if (!loaded.ok()) {
            TAVO_WARN(kServiceTarget,
                      "Failed to load window files to pre-render for project {}: {}", project,
                      loaded.error().chain());
            return;
        }
    }
    const bool loader_installed = model_loader() != nullptr;
    const auto pass = registered_pre_edit_context(project_id);
    // The style of the last photo beside the focus: a photo in another style than the one
    // before it is queued as the window's own request.
    std::optional<base::Uuid> previous_style;
    for (const auto& asset_id : assets) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const data::Asset& a) { return a.id == asset_id; });
        if (row == rows.end()) continue;
        std::optional<data::PreEditStyle> style = row->style;
        if (!style) style = stored->primary_style;
        if (!style) continue;
        if (queue_.live_entry_enqueued_at(asset_id, style->style_id)) continue;
        std::vector<data::File> own;
        for (const auto& f : files) {
            if (f.asset_id == asset_id) own.push_back(f);
        }
        const bool producible = loader_installed && first_readable_raw_file(own).has_value();
        if (model_failed_recently(style->style_id)) continue;
        // A photo the project's running pass renders in its style qualifies through the
        // pass, whose model is loaded already.
        const bool through_pass =
            pass && pass->style_id() == style->style_id && pass->raw_files.contains(asset_id);
        if (!producible && !through_pass) continue;
        if (has_styled_file(own, style->style_id)) continue;
        TAVO_DEBUG(kServiceTarget, "Queueing speculative styled render: asset={} style={}",
                   asset_id.to_hyphenated(), style->style_id.to_hyphenated());
        SpeculativeKind kind = SpeculativeKind::Speculative;
        if (asset_id != active) {
            const auto before = std::exchange(previous_style, style->style_id);
            if (before && *before != style->style_id) kind = SpeculativeKind::SpeculativeWindow;
        }
        queue_.queue_speculative_render(asset_id, *style, kind);
    }
}

base::Result<std::uint64_t> StyledRenderService::prerender_asset_styles(
    const base::Uuid& asset_id, const std::vector<data::PreEditStyle>& styles) {
    TAVO_TRY(auto conn, connection("Failed to get DB connection for preset pre-render"));
    TAVO_TRY(auto files, query::files::files_for_asset(*conn, asset_id));
    if (!first_readable_raw_file(files)) return std::uint64_t{0};
    std::uint64_t queued = 0;
    for (const auto& style : styles) {
        if (model_failed_recently(style.style_id)) continue;
        if (has_styled_file(files, style.style_id)) continue;
        if (queue_.live_entry_enqueued_at(asset_id, style.style_id)) continue;
        if (queue_.queue_speculative_render(asset_id, style, SpeculativeKind::Prerender)) ++queued;
    }
    return queued;
}

std::vector<data::PreEditStyle> StyledRenderService::plan_style_warming(
    const base::Uuid& project_id) {
    ModelLoadedHooks hooks;
    {
        std::lock_guard lock(hooks_mu_);
        hooks = hooks_;
    }
    if (hooks.reset_backfill) hooks.reset_backfill();
    std::vector<data::PreEditStyle> plan;
    if (auto stored = load_project_styles(project_id); stored.ok()) {
        plan = ordered_styles(*stored);
    } else {
        TAVO_WARN(kServiceTarget, "Failed to load styles to warm for project {}: {}",
                  project_id.to_hyphenated(), stored.error().chain());
    }
    TAVO_INFO(kServiceTarget, "Warming {} style(s) for project {}: {}", plan.size(),
              project_id.to_hyphenated(), style_list(plan));
    std::vector<base::Uuid> warm;
    for (std::size_t i = 0; i < plan.size() && i < kMaxWarmStyles; ++i)
        warm.push_back(plan[i].style_id);
    replace_warm_styles(std::move(warm));
    return plan;
}

void StyledRenderService::request_style_warm(const base::Uuid& project_id) {
    auto tx = warm_tx_;
    if (tx.try_send(base::Uuid(project_id)) != base::SendStatus::Sent) {
        TAVO_DEBUG(kServiceTarget, "styled-render service is gone; dropping warm request for {}",
                   project_id.to_hyphenated());
    }
}

void StyledRenderService::set_serving(std::shared_ptr<const StyledServeResources> resources,
                                      std::size_t width) {
    serve_resources_ = std::move(resources);
    serving_width_ = std::max<std::size_t>(width, 1);
    serve_slots_ = base::AsyncSemaphore::make(serving_width_);
}

namespace {

// The text a failed background task ended with, for its log line.
std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "opaque panic payload";
    }
}

}  // namespace

boost::asio::awaitable<void> StyledRenderService::run(base::StopToken shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    std::optional<base::mpsc::Receiver<base::Uuid>> rx;
    {
        std::lock_guard lock(warm_rx_mu_);
        rx = std::exchange(warm_rx_, std::nullopt);
    }
    if (!rx) co_return;
    auto executor = co_await boost::asio::this_coro::executor;
    // The loop runs on a strand of its own, so that a stop racing its waits cancels them on
    // the thread they run on. What it starts (warming, prefetches, serves) runs side by side
    // on the pool beneath that strand, each task on a strand of its own for the same reason.
    boost::asio::any_io_executor jobs = executor;
    if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
        jobs = strand->get_inner_executor();
    auto self = shared_from_this();
    auto live_count = queue_.subscribe_live_count();

    // The styles still to warm, one at a time: a new plan replaces what is left of the last.
    std::deque<data::PreEditStyle> warm_queue;
    bool warm_running = false;
    // The warm task's end, with its failure text when it failed.
    auto warm_done = base::mpsc::unbounded<std::optional<std::string>>();
    auto warm_done_tx = std::move(warm_done.first);
    auto warm_done_rx = std::move(warm_done.second);
    std::optional<Clock::time_point> next_backfill;
    std::shared_ptr<ml::OnnxModelSlot> post_processor;
    bool post_processor_built = false;
    struct Prefetch {
        base::Uuid asset_id;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::optional<Prefetch> prefetch;
    auto sweep_deadline = Clock::now() + kIdleModelAge;

    auto plan_warm = [&](base::Uuid project_id) -> boost::asio::awaitable<void> {
        auto job = [self, project_id] { return self->plan_style_warming(project_id); };
        auto plan = co_await blocking(std::move(job), "styled_render::plan_style_warming");
        warm_queue.clear();
        if (plan.ok()) warm_queue.assign(plan->begin(), plan->end());
    };
    auto start_warm = [&] {
        if (warm_running || warm_queue.empty()) return;
        auto style = std::move(warm_queue.front());
        warm_queue.pop_front();
        warm_running = true;
        auto body = [self, style = std::move(style)]() -> boost::asio::awaitable<void> {
            co_await self->warm_style(style);
        };
        boost::asio::co_spawn(boost::asio::make_strand(jobs), std::move(body),
                              [tx = warm_done_tx](std::exception_ptr failure) mutable {
                                  std::optional<std::string> text;
                                  if (failure) text = failure_text(failure);
                                  (void)tx.try_send(std::move(text));
                              });
    };
    auto warm_finished = [&](std::optional<std::string> failure) {
        warm_running = false;
        if (failure)
            TAVO_ERROR(kServiceTarget, "Background pre-edit style warm panicked: {}",
                       fmt::format("task styled_render::warm_style panicked: {}", *failure));
    };

    for (;;) {
        // 1-2. Warm requests already waiting, then the warm task.
        for (;;) {
            auto waiting = rx->try_recv();
            if (waiting.status() != base::RecvStatus::Value) break;
            co_await plan_warm(std::move(waiting).value());
        }
        for (;;) {
            auto done = warm_done_rx.try_recv();
            if (done.status() != base::RecvStatus::Value) break;
            warm_finished(std::move(done).value());
        }
        start_warm();

        if (serve_resources_) {
            // 3. One serve slot.
            auto slot = co_await (serve_slots_->acquire() || base::async_wait(shutdown));
            if (slot.index() == 1) break;
            auto permit = std::get<0>(std::move(slot));
            if (!permit) break;
            // 4-5. The most urgent request whose photo has no render running.
            std::optional<base::Uuid> active;
            if (requests_.active_asset) active = co_await requests_.active_asset->active_asset();
            if (const auto dropped = queue_.drop_stale_speculative(active); dropped > 0)
                TAVO_INFO(kServiceTarget,
                          "dropped {} speculative styled render(s): asset no longer active",
                          dropped);
            if (auto claim = queue_.claim_next(active)) {
                // 8. The intermediate DNG of the request likely to be served next.
                if (!prefetch || prefetch->asset_id == claim->asset_id ||
                    prefetch->finished->load()) {
                    prefetch.reset();
                    auto target = queue_.prefetch_target(claim->asset_id, active);
                    std::vector<base::Uuid> keep{claim->asset_id};
                    if (target) keep.push_back(target->asset_id);
                    intermediate_dngs_->retain_intermediate_dng_cells(keep);
                    if (target) {
                        auto finished = std::make_shared<std::atomic<bool>>(false);
                        prefetch = Prefetch{target->asset_id, finished};
                        boost::asio::co_spawn(
                            boost::asio::make_strand(jobs),
                            prefetch_intermediate_dng(self, target->asset_id, target->style),
                            [finished](std::exception_ptr) { finished->store(true); });
                    }
                }
                // 9. The post-processor, built on first need.
                if (!post_processor_built && serve_resources_->build_post_processor) {
                    auto built = serve_resources_->build_post_processor();
                    if (!built.ok()) {
                        TAVO_WARN(kServiceTarget,
                                  "styled-render service failed to build its post-processor, "
                                  "skipping styled request for asset {}: {}",
                                  claim->asset_id.to_hyphenated(), built.error().chain());
                        queue_.settle_claim(*claim);
                        permit->release();
                        continue;
                    }
                    post_processor = std::move(*built);
                    post_processor_built = true;
                } else if (!serve_resources_->build_post_processor) {
                    post_processor = serve_resources_->post_processor;
                }
                // 10. The serve task.
                StyledServeResources resources = *serve_resources_;
                resources.post_processor = post_processor;
                ServeTaskEnvironment environment;
                environment.serve = [self, resources =
                                               std::move(resources)](ClaimedStyledRequest claimed) {
                    return serve_styled_request(self, resources, std::move(claimed));
                };
                environment.active_asset =
                    [self]() -> boost::asio::awaitable<std::optional<base::Uuid>> {
                    if (!self->requests_.active_asset) co_return std::nullopt;
                    co_return co_await self->requests_.active_asset->active_asset();
                };
                base::spawn_detached(jobs, serve_claim(std::shared_ptr<StyledQueue>(self, &queue_),
                                                       std::move(environment), std::move(*claim),
                                                       std::move(*permit)));
                continue;
            }
            permit->release();

            // 6. Nothing to serve: a backfill step when one is due.
            if (!next_backfill || *next_backfill <= Clock::now()) {
                auto step = [self] { return self->backfill_step(); };
                auto queued = co_await blocking(std::move(step), "styled_render::backfill");
                if (!queued.ok()) {
                    TAVO_WARN(kServiceTarget, "Pre-edit backfill failed: {}",
                              queued.error().chain());
                    next_backfill = Clock::now() + kBackfillPause;
                } else if (*queued == 0) {
                    next_backfill = Clock::now() + kBackfillPause;
                } else {
                    next_backfill.reset();
                    continue;
                }
            }
        }

        // Wait for a change of the queue, a warm request, the warm task's end, 20 s or the
        // sweep, whichever comes first.
        const auto now_at = Clock::now();
        const auto until_sweep =
            sweep_deadline > now_at ? sweep_deadline - now_at : Clock::duration::zero();
        boost::asio::steady_timer idle(executor, std::min<Clock::duration>(kIdleWake, until_sweep));
        auto woke =
            co_await (base::async_changed(live_count) || base::async_wait_ready(*rx) ||
                      base::async_wait_ready(warm_done_rx) ||
                      idle.async_wait(boost::asio::use_awaitable) || base::async_wait(shutdown));
        if (woke.index() == 4) break;
        if (woke.index() == 0 && std::get<0>(woke) == base::RecvStatus::Closed) break;
        if (woke.index() == 1) {
            auto received = rx->try_recv();
            if (received.status() == base::RecvStatus::Closed) break;
            if (received.status() == base::RecvStatus::Value)
                co_await plan_warm(std::move(received).value());
        }
        if (Clock::now() >= sweep_deadline) {
            sweep_deadline = Clock::now() + kIdleModelAge;
            co_await sweep_idle_models();
        }
    }
    // Serve, warm and prefetch tasks already started run on; warm requests from now on are
    // dropped: the receiving side goes with this frame.
}

std::vector<base::Uuid> StyledRenderService::warm_styles() const {
    std::lock_guard lock(warm_mu_);
    return {warm_styles_.begin(), warm_styles_.end()};
}

void StyledRenderService::remember_style_template(
    const base::Uuid& style_id, std::shared_ptr<const StyleTemplate> style_template) {
    std::lock_guard lock(templates_mu_);
    style_templates_[style_id] = std::move(style_template);
}

std::shared_ptr<const StyleTemplate> StyledRenderService::style_template(
    const base::Uuid& style_id) const {
    std::lock_guard lock(templates_mu_);
    auto it = style_templates_.find(style_id);
    return it == style_templates_.end() ? nullptr : it->second;
}

void StyledRenderService::forget_style_template(const base::Uuid& style_id) {
    std::shared_ptr<const StyleTemplate> released;  // freed after the lock
    std::lock_guard lock(templates_mu_);
    auto it = style_templates_.find(style_id);
    if (it == style_templates_.end()) return;
    released = std::move(it->second);
    style_templates_.erase(it);
}

ScanRegistration& ScanRegistration::operator=(ScanRegistration&& other) noexcept {
    if (this != &other) {
        end();
        service_ = std::move(other.service_);
        project_id_ = other.project_id_;
    }
    return *this;
}

void ScanRegistration::end() {
    if (auto service = std::exchange(service_, nullptr)) service->end_project(project_id_);
}

ScanRegistration StyledRenderService::begin_project(const base::Uuid& project_id) {
    {
        std::lock_guard lock(scans_mu_);
        ++scans_[project_id];
    }
    return ScanRegistration(shared_from_this(), project_id);
}

void StyledRenderService::end_project(const base::Uuid& project_id) {
    {
        std::lock_guard lock(scans_mu_);
        auto it = scans_.find(project_id);
        if (it != scans_.end() && --it->second == 0) scans_.erase(it);
    }
    // The scan may have added photos or changed their renders.
    reset_backfill();
}

bool StyledRenderService::project_is_scanning(const base::Uuid& project_id) const {
    std::lock_guard lock(scans_mu_);
    return scans_.contains(project_id);
}

void StyledRenderService::register_pre_edit_state(
    const std::shared_ptr<ProjectPreEditState>& state) {
    TAVO_DEBUG(kServiceTarget, "Registered pre-edit pass for project {}: style {} x {} assets",
               state->project_id.to_hyphenated(), state->style_id().to_hyphenated(),
               state->raw_files.size());
    std::weak_ptr<ProjectPreEditState> replaced;  // released after the lock
    std::lock_guard lock(pre_edit_mu_);
    auto& entry = pre_edit_states_[state->project_id];
    replaced = std::exchange(entry, state);
}

void StyledRenderService::deregister_pre_edit_state(
    const std::shared_ptr<ProjectPreEditState>& state) {
    reset_backfill();
    std::lock_guard lock(pre_edit_mu_);
    auto it = pre_edit_states_.find(state->project_id);
    if (it == pre_edit_states_.end()) return;
    // Identity, not contents: a newer pass of the project keeps its entry. A released
    // entry can no longer be compared and is not this state either.
    if (it->second.owner_before(state) || state.owner_before(it->second)) return;
    pre_edit_states_.erase(it);
    // Registry lock first, cell table second: no other path takes them the other way.
    intermediate_dngs_->retain_intermediate_dng_cells({});
    TAVO_DEBUG(kServiceTarget, "Deregistered pre-edit pass for project {}",
               state->project_id.to_hyphenated());
}

std::shared_ptr<ProjectPreEditState> StyledRenderService::registered_pre_edit_context(
    const base::Uuid& project_id) const {
    std::lock_guard lock(pre_edit_mu_);
    auto it = pre_edit_states_.find(project_id);
    return it == pre_edit_states_.end() ? nullptr : it->second.lock();
}

void StyledRenderService::reset_backfill() {
    BackfillState dropped;  // its lists go after the lock
    std::lock_guard lock(backfill_mu_);
    dropped = std::exchange(backfill_, BackfillState{});
}

base::Result<std::vector<BackfillState::Candidate>>
StyledRenderService::collect_backfill_candidates(const base::Uuid& project_id) {
    TAVO_TRY(auto styles, load_project_styles(project_id));
    TAVO_TRY(auto conn, connection("Failed to get DB connection for pre-edit backfill"));
    TAVO_TRY(auto row, query::projects::select_project_by_id(*conn, project_id));
    if (!row) return std::vector<BackfillState::Candidate>{};
    const auto status = data::ProjectStatus::try_from(row->project.status);
    if (!status.ok() || !status->contains(data::ProjectStatus::SCANNED))
        return std::vector<BackfillState::Candidate>{};
    TAVO_TRY(auto groups, load_pre_edit_asset_groups(*conn, project_id));

    const auto window = queue_.window_snapshot();
    std::size_t anchor = 0;
    if (!window.empty()) {
        for (std::size_t i = 0; i < groups.size(); ++i) {
            if (groups[i].asset.id == window.front()) {
                anchor = i;
                break;
            }
        }
    }
    struct Ranked {
        std::size_t distance;
        BackfillState::Candidate candidate;
    };
    std::vector<Ranked> ranked;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& group = groups[i];
        const auto& style = group.asset.style ? group.asset.style : styles.primary_style;
        if (!style) continue;
        if (!first_readable_raw_file(group.files)) continue;
        if (has_styled_file(group.files, style->style_id)) continue;
        if (queue_.render_failure_count(group.asset.id, style->style_id) >= 2) continue;
        ranked.push_back({i > anchor ? i - anchor : anchor - i, {group.asset.id, *style}});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; });
    std::vector<BackfillState::Candidate> out;
    out.reserve(ranked.size());
    for (auto& r : ranked) out.push_back(std::move(r.candidate));
    return out;
}

base::Result<std::uint64_t> StyledRenderService::backfill_step() {
    const auto project = current_project();
    if (!project) return std::uint64_t{0};
    if (!model_loader()) return std::uint64_t{0};
    if (registered_pre_edit_context(*project)) return std::uint64_t{0};
    if (project_is_scanning(*project)) return std::uint64_t{0};

    std::lock_guard lock(backfill_mu_);
    if (backfill_.project == project) {
        const auto pending = std::exchange(backfill_.pending, {});
        bool progress = false;
        for (const auto& [asset_id, style_id] : pending) {
            if (queue_.live_entry_enqueued_at(asset_id, style_id)) {
                progress = true;
                continue;
            }
            TAVO_TRY(const bool ready, is_styled_render_ready(asset_id, style_id));
            if (ready) {
                progress = true;
            } else {
                queue_.record_render_failure(asset_id, style_id);
            }
        }
        if (!pending.empty() && !progress) {
            TAVO_DEBUG(kServiceTarget,
                       "Pre-edit backfill for project {} rendered nothing; waiting before the "
                       "next look",
                       project->to_hyphenated());
            return std::uint64_t{0};
        }
    } else {
        BackfillState dropped = std::exchange(backfill_, BackfillState{});
        backfill_.project = project;
    }

    if (backfill_.candidates.empty()) {
        if (backfill_.exhausted) return std::uint64_t{0};
        TAVO_TRY(auto found, collect_backfill_candidates(*project));
        if (found.empty()) {
            backfill_.exhausted = true;
            return std::uint64_t{0};
        }
        backfill_.candidates.assign(std::make_move_iterator(found.begin()),
                                    std::make_move_iterator(found.end()));
    }

    std::uint64_t queued = 0;
    while (!backfill_.candidates.empty() && queued < 4) {
        auto candidate = std::move(backfill_.candidates.front());
        backfill_.candidates.pop_front();
        const auto& style_id = candidate.style.style_id;
        if (queue_.live_entry_enqueued_at(candidate.asset_id, style_id)) continue;
        if (model_failed_recently(style_id)) continue;
        TAVO_TRY(const bool ready, is_styled_render_ready(candidate.asset_id, style_id));
        if (ready) continue;
        queue_.queue_speculative_render(candidate.asset_id, candidate.style,
                                        SpeculativeKind::Backfill);
        backfill_.pending.emplace_back(candidate.asset_id, style_id);
        ++queued;
    }
    if (queued == 0) return std::uint64_t{0};
    TAVO_INFO(kServiceTarget, "Backfilling {} styled render(s) for project {}, {} more listed",
              queued, project->to_hyphenated(), backfill_.candidates.size());
    return queued;
}

IntermediateDngCells::CellPtr StyledRenderService::once_cell(const base::Uuid& project_id,
                                                             const base::Uuid& asset_id) {
    return intermediate_dngs_->intermediate_dng_cell(project_id, asset_id);
}

void StyledRenderService::evict_idle_once_cells(const base::Uuid& project_id) {
    intermediate_dngs_->evict_idle(project_id);
}

std::size_t StyledRenderService::once_cell_count(const base::Uuid& project_id) const {
    return intermediate_dngs_->cell_count(project_id);
}

boost::asio::awaitable<std::size_t> StyledRenderService::sweep_idle_models() {
    const auto warm = warm_styles();
    std::vector<CachedModel> evicted;  // the models go after the lock
    {
        auto permit = co_await model_cache_lock_->acquire();
        const auto at = now();
        for (auto it = model_cache_.begin(); it != model_cache_.end();) {
            const bool is_warm = std::find(warm.begin(), warm.end(), it->first) != warm.end();
            if (!is_warm && it->second.last_used <= at &&
                at - it->second.last_used >= kIdleModelAge) {
                TAVO_INFO(kServiceTarget, "Evicting idle on-demand edit model for style {}",
                          it->first.to_hyphenated());
                forget_style_model_cell(it->first);
                evicted.push_back(std::move(it->second));
                it = model_cache_.erase(it);
            } else {
                ++it;
            }
        }
    }
    co_return evicted.size();
}

boost::asio::awaitable<bool> StyledRenderService::has_cached_model(base::Uuid style_id) {
    auto permit = co_await model_cache_lock_->acquire();
    co_return model_cache_.contains(style_id);
}

void StyledRenderService::forget_style_model_cell(const base::Uuid& style_id) {
    model_cells_.retain_if([&](const ModelCellKey& key) { return key.style_id != style_id; });
}

boost::asio::awaitable<LoadedEditModel> StyledRenderService::cached_model(base::Uuid style_id,
                                                                          ModelId model_id) {
    LoadedEditModel superseded;  // released after the lock
    auto permit = co_await model_cache_lock_->acquire();
    auto it = model_cache_.find(style_id);
    if (it == model_cache_.end()) co_return nullptr;
    if (it->second.model_id == model_id) {
        it->second.last_used = now();
        co_return it->second.model;
    }
    TAVO_INFO(kServiceTarget, "Cached model for style {} is superseded, reloading",
              style_id.to_hyphenated());
    superseded = std::move(it->second.model);
    model_cache_.erase(it);
    co_return nullptr;
}

boost::asio::awaitable<EnsuredModel> StyledRenderService::ensure_model(
    data::PreEditStyle style, std::shared_ptr<scan::PreEditModelLoader> loader) {
    const auto style_text = style.style_id.to_hyphenated();
    const auto model_id = loader ? loader->model_identifier(style) : std::nullopt;
    if (!model_id) {
        TAVO_WARN(kServiceTarget, "Style {} has no resolvable model, skipping", style_text);
        co_return EnsuredModel{nullptr, "loaded"};
    }
    if (auto hit = co_await cached_model(style.style_id, *model_id)) {
        co_return EnsuredModel{std::move(hit), "cache"};
    }

    const ModelCellKey key{style.style_id, *model_id};
    auto cell = model_cells_.get_or_create(key);
    // The cell's turn is held across the whole attempt: that is what makes the load
    // single-flight. An attempt that gives no model hands the turn to the next waiter.
    auto value = co_await cell->get_or_try_init(
        [&]() -> boost::asio::awaitable<base::Result<LoadedEditModel>> {
            auto model = co_await load_into_cache(style, *model_id, loader);
            if (!model) co_return nothing_produced();
            co_return model;
        });
    LoadedEditModel model = value.ok() ? *value : nullptr;
    const bool produced = model != nullptr;
    model_cells_.release(key, cell, [produced](long holders) { return !produced && holders > 2; });
    cell.reset();
    co_return EnsuredModel{std::move(model), "loaded"};
}

boost::asio::awaitable<LoadedEditModel> StyledRenderService::load_into_cache(
    const data::PreEditStyle& style, ModelId model_id,
    const std::shared_ptr<scan::PreEditModelLoader>& loader) {
    // A warm task or another request may have filled the cache while this one waited.
    if (auto hit = co_await cached_model(style.style_id, model_id)) co_return hit;

    const auto style_text = style.style_id.to_hyphenated();
    const auto started = now();
    auto loaded = co_await loader->load_model(style, model_loading_.context);
    if (!loaded.ok()) {
        TAVO_WARN(kServiceTarget, "Loading model for style {} failed: {}", style_text,
                  loaded.error().chain());
        record_model_load_failure(style.style_id);
        co_return nullptr;
    }
    if (!*loaded) {
        TAVO_WARN(kServiceTarget, "Style {} is not resolvable", style_text);
        co_return nullptr;
    }
    const auto finished = now();
    TAVO_INFO(kServiceTarget, "edit model for style {} loaded in {}ms", style_text,
              std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count());
    LoadedEditModel model = *loaded;
    {
        CachedModel replaced;  // an older entry's model goes after the lock
        auto permit = co_await model_cache_lock_->acquire();
        auto& entry = model_cache_[style.style_id];
        replaced = std::exchange(entry, CachedModel{model, finished, model_id});
    }
    after_model_loaded(style.style_id);
    co_return model;
}

void StyledRenderService::after_model_loaded(const base::Uuid& style_id) {
    {
        std::lock_guard lock(failures_mu_);
        model_load_failures_.erase(style_id);
    }
    // Renders that failed for want of the model may be tried again.
    queue_.clear_render_failures_for_style(style_id);
    ModelLoadedHooks hooks;
    {
        std::lock_guard lock(hooks_mu_);
        hooks = hooks_;
    }
    if (hooks.clear_render_failures_for_style) hooks.clear_render_failures_for_style(style_id);
    if (hooks.forget_persisted_styles) hooks.forget_persisted_styles();
    reset_backfill();
    if (hooks.reset_backfill) hooks.reset_backfill();
}

boost::asio::awaitable<void> StyledRenderService::warm_style(data::PreEditStyle style) {
    const auto style_text = style.style_id.to_hyphenated();
    bool hold_in_memory = false;
    {
        std::lock_guard lock(warm_mu_);
        hold_in_memory = warm_styles_.contains(style.style_id);
    }
    auto loader = model_loader();
    if (hold_in_memory) {
        if (!loader) {
            TAVO_DEBUG(kServiceTarget, "Not warming style {}: no edit model loader yet",
                       style_text);
            co_return;
        }
        (void)co_await ensure_model(std::move(style), std::move(loader));
        co_return;
    }
    if (!loader) co_return;
    if (loader->is_model_cached(style) || model_failed_recently(style.style_id)) co_return;
    TAVO_INFO(kServiceTarget, "Downloading edit model for style {} ahead of use", style_text);
    auto done = co_await loader->download_model(style, model_loading_.context);
    if (!done.ok()) {
        TAVO_WARN(kServiceTarget, "Failed to download edit model for style {} ahead of use: {}",
                  style_text, done.error().chain());
    }
}

void StyledRenderService::replace_warm_styles(std::vector<base::Uuid> style_ids) {
    std::lock_guard lock(warm_mu_);
    warm_styles_ = std::unordered_set<base::Uuid>(style_ids.begin(), style_ids.end());
}

void StyledRenderService::record_model_load_failure(const base::Uuid& style_id) {
    const auto at = now();
    std::lock_guard lock(failures_mu_);
    auto& failure = model_load_failures_[style_id];
    failure.last_failure = at;
    ++failure.count;
}

bool StyledRenderService::model_failed_recently(const base::Uuid& style_id) const {
    const auto at = now();
    std::lock_guard lock(failures_mu_);
    auto it = model_load_failures_.find(style_id);
    if (it == model_load_failures_.end() || it->second.count == 0) return false;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(at - it->second.last_failure);
    return age < backoff_for(it->second.count);
}

std::optional<ModelLoadFailure> StyledRenderService::model_load_failure(
    const base::Uuid& style_id) const {
    std::lock_guard lock(failures_mu_);
    auto it = model_load_failures_.find(style_id);
    if (it == model_load_failures_.end()) return std::nullopt;
    return it->second;
}

void StyledRenderService::set_model_loaded_hooks(ModelLoadedHooks hooks) {
    std::lock_guard lock(hooks_mu_);
    hooks_ = std::move(hooks);
}

std::shared_ptr<scan::PreEditModelLoader> StyledRenderService::model_loader() const {
    return model_loading_.loader_slot ? model_loading_.loader_slot->get() : nullptr;
}

}  // namespace tavo::engine::pre_edit
