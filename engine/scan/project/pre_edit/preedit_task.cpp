/*
 * Runs one project's pre-edit pass as a coroutine, handing database, model and file-system waits
 * to the blocking pool. It first settles the style, loader, photo list, model and XMP folder, then
 * fills one shared state and registers it so that on-demand renders can use it. An optional
 * streaming task works on its own strand until the scan signals ready; it is then stopped and
 * drained, or aborted, before the final pass starts. Paths that find nothing to do still wait for
 * that signal and return a null progress, while set-up errors return at once.
 */
#include "engine/scan/project/pre_edit/preedit_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/log.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/cache/thumbnail_cache.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/scan/project/pre_edit/asset_steps.hpp"
#include "engine/scan/project/pre_edit/final_pass.hpp"
#include "engine/scan/project/pre_edit/render_jpeg.hpp"
#include "engine/scan/project/pre_edit/run_context.hpp"
#include "engine/scan/project/pre_edit/service_loop.hpp"
#include "engine/scan/project/pre_edit/streaming.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/scan/scan_model_warmup.hpp"
#include "ml/edit/packed_model.hpp"
#include "query/projects.hpp"

namespace tavo::engine::scan::project::pre_edit {

namespace asio = boost::asio;

PreEditReady::PreEditReady() {
    // Capacity 1 is what keeps the permit single: three notifies before a wait leave one message,
    // so the first wait returns and a second one suspends until the next notify.
    auto [tx, rx] = base::mpsc::bounded<std::monostate>(1);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

void PreEditReady::notify() {
    (void)tx_.try_send(std::monostate{});  // Full: a permit is already stored
}

asio::awaitable<void> PreEditReady::wait() {
    // Both ends live here, so the channel never closes: a receive is always a permit.
    auto permit = co_await base::async_recv(rx_);
    (void)permit;
}

namespace {

base::Error setup_failed(const base::Error& cause) {
    return base::Error(fmt::format("Pre-edit setup failed: {}", cause.chain()));
}

}  // namespace

asio::awaitable<base::Result<scan::SharedPhaseProgress>> preedit_task(PreEditTaskInputs inputs) {
    // The inputs were taken by value, so the coroutine's frame owns them. This reference and the
    // later ones into the inputs stay valid across every suspension.
    const auto& context = *inputs.context;
    const auto project_id = inputs.project_id;
    auto& blocking = context.blocking_pool();

    // 1-2. The primary style, read before anything else is touched.
    auto read_style = [pool = context.pool,
                       project_id]() mutable -> base::Result<std::optional<data::PreEditStyle>> {
        auto conn = pool.get();
        if (!conn.ok())
            return std::move(conn).error().context(
                "Failed to get DB connection for pre-edit styles");
        auto style = query::projects::select_project_primary_style(**conn, project_id);
        if (!style.ok())
            return std::move(style).error().context("Failed to load persisted primary style");
        // An empty optional is a success that means no style is set. It must stay apart from an
        // error, because the caller skips the pass for the first and reports a failed set-up for
        // the second.
        if (!*style) return std::optional<data::PreEditStyle>();
        return **style;
    };
    auto primary =
        co_await base::run_blocking(blocking, std::move(read_style), "preedit_task::primary_style");
    if (!primary.ok()) co_return setup_failed(primary.error());
    // This lambda is itself a coroutine that reaches its captures through the closure object, so
    // the closure has to outlive the call. It does, being a local here that is awaited at once.
    // The default-built progress it returns is null.
    const auto nothing_to_do = [&]() -> asio::awaitable<base::Result<scan::SharedPhaseProgress>> {
        // The scan still reaches its pre-edit point before it marks the stage done.
        co_await inputs.ready->wait();
        co_return scan::SharedPhaseProgress{};
    };
    if (!*primary) {
        TAVO_INFO(kPreEditTarget, "No primary style configured, skipping pre-edit");
        co_return co_await nothing_to_do();
    }
    const data::PreEditStyle style = **primary;
    const auto& service = inputs.styled_render;
    std::shared_ptr<scan::PreEditModelLoader> loader;
    // Without a service the pass cannot run at all, so there is no waiting for a loader in that
    // case. A missing loader holder likewise falls through to the skip below.
    if (context.edit_model_loader) {
        loader = context.edit_model_loader->get();
        if (!loader && service) {
            // A scan resumed at start-up gets here before the edit operator is installed.
            TAVO_INFO(kPreEditTarget, "Waiting for the edit model loader before the auto pre-edit");
            loader = co_await context.edit_model_loader->wait_installed();
        }
    }
    if (!loader || !service) {
        TAVO_WARN(kPreEditTarget, "Edit model loader not yet installed; skipping auto pre-edit");
        co_return co_await nothing_to_do();
    }
    TAVO_INFO(kPreEditTarget, "Running auto pre-edit for project {} with primary style {}",
              project_id.to_hyphenated(), style.style_id.to_hyphenated());

    // 5-6. The whole project's photos, when it holds more than this scan saw.
    std::vector<data::AssetGroup> chosen =
        inputs.assets ? *inputs.assets : std::vector<data::AssetGroup>{};
    {
        // The size of the scan's own list goes along as the number of photos already known. A null
        // asset list counts as 0 known photos. The lambda copies the pool handle and that number,
        // so it borrows nothing from this frame while it runs on another thread.
        auto widen = [pool = context.pool, project_id, known = chosen.size()] {
            return widen_pre_edit_assets(pool, project_id, known);
        };
        auto widened =
            co_await base::run_blocking(blocking, std::move(widen), "preedit_task::widen");
        // There are three outcomes: an error keeps the scan's list with a warning, an empty
        // optional keeps it silently, and a value replaces it. A failed widening therefore never
        // ends the pass.
        if (!widened.ok()) {
            TAVO_WARN(kPreEditTarget, "{}; pre-edit falling back to this scan's asset list",
                      widened.error().chain());
        } else if (*widened) {
            TAVO_INFO(kPreEditTarget,
                      "Pre-edit widened from this scan's {} asset(s) to the project's {}",
                      chosen.size(), (*widened)->size());
            chosen = std::move(**widened);
        }
    }
    auto table = build_raw_files(chosen);

    // 7-8. The style's model, with all its sessions up.
    auto ensured = co_await service->ensure_model(style, loader);
    const auto model_id = loader->model_identifier(style);
    // Both the loaded model and its identifier are needed, since the state below stores the two
    // together. Lacking either one skips the pass without an error, so the scan goes on as if no
    // style were set.
    if (!ensured.model || !model_id) {
        TAVO_WARN(kPreEditTarget, "Primary style {} did not load, skipping pre-edit",
                  style.style_id.to_hyphenated());
        co_return co_await nothing_to_do();
    }
    // The wait blocks its thread, so it runs on the blocking pool and leaves the executor free.
    // The lambda holds its own handle to the model.
    auto sessions = [model = ensured.model] { ml::wait_for_full_session_set(*model); };
    auto waited = co_await base::run_blocking(blocking, std::move(sessions),
                                              "preedit_task::wait_for_full_session_set");
    if (!waited.ok())
        co_return setup_failed(
            waited.error().context("Waiting for the edit model's full session set failed"));

    // 9. The style's XMP folder.
    const auto& workspace = inputs.edit_environment->edit_workspace_dir;
    const auto xmp_dir = cache::auto_pre_edit_asset_dir(workspace, project_id, style.style_id);
    TAVO_DEBUG(kPreEditTarget, "Creating auto pre-edit XMP directory at {}", xmp_dir.string());
    // A folder left by an earlier pass is no error, as create_directories succeeds on an existing
    // directory. The error_code form turns a file-system failure into a result instead of an
    // exception.
    auto create = [xmp_dir]() -> base::Result<void> {
        std::error_code ec;
        std::filesystem::create_directories(xmp_dir, ec);
        if (ec) return base::Error(ec.message());
        return {};
    };
    auto made = co_await base::run_blocking(blocking, std::move(create), "preedit_task::xmp_dir");
    if (!made.ok())
        co_return setup_failed(made.error().context("Creating auto pre-edit XMP directory failed"));

    // 10. The pass's state, reachable by the service's on-demand renders while it runs.
    auto state = std::make_shared<ProjectPreEditState>();
    // Every field is filled before the state is registered below, because from then on renders on
    // other threads may read it.
    state->project_id = project_id;
    state->primary_style = style;
    state->model = ensured.model;
    state->model_id = *model_id;
    state->raw_files = std::move(table.raw_files);
    // Built from the state's copy of the table, since the local one has just been moved from.
    // Swapping these two steps would give no paths.
    state->xmp_paths = build_xmp_paths(state->raw_files, workspace, project_id, style.style_id);
    const auto& requests = service->request_services();
    // The fallback is an aliasing pointer with an empty owner: it points at the context's pool but
    // keeps nothing alive. That pool has to outlive whatever holds this pointer. The two cache
    // pointers below are made the same way from process-wide instances.
    auto render_pool =
        requests.blocking ? requests.blocking
                          : std::shared_ptr<base::BlockingPool>(std::shared_ptr<void>(), &blocking);
    state->jpeg = std::make_shared<const PreEditJpegContext>(PreEditJpegContext{
        .settings = inputs.edit_environment,
        .blocking = render_pool,
        .db = context.pool,
        .project_id = project_id,
        .notifier = context.events,
        .previews = std::shared_ptr<cache::AssetDataCache>(std::shared_ptr<void>(),
                                                           &cache::AssetDataCache::shared()),
        .thumbnails = std::shared_ptr<cache::ThumbnailCache>(std::shared_ptr<void>(),
                                                             &cache::ThumbnailCache::shared()),
        .bgu_stats = context.bgu_reference_stats,
    });
    state->intermediate_dngs = service->intermediate_dngs();
    state->derived_data_dir = inputs.edit_environment->derived_data_dir;
    auto progress = std::make_shared<PreEditProgress>();
    // The total is the size of the RAW table, not of the chosen photo list. The ids marked done at
    // the end come from the same table, so the two agree.
    progress->start(state->raw_files.size(), context.pool, context.events, project_id, render_pool);
    service->register_pre_edit_state(state);
    auto run = std::make_shared<PreEditRunContext>(service, state, std::move(table.order), progress,
                                                   context.events);

    // Run.
    const auto settings = context.flags.auto_pre_edit_settings();
    // Missing settings count as a disabled final pass, and that turns streaming off too.
    const bool final_pass = settings && settings->final_pass;
    // The post-processor the final pass and the stream share.
    std::shared_ptr<ml::OnnxModelSlot> post_processor;
    std::optional<base::Error> post_processor_failure;
    // The post-processor is either built here or taken ready-made. A failed build is remembered
    // instead of returned: it rules out streaming and later the final pass, but the pass still
    // runs to its end and completes its progress.
    if (auto resources = service->serve_resources()) {
        if (resources->build_post_processor) {
            auto made_post = resources->build_post_processor();
            if (made_post.ok()) {
                post_processor = std::move(*made_post);
            } else {
                post_processor_failure = std::move(made_post).error();
            }
        } else {
            post_processor = resources->post_processor;
        }
    }
    // Engaged only when a streaming task has really been spawned, so the code after the ready
    // signal uses it to tell whether there is anything to stop and drain.
    std::optional<base::StopSource> stream_stop;
    std::shared_ptr<base::oneshot::Receiver<StreamingCounts>> stream_done;
    // Aborts the streaming task: its pending wait throws and its loop ends (no summary).
    auto stream_abort = std::make_shared<asio::cancellation_signal>();
    // The streaming task's own strand: the abort is emitted there, in turn with its steps.
    const auto stream_strand = asio::make_strand(co_await asio::this_coro::executor);
    if (final_pass && settings->streaming) {
        const auto concurrency = streaming_concurrency(
            std::getenv("TAVO_AI_PREEDIT_STREAM_PARALLEL"), service->serving_width());
        std::optional<xmp::XmpPacket> common_xmp;
        bool streams = true;
        if (concurrency == 0) {
            TAVO_INFO(kPreEditTarget,
                      "Streaming pre-edit disabled by TAVO_AI_PREEDIT_STREAM_PARALLEL=0");
            streams = false;
        } else if (state->model->pre_applied_parameters) {
            // A model without pre-applied parameters streams with no common XMP. Only parameters
            // that are present but fail to parse switch streaming off.
            auto parsed = xmp::XmpPacket::try_from_str(*state->model->pre_applied_parameters);
            if (!parsed.ok()) {
                TAVO_WARN(kPreEditTarget,
                          "Streaming pre-edit disabled: generating common XMP failed: {}",
                          parsed.error().chain());
                streams = false;
            } else {
                common_xmp = std::move(parsed).value();
            }
        }
        if (streams && post_processor_failure) {
            TAVO_WARN(kPreEditTarget,
                      "Streaming pre-edit disabled: building post-processor failed: {}",
                      post_processor_failure->chain());
            streams = false;
        }
        if (streams) {
            TAVO_INFO(kPreEditTarget,
                      "Streaming tentative pre-edit for project {} style {} (concurrency {})",
                      project_id.to_hyphenated(), style.style_id.to_hyphenated(), concurrency);
            stream_stop.emplace();
            auto [tx, rx] = base::oneshot::channel<StreamingCounts>();
            stream_done = std::make_shared<base::oneshot::Receiver<StreamingCounts>>(std::move(rx));
            StreamingInputs streaming{
                run,         std::move(common_xmp),    post_processor, stream_stop->token(),
                concurrency, service->serving_width(), nullptr};
            // The pointer addresses only the ready flag but shares ownership of the whole warm-up
            // object, so the flag stays valid for as long as the streaming task reads it. Without
            // a warm-up it stays null.
            if (context.model_warmup)
                streaming.models_ready = std::shared_ptr<const std::atomic<bool>>(
                    context.model_warmup, &context.model_warmup->ready);
            // The completion handler also runs when the task ends by an exception, then with
            // default counts, so the receiver below is woken either way. It holds the cancellation
            // signal as well, which keeps the slot valid until the task has ended.
            asio::co_spawn(
                stream_strand, run_streaming_pre_edit(std::move(streaming)),
                asio::bind_cancellation_slot(
                    stream_abort->slot(),
                    [tx = std::move(tx), stream_abort](
                        std::exception_ptr, StreamingCounts counts) mutable { tx.send(counts); }));
        }
    }
    // Streaming renders proceed while this waits; the final pass must not start before the scan
    // has reached its pre-edit point.
    co_await inputs.ready->wait();
    if (stream_stop) {
        using namespace boost::asio::experimental::awaitable_operators;
        // The stop is requested before the timer is armed, so the whole drain time is left for
        // work in progress. With the default of 120 seconds, a task that ends after 5 gives index
        // 0 and cancels the timer, while one still busy at 120 gives index 1 and is aborted.
        stream_stop->request_stop();
        asio::steady_timer drain(co_await asio::this_coro::executor, inputs.stream_drain_time);
        auto drained =
            co_await (base::async_recv(*stream_done) || drain.async_wait(asio::use_awaitable));
        if (drained.index() == 1) {
            TAVO_WARN(kPreEditTarget, "Streaming pre-edit did not drain in time; aborting");
            // The final pass below starts whether or not the aborted task has ended yet.
            asio::post(stream_strand,
                       [stream_abort] { stream_abort->emit(asio::cancellation_type::terminal); });
        }
    }
    if (!stream_stop && !final_pass) {
        TAVO_INFO(kPreEditTarget,
                  "Auto pre-edit final pass disabled for project {}; styled renders stay on demand",
                  project_id.to_hyphenated());
        co_return progress->shared();
    }
    {
        // The reply's content is dropped; awaiting it makes sure the flush is over before the
        // final pass begins.
        auto flushed = progress->flush();
        (void)co_await base::async_recv(flushed);
    }
    // Failures here are logged and not returned. Control still reaches the marking below, and the
    // caller gets the progress as a success.
    if (post_processor_failure) {
        TAVO_WARN(kPreEditTarget, "Auto pre-edit final pass failed for project {}: {}",
                  project_id.to_hyphenated(), post_processor_failure->chain());
    } else {
        auto finished = co_await run_pre_edit_final_pass(run, std::move(post_processor));
        if (!finished.ok())
            TAVO_WARN(kPreEditTarget, "Auto pre-edit final pass failed for project {}: {}",
                      project_id.to_hyphenated(), finished.error().chain());
    }
    std::vector<base::Uuid> ids;
    for (const auto& [asset_id, record] : state->raw_files) ids.push_back(asset_id);
    progress->mark_all_done(ids);
    TAVO_INFO(kPreEditTarget, "Auto pre-edit processing complete for project {}",
              project_id.to_hyphenated());
    co_return progress->shared();
}

}  // namespace tavo::engine::scan::project::pre_edit
