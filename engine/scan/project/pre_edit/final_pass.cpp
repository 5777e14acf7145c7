/*
 * Runs one style's edit inference over a project's photos, then settles each photo's JPEG in the
 * order of the user's attention. The pass takes the tentative results out of the shared state
 * under the XMP write authority, hands them to the inference, and sets the authority's flag before
 * letting go of it. Only then does a loop pick photos one by one and spawn a detached job for
 * each, bounded by a semaphore that also serves to wait for them all. Pass and jobs share the
 * settings maps, the counters and the run state through shared pointers.
 */
#include "engine/scan/project/pre_edit/final_pass.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/edit_inference/run.hpp"
#include "engine/scan/project/pre_edit/intermediate_dng.hpp"
#include "engine/scan/project/pre_edit/render_jpeg.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "features/active_asset_priority.hpp"
#include "ml/edit/packed_model.hpp"

namespace tavo::engine::scan::project::pre_edit {

namespace asio = boost::asio;

std::vector<base::Uuid> interleave_neighbours(std::span<const base::Uuid> order,
                                              std::size_t position, std::size_t steps) {
    std::vector<base::Uuid> out;
    // Both cursors start at `position`, but forward reads before it moves and backward moves
    // before it reads, so the photo at `position` comes out once, and first.
    std::size_t forward = position;
    std::size_t backward = position;  // the next backward entry is just before it
    for (std::size_t i = 1; i <= steps; ++i) {
        // Every third step goes back. A step with nothing left is not made up for in the other
        // direction, so fewer than `steps` entries may come out: with 10 photos and 9 steps,
        // position 0 gives 0, 1, 2, 3, 4, 5 and position 9 gives 9, 8, 7, 6.
        if (i % 3 != 0) {
            if (forward < order.size()) out.push_back(order[forward++]);
        } else if (backward > 0 && backward <= order.size()) {
            // The upper bound tested above keeps a position past the end from reading outside the
            // span; such a position yields an empty list.
            out.push_back(order[--backward]);
        }
    }
    return out;
}

bool keeps_tentative_jpeg(const ml::EditInferenceOutput& t, const ml::EditInferenceOutput& f) {
    const auto within = [](std::int64_t a, std::int64_t b, std::int64_t bound) {
        return std::llabs(a - b) <= bound;
    };
    // White balance is compared in mired because equal kelvin steps matter less the higher the
    // temperature: 2 mired is about 50 K at 5000 K (200 against 198) but about 200 K at 10000 K
    // (100 against 98). The floor of 1 keeps a zero or negative temperature out of the division.
    const auto mired = [](std::int64_t kelvin) {
        return 1e6f / static_cast<float>(std::max<std::int64_t>(kelvin, 1));
    };
    // One setting out of bounds is enough for a new render, and so is a NaN exposure, since its
    // comparison is false. A setting missing from this chain cannot cause a render by itself.
    return std::fabs(f.exposure - t.exposure) <= 0.07f &&
           std::fabs(mired(f.color_temp) - mired(t.color_temp)) <= 2.0f &&
           within(f.tint, t.tint, 2) && within(f.contrast, t.contrast, 4) &&
           within(f.highlights, t.highlights, 6) && within(f.shadows, t.shadows, 6) &&
           within(f.whites, t.whites, 6) && within(f.blacks, t.blacks, 6);
}

std::optional<base::Uuid> pick_next_photo(std::unordered_set<base::Uuid>& remaining,
                                          std::span<const base::Uuid> order,
                                          const std::optional<base::Uuid>& active,
                                          std::span<const base::Uuid> service_window,
                                          std::span<const base::Uuid> reported_window) {
    std::vector<base::Uuid> candidates;
    if (active) {
        candidates.push_back(*active);
        candidates.insert(candidates.end(), service_window.begin(), service_window.end());
        // An active photo that `order` does not list gets no neighbours but stays a candidate
        // itself. The nine steps begin with the active photo, so they add at most eight others.
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (order[i] == *active) {
                auto around = interleave_neighbours(order, i, 9);
                candidates.insert(candidates.end(), around.begin(), around.end());
                break;
            }
        }
    }
    candidates.insert(candidates.end(), reported_window.begin(), reported_window.end());
    // The candidates may repeat a photo or name one already handed out. erase() is both the test
    // and the taking, so such an entry just misses and the next one is tried.
    for (const auto& id : candidates) {
        if (remaining.erase(id) > 0) return id;
    }
    for (const auto& id : order) {
        if (remaining.erase(id) > 0) return id;
    }
    // A photo the order does not list is still taken, so that nothing is left waiting.
    if (remaining.empty()) return std::nullopt;
    // Copied first, because the erase destroys the element that the iterator points to.
    const base::Uuid any = *remaining.begin();
    remaining.erase(remaining.begin());
    return any;
}

// Job and permit come by value because the coroutine runs detached: its frame has to own what it
// uses once the spawning loop has moved on. `raw_path` below refers into that frame.
asio::awaitable<void> final_pre_edit_jpeg_job(FinalJpegJob job,
                                              base::AsyncSemaphore::Permit permit) {
    const auto& raw_path = job.record.raw_path;
    const auto style_id = job.state->style_id();
    const auto mark_done = [&] {
        if (job.progress) job.progress->mark_done(job.asset_id);
    };
    // `tentative` lists only photos whose tentative JPEG was rendered, so a missing entry means
    // there is no file to keep. Without final settings there is nothing to compare with; both
    // cases fall through to the render.
    if (job.tentative && job.final_settings) {
        auto t = job.tentative->find(raw_path);
        auto f = job.final_settings->find(raw_path);
        if (t != job.tentative->end() && f != job.final_settings->end() &&
            keeps_tentative_jpeg(t->second, f->second)) {
            TAVO_DEBUG(kPreEditTarget,
                       "Keeping tentative pre-edit JPEG for asset {} (consistency adjustment "
                       "below threshold)",
                       job.asset_id.to_hyphenated());
            ++job.counts->kept;
            mark_done();
            co_return;
        }
    }
    // A missing or empty XMP path and a failed render both end up here, so that they share the
    // logging, counting and claim handling below.
    std::optional<base::Error> failure;
    auto xmp = job.state->xmp_paths.find(raw_path);
    if (xmp == job.state->xmp_paths.end() || xmp->second.empty()) {
        failure = base::Error("XMP path should exist for raw path");
    } else {
        auto rendered = co_await render_pre_edit_jpeg(job.state->jpeg, xmp->second,
                                                      job.record.asset, raw_path, style_id, true);
        if (rendered.ok()) {
            ++job.counts->rendered;
            mark_done();
            co_return;
        }
        failure = std::move(rendered).error();
    }
    TAVO_WARN(kPreEditTarget, "Auto pre-edit render failed for asset {} style {}: {}",
              job.asset_id.to_hyphenated(), style_id.to_hyphenated(), failure->chain());
    ++job.counts->failed;
    mark_done();
    // The claim set when the job was spawned is dropped on this path alone; a kept or rendered
    // photo leaves it in place.
    job.state->claims.release(job.asset_id, style_id);
    // The permit goes back as the job ends, whichever way.
    (void)permit;
}

asio::awaitable<base::Result<std::filesystem::path>> final_pass_dng_source(
    std::shared_ptr<StyledRenderService> service, std::shared_ptr<ProjectPreEditState> state,
    std::shared_ptr<const std::map<std::filesystem::path, base::Uuid>> raw_files_by_path,
    std::filesystem::path input) {
    using namespace boost::asio::experimental::awaitable_operators;
    {
        auto live = service->queue().subscribe_live_count();
        // One timer covers the whole wait, as it is set before the loop: a wake-up after 100 ms
        // that still finds live work leaves 150 ms, not a fresh 250.
        asio::steady_timer head_start(co_await asio::this_coro::executor,
                                      std::chrono::milliseconds(250));
        while (live.borrow() > 0) {
            // Whichever finishes first cancels the other. Index 1 is the timer; index 0 carries
            // the receive status, so the test below reads std::get<0> only when the timer did not
            // win.
            auto woke =
                co_await (base::async_changed(live) || head_start.async_wait(asio::use_awaitable));
            if (woke.index() == 1 || std::get<0>(woke) == base::RecvStatus::Closed) break;
        }
    }
    auto found = raw_files_by_path->find(edit_inference::photo_key(input));
    if (found == raw_files_by_path->end())
        co_return base::Error::format("no asset for inference input {}", input.string());
    co_return co_await ensure_intermediate_dng(*state->intermediate_dngs, state->project_id,
                                               found->second, "final", DngLane::Bulk, input);
}

asio::awaitable<base::Result<void>> run_pre_edit_final_pass(
    std::shared_ptr<PreEditRunContext> run, std::shared_ptr<ml::OnnxModelSlot> post_processor) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto state = run->state();
    const auto service = run->service();
    const auto style_id = state->style_id();
    const auto project_text = state->project_id.to_hyphenated();
    const auto style_text = style_id.to_hyphenated();
    TAVO_INFO(kPreEditTarget, "Starting auto pre-edit inference task for project {} with style {}",
              project_text, style_text);

    // Keyed by photo_key, the same function final_pass_dng_source applies to the path it looks up;
    // a raw path used directly could miss. If two photos had the same key, the later one would
    // win.
    auto by_path = std::make_shared<std::map<std::filesystem::path, base::Uuid>>();
    for (const auto& [asset_id, record] : state->raw_files)
        (*by_path)[edit_inference::photo_key(record.raw_path)] = asset_id;

    // Held across the whole inference and released by hand on both ways out of it, so that the
    // JPEG jobs do not run under it.
    auto authority = co_await state->xmp_authority.lock.write();
    std::map<std::filesystem::path, TentativeInferenceResult> taken;
    {
        // The permit covers just the swap: the results leave the shared map in one step, so none
        // can be taken twice, and others need not wait for the inference.
        auto permit = co_await state->tentative_results_lock->acquire();
        taken = std::exchange(state->tentative_results, {});
    }
    auto tentative = std::make_shared<SettingsByPath>();
    std::map<std::pair<base::Uuid, std::filesystem::path>, edit_inference::ImageInferenceOutput>
        reused;
    // Every tentative result is offered for reuse, but only one with a rendered JPEG gives a job
    // something to keep. The settings are copied before the output is moved from; the other order
    // would copy from a moved-from object.
    for (auto& [path, result] : taken) {
        if (result.jpeg_rendered) (*tentative)[path] = result.output.edit;
        reused[{style_id, path}] = std::move(result.output);
    }
    if (!reused.empty())
        TAVO_INFO(kPreEditTarget,
                  "Reusing {} tentative inference result(s) for the final pass of "
                  "style {}",
                  reused.size(), style_text);

    edit_inference::FinalPassInputs inputs;
    inputs.model = state->model;
    inputs.style_id = style_id;
    for (const auto& [raw_path, xmp_path] : state->xmp_paths) inputs.photos[raw_path] = xmp_path;
    inputs.services =
        std::make_shared<const edit_inference::InferenceServices>(edit_inference::InferenceServices{
            .conversion = state->jpeg->settings->conversion(state->jpeg->blocking),
            .derived_data_dir = state->derived_data_dir,
            .blocking = state->jpeg->blocking,
            .cluster_embedding = std::move(post_processor)});
    inputs.notifier = run->inference_progress();
    inputs.tentative = std::move(reused);
    // The captures are shared pointers held by value, because the resolver moves into the
    // inference along with `inputs`. A DNG error is passed on as it is, and a success always holds
    // a path.
    inputs.resolver = [service, state, by_path](const std::filesystem::path& input)
        -> asio::awaitable<base::Result<std::optional<std::filesystem::path>>> {
        auto dng = co_await final_pass_dng_source(service, state, by_path, input);
        if (!dng.ok()) co_return std::move(dng).error();
        co_return std::optional<std::filesystem::path>(std::move(*dng));
    };
    auto inferred = co_await edit_inference::run_pre_edit_final_pass(std::move(inputs));
    if (!inferred.ok()) {
        authority.release();
        co_return std::move(inferred).error().context("Running auto pre-edits failed");
    }
    // Set before the release, so that the next holder of the lock already sees it.
    state->xmp_authority.value = true;
    authority.release();
    // Renders detached while the authority was held end before the JPEGs are refreshed.
    {
        auto drained = co_await state->authority_gate.lock.write();
    }

    // The inference answers by photo_key while the jobs look up by the record's own raw path,
    // hence the new map. A photo without final parameters is left out and therefore rendered, not
    // kept.
    auto final_settings = std::make_shared<SettingsByPath>();
    for (const auto& [asset_id, record] : state->raw_files) {
        auto f = inferred->final_parameters.find(edit_inference::photo_key(record.raw_path));
        if (f != inferred->final_parameters.end()) (*final_settings)[record.raw_path] = f->second;
    }
    auto counts = std::make_shared<FinalJpegCounts>();
    // The 50 must match the loop that collects the permits at the end: a smaller count there could
    // return while jobs still run, a larger one would wait for permits that do not exist.
    auto permits = base::AsyncSemaphore::make(50);
    std::unordered_set<base::Uuid> remaining;
    for (const auto& [asset_id, record] : state->raw_files) remaining.insert(asset_id);
    const auto& active = service->request_services().active_asset;
    auto executor = co_await asio::this_coro::executor;
    while (!remaining.empty()) {
        // A new job waits for the styled-render service to have no live work.
        auto live = service->queue().subscribe_live_count();
        while (live.borrow() > 0) {
            // Awaited before the test: some optimising compilers mishandle a co_await inside a
            // condition.
            const auto changed = co_await base::async_changed(live);
            // A closed channel reports no further change, so the loop stops waiting and goes on
            // with the photo.
            if (changed == base::RecvStatus::Closed) break;
        }
        auto permit = co_await permits->acquire();
        if (!permit) break;
        // Window and focus are read once the permit is in hand. Waiting for it can take as long as
        // a running job, and a photo picked earlier might no longer be the one the user looks at.
        const auto window = service->queue().window_snapshot();
        std::optional<base::Uuid> focus;
        std::vector<base::Uuid> reported;
        if (active) {
            focus = co_await active->active_asset();
            reported = co_await active->window();
        }
        auto next = pick_next_photo(remaining, run->raw_files_order(), focus, window, reported);
        if (!next) break;
        // The claim is set before the job is spawned, so that the job's release on failure cannot
        // come ahead of it.
        state->claims.set(*next, style_id, 3);
        // `remaining` was filled from the keys of `raw_files`, and pick_next_photo returns only
        // what it took from there, so at() finds the record.
        FinalJpegJob job{
            *next,          state->raw_files.at(*next), tentative, final_settings, state, counts,
            run->progress()};
        asio::co_spawn(executor, final_pre_edit_jpeg_job(std::move(job), std::move(*permit)),
                       asio::detached);
    }
    // Every job holds a permit until it ends: all 50 back means all ended.
    std::vector<base::AsyncSemaphore::Permit> all;
    // The permits are kept in `all` on purpose: dropped after each turn, one free permit could be
    // acquired 50 times while other jobs were still running.
    for (int i = 0; i < 50; ++i) {
        auto p = co_await permits->acquire();
        if (p) all.push_back(std::move(*p));
    }

    // Read after the last job has ended, so the numbers are final. Failed renders are only logged;
    // the pass itself still succeeds.
    const auto rendered = counts->rendered.load();
    const auto kept = counts->kept.load();
    const auto failed = counts->failed.load();
    if (rendered > 0)
        TAVO_INFO(kPreEditTarget, "Persisted {} styled file record(s) for project {} style {}",
                  rendered, project_text, style_text);
    if (kept > 0)
        TAVO_INFO(kPreEditTarget,
                  "Kept {} tentative pre-edit JPEG(s) for project {} style {} (consistency "
                  "adjustment below threshold)",
                  kept, project_text, style_text);
    if (failed > 0)
        TAVO_WARN(kPreEditTarget, "Failed to render {} styled JPEG(s) for project {} style {}",
                  failed, project_text, style_text);
    co_return base::ok();
}

}  // namespace tavo::engine::scan::project::pre_edit
