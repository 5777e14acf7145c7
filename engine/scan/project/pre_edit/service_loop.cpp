#include "engine/scan/project/pre_edit/service_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/cache/face_crop_cache.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/scan/project/pre_edit/intermediate_dng.hpp"
#include "engine/scan/project/pre_edit/state.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/sse/notifier.hpp"
#include "image/raw_preview.hpp"
#include "ml/edit/packed_model.hpp"

namespace tavo::engine::pre_edit {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t whole_ms(std::chrono::nanoseconds d) {
    return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string stats_suffix(const std::optional<StyledServeStats>& stats) {
    if (!stats) return {};
    return fmt::format(
        " setup_ms={} model_load_ms={} model_source={} kind={} queued_live={} queued_spec={} "
        "queued_demoted={} spec_oldest_ms={}",
        whole_ms(stats->setup), whole_ms(stats->model_load), stats->model_source, stats->kind,
        stats->queued_live, stats->queued_spec, stats->queued_demoted,
        whole_ms(stats->spec_oldest));
}

}  // namespace

std::optional<xmp::XmpPacket> CommonXmpCache::common_xmp(const base::Uuid& style_id,
                                                         const base::Uuid& model_id,
                                                         const std::string& text) {
    {
        std::lock_guard lock(m_mu);
        auto it = m_entries.find(style_id);
        if (it != m_entries.end() && it->second.model_id == model_id) {
            auto copy = it->second.document->clone();
            if (copy.ok()) return std::move(copy).value();
        }
    }
    // Parsed with no lock held.
    auto parsed = xmp::XmpPacket::try_from_str(text);
    if (!parsed.ok()) {
        TAVO_WARN(kPreEditTarget, "generating common XMP for tentative pre-edit failed: {}",
                  parsed.error().chain());
        return std::nullopt;
    }
    auto kept = parsed->clone();
    if (kept.ok()) {
        auto document = std::make_shared<const xmp::XmpPacket>(std::move(kept).value());
        std::shared_ptr<const xmp::XmpPacket> replaced;  // dropped after the lock
        std::lock_guard lock(m_mu);
        auto& entry = m_entries[style_id];
        replaced = std::exchange(entry.document, std::move(document));
        entry.model_id = model_id;
    }
    return std::move(parsed).value();
}

std::size_t CommonXmpCache::size() const {
    std::lock_guard lock(m_mu);
    return m_entries.size();
}

asio::awaitable<ServeOutcome> render_claimed_target(
    std::shared_ptr<StyledQueue> queue, std::shared_ptr<ProjectPreEditState> context,
    base::Uuid asset_id, base::Uuid style_id, std::shared_ptr<CommonXmpCache> common_xmps,
    std::shared_ptr<ml::OnnxModelSlot> post_processor, std::optional<StyledServeStats> stats) {
    const auto t0 = Clock::now();
    const auto enqueued_at = queue->live_entry_enqueued_at(asset_id, style_id);
    const auto entry = queue->find_entry(asset_id, style_id);
    const auto client_requested_at = entry ? entry->client_requested_at : std::nullopt;
    const std::string asset_text = asset_id.to_hyphenated();
    const std::string style_text = style_id.to_hyphenated();

    if (context->style_id() != style_id) {
        TAVO_ERROR(kPreEditTarget,
                   "Claimed styled target for asset {} carries style {}, but its render context "
                   "is for style {}; skipping",
                   asset_text, style_text, context->style_id().to_hyphenated());
        context->claims.release(asset_id, style_id);
        queue->remove_live_entry(asset_id, style_id);
        co_return ServeOutcome::Done;
    }

    const auto t1 = Clock::now();
    TentativeInputs inputs;
    if (context->model && context->model->pre_applied_parameters) {
        inputs.common_xmp = common_xmps->common_xmp(style_id, context->model_id,
                                                    *context->model->pre_applied_parameters);
    }
    const auto common_time = Clock::now() - t1;
    inputs.post_processor = std::move(post_processor);

    auto lane = std::make_shared<const QueueLiveLane>(queue);
    auto out = co_await render_tentative_pre_edit(context, lane, asset_id, std::move(inputs),
                                                  TentativeOptions{});
    const auto now = Clock::now();
    switch (out.kind) {
        case TentativeOutcomeKind::Rendered: {
            std::string queue_suffix;
            if (enqueued_at) {
                const QueueInstant claimed = stats ? stats->claimed_at : t0;
                queue_suffix =
                    fmt::format(" queue_wait_ms={} request_to_ready_ms={}",
                                whole_ms(claimed - *enqueued_at), whole_ms(now - *enqueued_at));
                if (client_requested_at)
                    queue_suffix +=
                        fmt::format(" client_wait_ms={}", whole_ms(now - *client_requested_at));
            }
            const auto& t = out.timings;
            TAVO_INFO(kPreEditTarget,
                      "tentative pre-edit ready: asset={} style={} lane=interactive total_ms={} "
                      "common_xmp_ms={} intermediate_dng_ms={} inference_ms={} "
                      "session_wait_ms={} xmp_ms={} render_ms={}{}{}",
                      asset_text, style_text, whole_ms(now - t0), whole_ms(common_time),
                      whole_ms(t.intermediate_dng), whole_ms(t.inference), whole_ms(t.session_wait),
                      whole_ms(t.xmp), whole_ms(t.render), stats_suffix(stats), queue_suffix);
            break;
        }
        case TentativeOutcomeKind::Yielded:
            TAVO_INFO(kPreEditTarget,
                      "styled render yielded to a live request: asset={} style={} after_ms={}",
                      asset_text, style_text, whole_ms(now - t0));
            break;
        case TentativeOutcomeKind::Deferred:
            break;
        case TentativeOutcomeKind::Failed:
            queue->record_render_failure(asset_id, style_id);
            TAVO_WARN(kPreEditTarget, "Tentative pre-edit failed for asset {} style {}: {}",
                      asset_text, style_text,
                      out.error ? out.error->chain() : std::string("unknown error"));
            break;
    }

    const bool yielded = out.kind == TentativeOutcomeKind::Yielded;
    if (!yielded && enqueued_at) {
        if (entry) {
            queue->remove_served_entry(asset_id, style_id, entry->enqueue_seq);
        } else {
            queue->remove_live_entry(asset_id, style_id);
        }
    }
    // A target that was not rendered can be claimed again by a later request.
    if (out.kind != TentativeOutcomeKind::Rendered) context->claims.release(asset_id, style_id);

    if (yielded) co_return ServeOutcome::Yielded;
    if (out.kind == TentativeOutcomeKind::Failed && client_requested_at)
        co_return ServeOutcome::Failed;
    co_return ServeOutcome::Done;
}

asio::awaitable<void> requeue_after(std::shared_ptr<StyledQueue> queue,
                                    ServeTaskEnvironment environment, std::chrono::seconds delay,
                                    base::Uuid asset_id, data::PreEditStyle style,
                                    StyledRequestKind kind) {
    if (environment.sleep) {
        co_await environment.sleep(delay);
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    TAVO_DEBUG(kServiceTarget, "Queueing styled {} request: asset={} style={}", data::to_text(kind),
               asset_id.to_hyphenated(), style.style_id.to_hyphenated());
    std::optional<base::Uuid> active;
    if (environment.active_asset) active = co_await environment.active_asset();
    queue->enqueue_styled_request(asset_id, style, kind, active);
}

asio::awaitable<void> serve_claim(std::shared_ptr<StyledQueue> queue,
                                  ServeTaskEnvironment environment, ClaimedStyledRequest claim,
                                  base::AsyncSemaphore::Permit permit) {
    std::optional<ServeOutcome> outcome;
    std::optional<std::string> panic;
    try {
        outcome = co_await environment.serve(claim);
    } catch (const std::exception& e) {
        panic = e.what();
    } catch (...) {
        panic = "opaque panic payload";
    }
    const std::string asset_text = claim.asset_id.to_hyphenated();
    const std::string style_text = claim.style.style_id.to_hyphenated();
    if (panic) {
        TAVO_ERROR(kServiceTarget, "Serving styled request for asset {} style {} panicked: {}",
                   asset_text, style_text, *panic);
        queue->settle_claim(claim);
    } else if (*outcome == ServeOutcome::Done) {
        queue->settle_claim(claim);
    } else if (*outcome == ServeOutcome::Yielded) {
        queue->release_claim(claim);
    } else {
        const std::uint8_t failures =
            queue->render_failure_count(claim.asset_id, claim.style.style_id);
        if (failures >= 1 && failures <= 4) {
            const auto delay = std::chrono::seconds(1 << failures);
            TAVO_INFO(kServiceTarget,
                      "styled render of asset {} style {} failed {} time(s); asking again in {} s",
                      asset_text, style_text, failures, delay.count());
            asio::co_spawn(co_await asio::this_coro::executor,
                           requeue_after(queue, environment, delay, claim.asset_id, claim.style,
                                         claim.request_kind),
                           asio::detached);
        }
        queue->settle_claim(claim);
    }
    permit.release();
}

namespace {

// What the lookup of a styled request's photo came to when its worker ran to the end.
struct AssetLookup {
    base::Result<meta::AssetWithFiles> found;
};

// The photo with its files; none when the worker failed (warned) or the photo is unknown
// or cannot be read (debug).
asio::awaitable<std::optional<meta::AssetWithFiles>> lookup_styled_request_asset(
    ::tavo::db::ConnectionPool db, base::BlockingPool& blocking, base::Uuid asset_id) {
    auto job = [db, asset_id]() mutable -> AssetLookup {
        auto conn = db.get();
        if (!conn.ok())
            return {
                std::move(conn).error().context("Failed to get DB connection for styled request")};
        auto asset = cache::load_asset_with_files(**conn, asset_id);
        if (!asset.ok()) return {std::move(asset).error()};
        if (!*asset) return {base::Error("asset not found")};
        return {std::move(**asset)};
    };
    auto looked_up =
        co_await base::run_blocking(blocking, std::move(job), "styled_request::load_asset");
    if (!looked_up.ok()) {
        TAVO_WARN(kServiceTarget, "Asset lookup for styled request {} panicked: {}",
                  asset_id.to_hyphenated(), looked_up.error().chain());
        co_return std::nullopt;
    }
    if (!looked_up->found.ok()) {
        TAVO_DEBUG(kServiceTarget, "Skipping styled request for unknown asset {}: {}",
                   asset_id.to_hyphenated(), looked_up->found.error().chain());
        co_return std::nullopt;
    }
    co_return std::move(looked_up->found).value();
}

bool regular_file_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool has_styled_file(const std::vector<data::File>& files, const base::Uuid& style_id) {
    for (const auto& file : files)
        if (file.style_id && *file.style_id == style_id &&
            regular_file_at(std::filesystem::path(file.path)))
            return true;
    return false;
}

std::chrono::nanoseconds elapsed_since(QueueInstant start) {
    return std::max(std::chrono::nanoseconds{0},
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start));
}

StyledServeStats serve_stats(const ClaimedStyledRequest& claim, std::string_view source) {
    StyledServeStats stats;
    stats.model_source = source;
    stats.claimed_at = claim.claimed_at;
    stats.kind = claim.kind;
    stats.queued_live = claim.queued_live;
    stats.queued_spec = claim.queued_spec;
    stats.queued_demoted = claim.queued_demoted;
    stats.spec_oldest = claim.spec_oldest;
    return stats;
}

bool has_unstyled_jpeg(const std::vector<data::File>& files) {
    for (const auto& file : files)
        if (file.file_type == data::FileType::JPEG && !file.style_id &&
            regular_file_at(std::filesystem::path(file.path)))
            return true;
    return false;
}

// "4s" for whole seconds, else "{}ms".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Whether the event announces the photo's new unstyled preview.
bool announces_full_size(const sse::SseEvent& event, const base::Uuid& asset_id) {
    if (event.name != "asset_preview_generated") return false;
    const auto& meta = event.document.meta;
    if (meta && meta->is_object() && meta->contains("style_id")) return false;
    const auto* resource = std::get_if<http::Resource>(&event.document.data);
    if (resource == nullptr) return false;
    auto id = base::Uuid::parse(resource->id);
    return id.ok() && *id == asset_id;
}

// The preview the user has open waits a little for the photo's full-size JPEG, which its
// styled render is made over, when the RAW embeds no large preview to make it from.
asio::awaitable<void> wait_for_full_size(const StyledServeResources& resources,
                                         const meta::AssetWithFiles& record) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto& jpeg = *resources.jpeg;
    const base::Uuid asset_id = record.asset.id;
    auto raw = first_readable_raw_file(record.files);
    if (!raw || has_unstyled_jpeg(record.files)) co_return;
    auto check = resources.has_large_jpeg_preview;
    if (!check)
        check = [](const std::filesystem::path& p) { return image::has_large_jpeg_preview(p); };
    auto probe = [check, path = *raw] { return check(path); };
    auto large = co_await base::run_blocking(*jpeg.blocking, std::move(probe),
                                             "styled_request::has_large_jpeg_preview");
    if (!large.ok() || *large) co_return;

    const auto started = Clock::now();
    const auto not_ready = [&] {
        TAVO_INFO(kServiceTarget,
                  "full-size raw for asset {} not ready after {}; rendering its style anyway",
                  asset_id.to_hyphenated(), duration_text(resources.full_size_wait));
    };
    auto landed = [&]() -> asio::awaitable<bool> {
        auto job = [db = jpeg.db, asset_id]() mutable -> base::Result<bool> {
            TAVO_TRY(auto conn, db.get());
            TAVO_TRY(auto asset, cache::load_asset_with_files(*conn, asset_id));
            return asset && has_unstyled_jpeg(asset->files);
        };
        auto r = co_await base::run_blocking(*jpeg.blocking, std::move(job),
                                             "styled_request::full_size_landed");
        co_return r.ok() && *r;
    };
    if (!jpeg.notifier) {
        // Awaited before the test: some optimising compilers mishandle a co_await inside a
        // condition.
        const bool ready = co_await landed();
        if (!ready) not_ready();
        co_return;
    }
    auto events = jpeg.notifier->sender().subscribe();
    if (const bool ready = co_await landed(); ready) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, resources.full_size_wait);
    for (;;) {
        auto got = co_await (base::async_recv(events) || timer.async_wait(asio::use_awaitable));
        if (got.index() == 1) break;
        auto received = std::get<0>(std::move(got));
        if (received.status() == base::RecvStatus::Closed) break;
        const bool look = received.status() == base::RecvStatus::Lagged ||
                          (received.status() == base::RecvStatus::Value &&
                           announces_full_size(received.value(), asset_id));
        if (!look) continue;
        const bool ready = co_await landed();
        if (ready) {
            TAVO_INFO(kServiceTarget,
                      "full-size raw for asset {} landed after {}ms; rendering its style",
                      asset_id.to_hyphenated(), whole_ms(Clock::now() - started));
            co_return;
        }
    }
    not_ready();
}

}  // namespace

asio::awaitable<void> prefetch_intermediate_dng(std::shared_ptr<StyledRenderService> service,
                                                base::Uuid asset_id, data::PreEditStyle style) {
    const auto& requests = service->request_services();
    if (!requests.pool || !requests.blocking) co_return;
    auto record =
        co_await lookup_styled_request_asset(*requests.pool, *requests.blocking, asset_id);
    if (!record) co_return;
    if (has_styled_file(record->files, style.style_id)) co_return;
    auto raw = first_readable_raw_file(record->files);
    if (!raw) co_return;
    auto made = co_await ensure_intermediate_dng(*service->intermediate_dngs(),
                                                 record->asset.project_id, asset_id, "prefetch",
                                                 DngLane::Interactive, std::move(*raw));
    if (!made.ok())
        TAVO_WARN(kServiceTarget, "intermediate DNG prefetch for asset {} failed: {}",
                  asset_id.to_hyphenated(), made.error().message());
}

asio::awaitable<ServeOutcome> serve_styled_request(std::shared_ptr<StyledRenderService> service,
                                                   StyledServeResources resources,
                                                   ClaimedStyledRequest claim) {
    const base::Uuid asset_id = claim.asset_id;
    const base::Uuid style_id = claim.style.style_id;
    if (!resources.jpeg || !resources.jpeg->blocking) {
        TAVO_WARN(kServiceTarget, "styled-render service has no render context; skipping {}",
                  asset_id.to_hyphenated());
        co_return ServeOutcome::Done;
    }
    const auto& jpeg = *resources.jpeg;

    // 1. The photo and its files, read on a blocking worker.
    auto looked_up = co_await lookup_styled_request_asset(jpeg.db, *jpeg.blocking, asset_id);
    if (!looked_up) co_return ServeOutcome::Done;
    meta::AssetWithFiles record = std::move(*looked_up);
    const base::Uuid project_id = record.asset.project_id;

    // 2. Rendered already.
    if (has_styled_file(record.files, style_id)) {
        TAVO_DEBUG(kServiceTarget, "Styled request for asset {} already on disk",
                   asset_id.to_hyphenated());
        co_return ServeOutcome::Done;
    }

    // 3. The preview the user has open gives its full-size JPEG a moment to land.
    if (claim.kind == "live_preview_active") co_await wait_for_full_size(resources, record);

    // 4. The project's running pass renders the photo when it holds it in this style.
    if (auto pass = service->registered_pre_edit_context(project_id);
        pass && pass->style_id() == style_id && pass->raw_files.contains(asset_id)) {
        if (pass->claims.try_claim(asset_id, style_id, 0)) {
            auto stats = serve_stats(claim, "pass");
            stats.setup = elapsed_since(claim.claimed_at);
            co_return co_await render_claimed_target(
                std::shared_ptr<StyledQueue>(service, &service->queue()), std::move(pass), asset_id,
                style_id, resources.common_xmps, resources.post_processor, std::move(stats));
        }
        if (pass->claims.kind(asset_id, style_id) == std::uint8_t{1})
            co_return ServeOutcome::Yielded;
        // The pass renders it: a client waiting for it keeps that render in the
        // interactive lane.
        if (claim.kind.starts_with("live") && pass->jpeg && pass->jpeg->live_requests)
            pass->jpeg->live_requests->mark_live_request(asset_id, style_id);
        co_return ServeOutcome::Done;
    }

    // 5. Whether the request can be produced at all.
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto check = [service, project_id, style = claim.style, files = record.files] {
        return service->check_producible(project_id, style, files);
    };
    auto producible = co_await base::run_blocking(*jpeg.blocking, std::move(check),
                                                  "styled_request::check_producible");
    if (!producible.ok() || !*producible) {
        TAVO_DEBUG(kServiceTarget, "Skipping styled request for asset {} (not producible)",
                   asset_id.to_hyphenated());
        co_return ServeOutcome::Done;
    }
    StyledRenderContext render = std::move(**producible);

    // 6. A live request goes before a model load.
    if (service->queue().should_yield(asset_id, style_id)) {
        TAVO_DEBUG(kServiceTarget, "Styled render for asset {} yielding before model load",
                   asset_id.to_hyphenated());
        co_return ServeOutcome::Yielded;
    }

    // 7. The style's model.
    const auto model_start = std::chrono::steady_clock::now();
    auto ensured = co_await service->ensure_model(render.style, render.loader);
    const auto model_id =
        render.loader ? render.loader->model_identifier(render.style) : std::optional<base::Uuid>{};
    if (!ensured.model || !model_id) co_return ServeOutcome::Done;
    const auto model_load = elapsed_since(model_start);

    // 8. A render context holding only this photo.
    auto context = std::make_shared<ProjectPreEditState>();
    context->project_id = project_id;
    context->primary_style = render.style;
    context->model = ensured.model;
    context->model_id = *model_id;
    context->raw_files.emplace(asset_id, RawFileRecord{record.asset, render.raw_path});
    auto per_project = std::make_shared<PreEditJpegContext>(jpeg);
    per_project->project_id = project_id;
    context->jpeg = std::move(per_project);
    context->intermediate_dngs = service->intermediate_dngs();
    context->derived_data_dir = resources.derived_data_dir;
    const auto workspace = context->edit_workspace_dir();
    context->xmp_paths = build_xmp_paths(context->raw_files, workspace, project_id, style_id);
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto make_dir =
        [dir = auto_pre_edit_asset_dir(workspace, project_id, style_id)]() -> base::Result<void> {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return base::Error(ec.message());
        return {};
    };
    auto made = co_await base::run_blocking(*jpeg.blocking, std::move(make_dir),
                                            "styled_request::create_xmp_dir");
    if (!made.ok()) {
        const auto cause = made.error().chain();
        TAVO_WARN(kServiceTarget,
                  "Building on-demand styled render context for asset {} failed: {}",
                  asset_id.to_hyphenated(),
                  fmt::format("Creating auto pre-edit XMP directory failed: {}", cause));
        co_return ServeOutcome::Done;
    }

    // 9. Claim and render.
    context->claims.try_claim(asset_id, style_id, 0);
    auto stats = serve_stats(claim, ensured.source);
    stats.model_load = model_load;
    stats.setup =
        std::max(std::chrono::nanoseconds{0}, elapsed_since(claim.claimed_at) - model_load);
    co_return co_await render_claimed_target(
        std::shared_ptr<StyledQueue>(service, &service->queue()), std::move(context), asset_id,
        style_id, resources.common_xmps, resources.post_processor, std::move(stats));
}

}  // namespace tavo::engine::pre_edit
