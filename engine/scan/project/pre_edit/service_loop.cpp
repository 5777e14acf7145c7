/*
 * Serves queued styled renders and warms, prefetches and backfills around them. run_styled_service
 * is the loop: it takes a serve slot, claims the most urgent request and starts serve_claim for it
 * as a task. That task calls serve_styled_request, which finds or builds a render context and
 * hands it to render_claimed_target. The ServeOutcome travels back the same way and decides
 * whether the claim is settled, released or asked for again later. Two records must stay in step:
 * the queue's entries for who is waiting, and a context's claims for who is rendering.
 */
#include "engine/scan/project/pre_edit/service_loop.hpp"

#include <atomic>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/cache/face_crop_cache.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/scan/project/pre_edit/blocking_step.hpp"
#include "engine/scan/project/pre_edit/intermediate_dng.hpp"
#include "engine/scan/project/pre_edit/state.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/sse/notifier.hpp"
#include "features/active_asset_priority.hpp"
#include "image/raw_preview.hpp"
#include "ml/edit/packed_model.hpp"

namespace tavo::engine::scan::project::pre_edit {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Fractions are cut, so 1999999 ns gives 1. A negative span gives 0; it can arise when two
// instants come from different records, such as a claim time and the time of an entry.
std::int64_t whole_ms(std::chrono::nanoseconds d) {
    return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The text starts with a space so that it can be appended to a log line as it is, and it is empty
// without statistics.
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

// Each caller gets a copy of its own to change, and the cached document stays as parsed. There is
// one entry per style, valid for one model: a request with another model id parses again and
// replaces it. The text is read only on a miss. Unparsable text is logged and gives none, and
// nothing is cached for it.
std::optional<xmp::XmpPacket> CommonXmpCache::common_xmp(const base::Uuid& style_id,
                                                         const base::Uuid& model_id,
                                                         const std::string& text) {
    {
        std::lock_guard lock(m_mu);
        auto it = m_entries.find(style_id);
        // A clone that fails here is no error: control falls through and the text is parsed
        // afresh.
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
    // The cache keeps the clone and the caller gets the parsed original. If cloning fails, only
    // the caching is skipped. Two callers that miss together both parse, and the later one's
    // document stays.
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

// The caller must hold the claim on the pair in the context's claims. A successful render keeps
// that claim, so the pair is not rendered again from the same context; every other outcome gives
// it back. The queue entry goes in all cases but a yield, which leaves the request waiting for its
// next turn.
asio::awaitable<ServeOutcome> render_claimed_target(
    std::shared_ptr<StyledQueue> queue, std::shared_ptr<ProjectPreEditState> context,
    base::Uuid asset_id, base::Uuid style_id, std::shared_ptr<CommonXmpCache> common_xmps,
    std::shared_ptr<ml::OnnxModelSlot> post_processor, std::optional<StyledServeStats> stats) {
    const auto t0 = Clock::now();
    // Both lookups come before the render, as the queue can change while it runs. What is removed
    // and measured afterwards is the request as it stood at this point.
    const auto enqueued_at = queue->live_entry_enqueued_at(asset_id, style_id);
    const auto entry = queue->find_entry(asset_id, style_id);
    const auto client_requested_at = entry ? entry->client_requested_at : std::nullopt;
    const std::string asset_text = asset_id.to_hyphenated();
    const std::string style_text = style_id.to_hyphenated();

    // Rendering on would use another style's model and paths for this pair. Claim and entry are
    // both given up, so that the request does not block the pair or come round again.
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
    // A model without pre-applied parameters has no common XMP, and the input then stays empty.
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
            // Only a request that had a live entry at the start gets these figures. Enqueued at 0
            // ms, claimed at 120 ms and ready at 900 ms, it logs queue_wait_ms=120 and
            // request_to_ready_ms=900. Without statistics the start of this function stands in for
            // the claim time.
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
            // Nothing is logged for a deferred target; below, its entry is removed and its claim
            // released like a failed one's, and the answer is Done.
            break;
        case TentativeOutcomeKind::Failed:
            // Recorded before the outcome is returned, since serve_claim reads this count to
            // choose the delay of the next attempt.
            queue->record_render_failure(asset_id, style_id);
            TAVO_WARN(kPreEditTarget, "Tentative pre-edit failed for asset {} style {}: {}",
                      asset_text, style_text,
                      out.error ? out.error->chain() : std::string("unknown error"));
            break;
    }

    const bool yielded = out.kind == TentativeOutcomeKind::Yielded;
    if (!yielded && enqueued_at) {
        // The sequence number names the entry that was seen at the start, so that a newer request
        // for the same pair, queued during the render, can be told from the one just served.
        if (entry) {
            queue->remove_served_entry(asset_id, style_id, entry->enqueue_seq);
        } else {
            queue->remove_live_entry(asset_id, style_id);
        }
    }
    // A target that was not rendered can be claimed again by a later request.
    if (out.kind != TentativeOutcomeKind::Rendered) context->claims.release(asset_id, style_id);

    if (yielded) co_return ServeOutcome::Yielded;
    // Failed makes serve_claim ask again, so it is answered only when a client was waiting. A
    // speculative render that fails ends as Done and is not retried from here.
    if (out.kind == TentativeOutcomeKind::Failed && client_requested_at)
        co_return ServeOutcome::Failed;
    co_return ServeOutcome::Done;
}

// Runs detached, so everything it needs is passed by value and kept in its frame for the length of
// the delay.
asio::awaitable<void> requeue_after(std::shared_ptr<StyledQueue> queue,
                                    ServeTaskEnvironment environment, std::chrono::seconds delay,
                                    base::Uuid asset_id, data::PreEditStyle style,
                                    StyledRequestKind kind) {
    // A sleep given by the environment takes the place of the timer.
    if (environment.sleep) {
        co_await environment.sleep(delay);
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    TAVO_DEBUG(kServiceTarget, "Queueing styled {} request: asset={} style={}", data::to_text(kind),
               asset_id.to_hyphenated(), style.style_id.to_hyphenated());
    // The photo on screen is asked for after the delay, not before it, because the user may have
    // moved on while it ran, and the queue should rank the request by the present state.
    std::optional<base::Uuid> active;
    if (environment.active_asset) active = co_await environment.active_asset();
    queue->enqueue_styled_request(asset_id, style, kind, active);
}

// Ends the claim in exactly one way, by settling or releasing it, and then returns the serve slot.
// The steps after the serve depend on this order: the slot is freed last, so the next claim is
// made with this one already out of the way.
asio::awaitable<void> serve_claim(std::shared_ptr<StyledQueue> queue,
                                  ServeTaskEnvironment environment, ClaimedStyledRequest claim,
                                  base::AsyncSemaphore::Permit permit) {
    std::optional<ServeOutcome> outcome;
    std::optional<std::string> panic;
    // An exception must not leave this block, or the claim would stay open and the pair could not
    // be served again. Only its text is kept, and the rest is handled below on the common path.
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
        // A yielded request kept its queue entry, so the claim is handed back for a later turn
        // instead of being closed.
        queue->release_claim(claim);
    } else {
        const std::uint8_t failures =
            queue->render_failure_count(claim.asset_id, claim.style.style_id);
        // The delay doubles with each failure: 1 gives 2 s, 2 gives 4 s, 3 gives 8 s and 4 gives
        // 16 s. From the fifth failure on nothing is asked again, and a count of 0 asks for
        // nothing either.
        if (failures >= 1 && failures <= 4) {
            const auto delay = std::chrono::seconds(1 << failures);
            TAVO_INFO(kServiceTarget,
                      "styled render of asset {} style {} failed {} time(s); asking again in {} s",
                      asset_text, style_text, failures, delay.count());
            // The delay is spent in a task of its own, so neither the claim nor the serve slot is
            // held while it runs.
            asio::co_spawn(co_await asio::this_coro::executor,
                           requeue_after(queue, environment, delay, claim.asset_id, claim.style,
                                         claim.request_kind),
                           asio::detached);
        }
        // Settled whether or not another attempt was started; that attempt comes back as a new
        // request through the queue.
        queue->settle_claim(claim);
    }
    permit.release();
}

namespace {

// What the lookup of a styled request's photo came to when its worker ran to the end.
struct AssetLookup {
    // The result sits inside a struct to keep two failures apart: run_blocking folds a job's own
    // error into its result, and the caller needs to tell a broken worker from a photo that was
    // not found.
    base::Result<meta::AssetWithFiles> found;
};

// The photo with its files; none when the worker failed (warned) or the photo is unknown
// or cannot be read (debug).
asio::awaitable<std::optional<meta::AssetWithFiles>> lookup_styled_request_asset(
    ::tavo::db::ConnectionPool db, base::BlockingPool& blocking, base::Uuid asset_id) {
    // The job holds its own copies of the pool and the id, so it depends on nothing in the
    // suspended coroutine.
    auto job = [db, asset_id]() mutable -> AssetLookup {
        auto conn = db.get();
        if (!conn.ok())
            return {
                std::move(conn).error().context("Failed to get DB connection for styled request")};
        auto asset = cache::load_asset_with_files(**conn, asset_id);
        if (!asset.ok()) return {std::move(asset).error()};
        // A missing photo is turned into an error here so that it takes the same quiet path as an
        // unreadable one.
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

// The error code form does not throw for a path that cannot be examined; such a path counts as no
// file.
bool regular_file_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::chrono::nanoseconds elapsed_since(QueueInstant start) {
    return std::max(std::chrono::nanoseconds{0},
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start));
}

// Copies what was known at the claim. The setup and model load times are left for the caller, who
// alone knows when those phases ended.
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

// A row alone is not enough: the file must be on disk now, and it must carry no style. Styled
// JPEGs have the same file type and would otherwise pass for the full-size one.
bool has_unstyled_jpeg(const std::vector<data::File>& files) {
    for (const auto& file : files)
        if (file.file_type == data::FileType::JPEG && !file.style_id &&
            regular_file_at(std::filesystem::path(file.path)))
            return true;
    return false;
}

// "4s" for whole seconds, else "{}ms".
std::string duration_text(std::chrono::milliseconds d) {
    // 4000 ms gives "4s", 1500 ms gives "1500ms" and 0 gives "0s".
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Whether the event announces the photo's new unstyled preview.
bool announces_full_size(const sse::SseEvent& event, const base::Uuid& asset_id) {
    // Styled previews are announced under the same event name and are told apart by the style id
    // in the metadata. An event without metadata counts as unstyled. A resource id that does not
    // parse matches no photo.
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
    // There is nothing to wait for without a readable RAW file, or when the full-size JPEG is
    // there already. The caller is not told how the wait ended, since it renders in either case.
    auto raw = first_readable_raw_file(record.files);
    if (!raw || has_unstyled_jpeg(record.files)) co_return;
    auto check = resources.has_large_jpeg_preview;
    if (!check)
        check = [](const std::filesystem::path& p) { return image::has_large_jpeg_preview(p); };
    auto probe = [check, path = *raw] { return check(path); };
    auto large = co_await base::run_blocking(*jpeg.blocking, std::move(probe),
                                             "styled_request::has_large_jpeg_preview");
    // A probe that failed is treated like a large preview that was found: the render goes ahead
    // without a wait.
    if (!large.ok() || *large) co_return;

    const auto started = Clock::now();
    const auto not_ready = [&] {
        TAVO_INFO(kServiceTarget,
                  "full-size raw for asset {} not ready after {}; rendering its style anyway",
                  asset_id.to_hyphenated(), duration_text(resources.full_size_wait));
    };
    auto landed = [&]() -> asio::awaitable<bool> {
        // The photo is read from the database again, because the record passed in is a snapshot
        // from before the wait. A failed read counts as not landed, so the wait simply goes on.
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
    // Subscribing comes before the look. In the other order a JPEG that landed between the two
    // would send its event unheard, and the wait would run its full length for nothing.
    auto events = jpeg.notifier->sender().subscribe();
    if (const bool ready = co_await landed(); ready) co_return;
    // One timer covers the whole loop and is not restarted by events: with a wait of 4 s,
    // unrelated events after 1 s and 3 s still leave it ending at 4 s.
    asio::steady_timer timer(co_await asio::this_coro::executor, resources.full_size_wait);
    for (;;) {
        auto got = co_await (base::async_recv(events) || timer.async_wait(asio::use_awaitable));
        if (got.index() == 1) break;
        auto received = std::get<0>(std::move(got));
        if (received.status() == base::RecvStatus::Closed) break;
        // A lagged receiver has lost events, and the awaited one may be among them, so the
        // database is checked as if it had come.
        const bool look = received.status() == base::RecvStatus::Lagged ||
                          (received.status() == base::RecvStatus::Value &&
                           announces_full_size(received.value(), asset_id));
        if (!look) continue;
        // The event is only a hint to look; the row and the file on disk decide.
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

// Makes the DNG ahead of the request that will need it. The result is not returned: it stays with
// the service's intermediate DNGs, which the later serve uses too. A photo already rendered in the
// style, or without a readable RAW file, is left alone, and a failure is only logged.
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

// Works from the cheapest test to the dearest step, so a request that needs no render ends before
// a model is loaded. Done also covers requests that were skipped, because the caller then settles
// the claim and does not ask again. The service is held by shared pointer for as long as the serve
// runs.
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
        // The pass's own state is used, with its model and paths, so this way needs no model load
        // and leaves that time unset. Winning the claim keeps the pass from rendering the same
        // pair alongside.
        if (pass->claims.try_claim(asset_id, style_id, 0)) {
            auto stats = serve_stats(claim, "pass");
            stats.setup = elapsed_since(claim.claimed_at);
            // This shared pointer points at the queue but owns the service, so the queue, which is
            // part of the service, cannot go away while the render holds it.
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
    // A worker that failed and an answer of no are treated alike, and neither is recorded as a
    // render failure.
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
    // The model and its id are both needed, since the id is what the cached common XMP is checked
    // against. Without a loader there is no id, and the request ends here without a retry.
    if (!ensured.model || !model_id) co_return ServeOutcome::Done;
    const auto model_load = elapsed_since(model_start);

    // 8. A render context holding only this photo.
    auto context = std::make_shared<ProjectPreEditState>();
    // The state is filled by hand and is not registered with the service here, so it belongs to
    // this one serve and goes with it.
    context->project_id = project_id;
    context->primary_style = render.style;
    context->model = ensured.model;
    context->model_id = *model_id;
    context->raw_files.emplace(asset_id, RawFileRecord{record.asset, render.raw_path});
    // The shared JPEG context is copied so that the project id can be set without changing it for
    // other serves. The copy still points at the same live requests and reference locks, which
    // have to be common to all renders.
    auto per_project = std::make_shared<PreEditJpegContext>(jpeg);
    per_project->project_id = project_id;
    context->jpeg = std::move(per_project);
    context->intermediate_dngs = service->intermediate_dngs();
    context->derived_data_dir = resources.derived_data_dir;
    const auto workspace = context->edit_workspace_dir();
    // Built from the photos entered above, so that step has to come first.
    context->xmp_paths = build_xmp_paths(context->raw_files, workspace, project_id, style_id);
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto make_dir = [dir = cache::auto_pre_edit_asset_dir(workspace, project_id,
                                                          style_id)]() -> base::Result<void> {
        // A directory that exists already is no error here, so repeated requests for a style pass
        // straight through.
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
    // Setup is the time since the claim without the model load: 500 ms in all with 420 ms of
    // loading gives 80 ms. The two spans are measured separately, hence the floor at zero.
    stats.setup =
        std::max(std::chrono::nanoseconds{0}, elapsed_since(claim.claimed_at) - model_load);
    co_return co_await render_claimed_target(
        std::shared_ptr<StyledQueue>(service, &service->queue()), std::move(context), asset_id,
        style_id, resources.common_xmps, resources.post_processor, std::move(stats));
}

namespace {

// The text a failed background task ended with, for its log line.
std::string failure_text(std::exception_ptr failure) {
    // An exception pointer gives access to its exception only by throwing it again.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "opaque panic payload";
    }
}

}  // namespace

// The loop never serves a request itself: it decides and starts tasks, so a long render does not
// hold up warming or the next claim. It ends on a stop, on a closed channel or when no serve
// permit can be had, and returns at once if the warm requests cannot be taken.
boost::asio::awaitable<void> run_styled_service(std::shared_ptr<StyledRenderService> service,
                                                base::StopToken shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto rx = service->take_warm_requests();
    if (!rx) co_return;
    auto executor = co_await boost::asio::this_coro::executor;
    // The loop runs on a strand of its own, so that a stop racing its waits cancels them on
    // the thread they run on. What it starts (warming, prefetches, serves) runs side by side
    // on the pool beneath that strand, each task on a strand of its own for the same reason.
    boost::asio::any_io_executor jobs = executor;
    // On an executor of another kind the lookup answers null, and the tasks are started from the
    // loop's own executor.
    if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
        jobs = strand->get_inner_executor();
    const auto& self = service;
    auto& queue = service->queue();
    const auto& blocking = service->request_services().blocking;
    const auto& active_asset = service->request_services().active_asset;
    const auto serve_resources = service->serve_resources();
    auto live_count = queue.subscribe_live_count();

    // The styles still to warm, one at a time: a new plan replaces what is left of the last.
    std::deque<data::PreEditStyle> warm_queue;
    // Only the loop touches this flag and the queue above it. The warm task runs on another
    // strand, so it reports its end through the channel instead of writing here.
    bool warm_running = false;
    // The warm task's end, with its failure text when it failed.
    auto warm_done = base::mpsc::unbounded<std::optional<std::string>>();
    auto warm_done_tx = std::move(warm_done.first);
    auto warm_done_rx = std::move(warm_done.second);
    // An empty value means that a backfill step is due as soon as there is nothing to serve.
    std::optional<Clock::time_point> next_backfill;
    std::shared_ptr<ml::OnnxModelSlot> post_processor;
    // Kept apart from the pointer, so that a successful build is remembered whatever pointer it
    // gave.
    bool post_processor_built = false;
    struct Prefetch {
        base::Uuid asset_id;
        // Shared with the prefetch task, which sets it from another strand and may outlive this
        // record; hence the shared pointer and the atomic.
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::optional<Prefetch> prefetch;
    auto sweep_deadline = Clock::now() + StyledRenderService::kIdleModelAge;

    auto plan_warm = [&](base::Uuid project_id) -> boost::asio::awaitable<void> {
        auto job = [self, project_id] { return self->plan_style_warming(project_id); };
        auto plan = co_await run_blocking_step(blocking, std::move(job),
                                               "styled_render::plan_style_warming");
        // Cleared before the result is looked at, so a plan that failed leaves nothing to warm and
        // the styles of the former project are not warmed by mistake.
        warm_queue.clear();
        if (plan.ok()) warm_queue.assign(plan->begin(), plan->end());
    };
    auto start_warm = [&] {
        // Safe to call on each turn of the loop: it does nothing while a style is being warmed or
        // when none is left.
        if (warm_running || warm_queue.empty()) return;
        auto style = std::move(warm_queue.front());
        warm_queue.pop_front();
        warm_running = true;
        auto body = [self, style = std::move(style)]() -> boost::asio::awaitable<void> {
            co_await self->warm_style(style);
        };
        // The handler reports success as well as failure, because its message is what clears the
        // running flag; without it no further style would be warmed. It owns a copy of the sender
        // and so does not depend on the loop's frame.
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
            // All waiting requests are taken in turn, and each plan replaces the one before, so
            // the last project reported is the one that gets warmed.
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

        // Without serve resources the loop only warms styles and sweeps models; it neither claims
        // nor backfills.
        if (serve_resources) {
            // 3. One serve slot.
            auto slot = co_await (service->serve_slots()->acquire() || base::async_wait(shutdown));
            // The slot is taken before a request is claimed. Claiming first would tie the loop to
            // one request while all slots are busy, and a more urgent one arriving meanwhile would
            // have to wait behind it.
            if (slot.index() == 1) break;
            auto permit = std::get<0>(std::move(slot));
            if (!permit) break;
            // 4-5. The most urgent request whose photo has no render running.
            std::optional<base::Uuid> active;
            // Without a source for the photo on screen the value stays empty, and the queue is
            // asked without one.
            if (active_asset) active = co_await active_asset->active_asset();
            if (const auto dropped = queue.drop_stale_speculative(active); dropped > 0)
                TAVO_INFO(kServiceTarget,
                          "dropped {} speculative styled render(s): asset no longer active",
                          dropped);
            if (auto claim = queue.claim_next(active)) {
                // 8. The intermediate DNG of the request likely to be served next.
                if (!prefetch || prefetch->asset_id == claim->asset_id ||
                    prefetch->finished->load()) {
                    // A new prefetch starts only when there is none, when the last has finished,
                    // or when its photo is the one being served now. At other times the running
                    // one is left to finish.
                    prefetch.reset();
                    auto target = queue.prefetch_target(claim->asset_id, active);
                    std::vector<base::Uuid> keep{claim->asset_id};
                    if (target) keep.push_back(target->asset_id);
                    // Only the photo being served and the next target keep their cells. This comes
                    // before the new prefetch is started, so the target is already on the list of
                    // those to keep.
                    service->intermediate_dngs()->retain_intermediate_dng_cells(keep);
                    if (target) {
                        auto finished = std::make_shared<std::atomic<bool>>(false);
                        prefetch = Prefetch{target->asset_id, finished};
                        // The handler sets the flag on failure too; otherwise a prefetch that
                        // threw would look as if it were still running and hold back the next.
                        boost::asio::co_spawn(
                            boost::asio::make_strand(jobs),
                            prefetch_intermediate_dng(self, target->asset_id, target->style),
                            [finished](std::exception_ptr) { finished->store(true); });
                    }
                }
                // 9. The post-processor, built on first need.
                if (!post_processor_built && serve_resources->build_post_processor) {
                    auto built = serve_resources->build_post_processor();
                    if (!built.ok()) {
                        TAVO_WARN(kServiceTarget,
                                  "styled-render service failed to build its post-processor, "
                                  "skipping styled request for asset {}: {}",
                                  claim->asset_id.to_hyphenated(), built.error().chain());
                        // No serve task exists yet to do it, so the claim and the permit are both
                        // given back here. The built flag stays false, and the next claim tries
                        // the build again.
                        queue.settle_claim(*claim);
                        permit->release();
                        continue;
                    }
                    post_processor = std::move(*built);
                    post_processor_built = true;
                } else if (!serve_resources->build_post_processor) {
                    post_processor = serve_resources->post_processor;
                }
                // 10. The serve task.
                StyledServeResources resources = *serve_resources;
                resources.post_processor = post_processor;
                ServeTaskEnvironment environment;
                environment.serve = [self, resources =
                                               std::move(resources)](ClaimedStyledRequest claimed) {
                    // Service and resources are copied into the coroutine's frame, so the serve
                    // does not depend on this function object once it has started.
                    return serve_styled_request(self, resources, std::move(claimed));
                };
                environment.active_asset =
                    [self]() -> boost::asio::awaitable<std::optional<base::Uuid>> {
                    const auto& focus = self->request_services().active_asset;
                    if (!focus) co_return std::nullopt;
                    co_return co_await focus->active_asset();
                };
                // The permit goes with the task and is released at its end. The loop returns to
                // the top at once, so as many requests are served side by side as there are slots.
                base::spawn_detached(jobs, serve_claim(std::shared_ptr<StyledQueue>(self, &queue),
                                                       std::move(environment), std::move(*claim),
                                                       std::move(*permit)));
                continue;
            }
            // Given back before the backfill and the wait, so that an idle loop does not occupy a
            // slot.
            permit->release();

            // 6. Nothing to serve: a backfill step when one is due.
            if (!next_backfill || *next_backfill <= Clock::now()) {
                auto step = [self] { return self->backfill_step(); };
                auto queued = co_await run_blocking_step(blocking, std::move(step),
                                                         "styled_render::backfill");
                if (!queued.ok()) {
                    TAVO_WARN(kServiceTarget, "Pre-edit backfill failed: {}",
                              queued.error().chain());
                    // A failure pauses the backfill just as an empty step does, which keeps a
                    // lasting error from being retried on every turn of the loop.
                    next_backfill = Clock::now() + StyledRenderService::kBackfillPause;
                } else if (*queued == 0) {
                    next_backfill = Clock::now() + StyledRenderService::kBackfillPause;
                } else {
                    // Something was queued, so the loop goes back to claim it without waiting, and
                    // the next step is due as soon as the queue has nothing to serve.
                    next_backfill.reset();
                    continue;
                }
            }
        }

        // Wait for a change of the queue, a warm request, the warm task's end, 20 s or the
        // sweep, whichever comes first.
        const auto now_at = Clock::now();
        // A deadline already passed gives zero, so the timer fires at once instead of being set in
        // the past.
        const auto until_sweep =
            sweep_deadline > now_at ? sweep_deadline - now_at : Clock::duration::zero();
        // The shorter span wins: with the sweep 5 s away the loop wakes after 5 s, otherwise after
        // the usual idle time. That regular wake also lets a backfill whose pause is over be
        // noticed.
        boost::asio::steady_timer idle(
            executor, std::min<Clock::duration>(StyledRenderService::kIdleWake, until_sweep));
        auto woke =
            co_await (base::async_changed(live_count) || base::async_wait_ready(*rx) ||
                      base::async_wait_ready(warm_done_rx) ||
                      idle.async_wait(boost::asio::use_awaitable) || base::async_wait(shutdown));
        // The index follows the order of the operands: 0 the live count, 1 a warm request, 2 the
        // end of the warm task, 3 the timer, 4 the stop. Adding an operand in the middle shifts
        // the numbers tested here.
        if (woke.index() == 4) break;
        if (woke.index() == 0 && std::get<0>(woke) == base::RecvStatus::Closed) break;
        if (woke.index() == 1) {
            // The wait only tells that the channel is ready, so the message is still to be taken
            // out. The end of a warm task needs no branch of its own, as the top of the loop
            // collects it.
            auto received = rx->try_recv();
            if (received.status() == base::RecvStatus::Closed) break;
            if (received.status() == base::RecvStatus::Value)
                co_await plan_warm(std::move(received).value());
        }
        // Reached only on a turn that served and backfilled nothing, so a busy loop puts the sweep
        // off until it next comes to rest. The new deadline counts from now, not from the old one,
        // so missed sweeps are not made up for.
        if (Clock::now() >= sweep_deadline) {
            sweep_deadline = Clock::now() + StyledRenderService::kIdleModelAge;
            co_await service->sweep_idle_models();
        }
    }
    // Serve, warm and prefetch tasks already started run on; warm requests from now on are
    // dropped: the receiving side goes with this frame.
}

}  // namespace tavo::engine::scan::project::pre_edit
