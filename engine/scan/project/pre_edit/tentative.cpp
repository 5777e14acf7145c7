/*
 * Turns one photo into a styled JPEG by chaining conversion, model inference, an XMP write and a
 * render, and reports how that ended as an outcome value. The stages share one project state,
 * whose two locks settle which XMP file a render may use: the gate is taken first, then a read
 * hold on the XMP authority is tried without waiting. The answer to that try picks the branch:
 * defer, render detached, render from the final XMP, or run the whole chain. Inference results are
 * kept in a map under a separate lock, and the entry is flagged once its JPEG exists. File writes
 * and removals run on the blocking pool, so the coroutine does not stall its executor.
 */
#include "engine/scan/project/pre_edit/tentative.hpp"

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/edit_inference/pipeline.hpp"
#include "engine/edit_inference/writing.hpp"
#include "engine/scan/project/pre_edit/intermediate_dng.hpp"
#include "ml/edit/packed_model.hpp"

namespace tavo::engine::scan::project::pre_edit {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The pre-edit's inference images: small, since the intermediate DNG is an eighth of the
// photo already.
constexpr std::uint32_t kTentativeImageSize = 400;

// Clamped at zero, so a stage time is never negative.
std::chrono::nanoseconds since(Clock::time_point start) {
    const auto d = Clock::now() - start;
    return d.count() < 0 ? std::chrono::nanoseconds(0)
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

TentativeOutcome failed(base::Error error) {
    return TentativeOutcome{.kind = TentativeOutcomeKind::Failed, .error = std::move(error)};
}
TentativeOutcome outcome(TentativeOutcomeKind kind) { return TentativeOutcome{.kind = kind}; }

// The skip flag is tested first, so a render that never gives way does not ask the queue at all;
// without a queue the answer is no.
bool yields(const LiveLaneQueries* queries, const TentativeOptions& options,
            const base::Uuid& asset, const base::Uuid& style) {
    return !options.skip_yield_checks && queries != nullptr && queries->should_yield(asset, style);
}

// Sets the flag of the photo's stored result, when one is stored.
boost::asio::awaitable<void> mark_jpeg_rendered(ProjectPreEditState& state, const fs::path& raw) {
    // The permit is held across both the lookup and the write, so the entry cannot be replaced or
    // taken out in between by another holder of this lock. A detached render stores no result of
    // its own, so finding nothing is normal.
    auto permit = co_await state.tentative_results_lock->acquire();
    auto it = state.tentative_results.find(raw);
    if (it != state.tentative_results.end()) it->second.jpeg_rendered = true;
}

}  // namespace

// Only the last extension is replaced, and the dot is added by replace_extension: "a/7f.xmp" gives
// "a/7f.live.xmp". Both names share a folder, so creating the parent folder serves either one.
fs::path detached_xmp_path(const fs::path& xmp_path) {
    fs::path path = xmp_path;
    return path.replace_extension("live.xmp");
}

boost::asio::awaitable<base::Result<TentativeInference>> tentative_edit_inference(
    std::shared_ptr<ProjectPreEditState> state, std::shared_ptr<ml::OnnxModelSlot> post_processor,
    base::Uuid asset_id, fs::path raw_path, fs::path dng_path, bool bulk_lane_requested) {
    // The caller's flag is only a request; the live requests have the last word on the lane.
    const bool bulk =
        state->jpeg->live_requests->is_bulk_lane(asset_id, state->style_id(), bulk_lane_requested);
    edit_inference::InferenceServices services{
        .conversion = state->jpeg->settings->conversion(state->jpeg->blocking),
        .derived_data_dir = state->derived_data_dir,
        .blocking = state->jpeg->blocking,
        .cluster_embedding = std::move(post_processor)};
    // The pixels come from the DNG, while the raw path goes along separately and names the photo
    // in the result. A state without a model passes a null common XMP instead of dereferencing the
    // model.
    edit_inference::ImageInferenceItem item{
        .image_size = kTentativeImageSize,
        .style = {.model = state->model,
                  .common_xmp = state->model ? state->model->pre_applied_parameters : nullptr,
                  .style_id = state->style_id(),
                  .camera_raw = true,
                  .strip = true},
        .image_source = dng_path,
        .auto_rotation = true,
        .lane = bulk ? DngLane::Bulk : DngLane::Interactive};
    edit_inference::InferenceTimings timings;
    auto inferred = co_await edit_inference::infer_image_edit(services, item, raw_path, timings);
    if (!inferred.ok()) co_return std::move(inferred).error();
    co_return TentativeInference{
        .result = {.path = raw_path, .output = std::move(inferred).value()},
        .preparation_ms = timings.preprocessing,
        .prediction_ms = timings.model_inference,
        .post_prediction_ms = timings.postprocessing,
        .session_wait_ms = timings.model_wait};
}

boost::asio::awaitable<TentativeOutcome> render_tentative_pre_edit(
    std::shared_ptr<ProjectPreEditState> state, std::shared_ptr<const LiveLaneQueries> queries,
    base::Uuid asset_id, TentativeInputs inputs, TentativeOptions options) {
    auto found = state->raw_files.find(asset_id);
    if (found == state->raw_files.end()) co_return failed(base::Error("asset not in raw_files"));
    // A copy, so the later steps do not depend on the map's iterator across suspension points.
    const RawFileRecord record = found->second;
    const base::Uuid style_id = state->style_id();
    const std::string style_text = style_id.to_hyphenated();
    const std::string asset_text = asset_id.to_hyphenated();
    // The raw pointer stays valid because the shared pointer parameter lives in the coroutine
    // frame until the end.
    const LiveLaneQueries* live = queries.get();

    if (yields(live, options, asset_id, style_id)) co_return outcome(TentativeOutcomeKind::Yielded);

    TentativeTimings timings;
    const auto t0 = Clock::now();
    const bool bulk =
        state->jpeg->live_requests->is_bulk_lane(asset_id, style_id, options.bulk_lane_requested);
    auto dng = co_await ensure_intermediate_dng(
        *state->intermediate_dngs, state->project_id, asset_id, "tentative",
        bulk ? DngLane::Bulk : DngLane::Interactive, record.raw_path);
    if (!dng.ok()) co_return failed(std::move(dng).error());
    timings.intermediate_dng = since(t0);

    // The DNG stays in its cell for whoever renders the photo next.
    if (yields(live, options, asset_id, style_id)) co_return outcome(TentativeOutcomeKind::Yielded);

    fs::path xmp_path = cache::auto_pre_edit_xmp_path(state->edit_workspace_dir(),
                                                      state->project_id, style_id, asset_id);
    // Taken before the authority is tried, so that a detached render already has its hold on the
    // gate when it learns that the final pass is writing.
    auto gate = co_await state->authority_gate.lock.read();
    bool detached = false;
    // Tried, not awaited: waiting here would block the render until the final pass lets go of the
    // authority.
    auto authority = state->xmp_authority.lock.try_read();
    if (!authority) {
        // The final pass is writing this style's XMPs.
        if (live == nullptr || !live->is_wanted_nearby(asset_id, style_id)) {
            TAVO_DEBUG(kPreEditTarget,
                       "Final pass holds XMP authority for style {}; deferring styled request for "
                       "asset {}",
                       style_text, asset_text);
            gate.release();
            co_return outcome(TentativeOutcomeKind::Deferred);
        }
        TAVO_DEBUG(kPreEditTarget,
                   "Final pass holds XMP authority for style {}; rendering nearby asset {} "
                   "detached",
                   style_text, asset_text);
        // The gate stays held to the end, so the final pass's drain waits for this render.
        detached = true;
        xmp_path = detached_xmp_path(xmp_path);
    } else {
        // The read hold on the authority now keeps the final pass from writing, so the gate is no
        // longer needed. When the model has to run, that hold lasts until the coroutine ends,
        // covering the XMP write and the JPEG render.
        gate.release();
        if (state->xmp_authority.value) {
            // The final XMPs are in place: only the JPEG is rendered.
            authority->release();
            const auto render_start = Clock::now();
            auto rendered = co_await render_pre_edit_jpeg(
                state->jpeg, xmp_path, record.asset, record.raw_path, style_id, options.jpeg_ahead);
            if (!rendered.ok()) {
                co_return failed(std::move(rendered).error().context(
                    "rendering styled JPEG from final pre-edit XMP failed"));
            }
            timings.render = since(render_start);
            co_return TentativeOutcome{.kind = TentativeOutcomeKind::Rendered, .timings = timings};
        }
    }

    auto inferred = co_await tentative_edit_inference(
        state, inputs.post_processor, asset_id, record.raw_path, *dng, options.bulk_lane_requested);
    if (!inferred.ok())
        co_return failed(
            std::move(inferred).error().context("tentative pre-edit inference failed"));
    // The three step counters are added up: 120, 340 and 40 ms give 500 ms. The wait for the model
    // session is reported in its own field.
    timings.inference = std::chrono::milliseconds(
        inferred->preparation_ms + inferred->prediction_ms + inferred->post_prediction_ms);
    timings.session_wait = std::chrono::milliseconds(inferred->session_wait_ms);

    // Last chance to give way. It comes before the result is stored, so a render that yields here
    // leaves neither a result nor an XMP behind.
    if (yields(live, options, asset_id, style_id)) co_return outcome(TentativeOutcomeKind::Yielded);

    // Must be filled before the result is moved into the map below; afterwards these members would
    // be moved-from.
    edit_inference::PhotoWrite write{.file = record.raw_path,
                                     .image_id = inferred->result.output.image_id,
                                     .summary = inferred->result.output.summary,
                                     .result = {.output = inferred->result.output.edit,
                                                .auto_level = inferred->result.output.auto_level,
                                                .width = inferred->result.output.width,
                                                .height = inferred->result.output.height}};
    if (!detached) {
        // The final pass takes these up instead of running the model again.
        auto permit = co_await state->tentative_results_lock->acquire();
        // A newer inference replaces an earlier one for the same raw path. The entry stays even if
        // the XMP write or the render then fails.
        state->tentative_results.insert_or_assign(record.raw_path, std::move(inferred->result));
    }

    const auto xmp_start = Clock::now();
    // The closure owns all it needs, since it runs on another thread.
    auto write_xmp = [template_xmp = std::move(inputs.common_xmp), write = std::move(write),
                      xmp_path, style_id]() -> base::Result<void> {
        std::error_code ec;
        // A folder that already exists is no error here.
        fs::create_directories(xmp_path.parent_path(), ec);
        if (ec) {
            return base::Error(fmt::format("Creating {} failed: {}",
                                           xmp_path.parent_path().string(), ec.message()));
        }
        return edit_inference::write_inference_xmp(template_xmp ? &*template_xmp : nullptr,
                                                   std::nullopt, write, xmp_path, style_id,
                                                   /*camera_raw=*/true, /*strip=*/true);
    };
    auto written = co_await base::run_blocking(*state->jpeg->blocking, std::move(write_xmp),
                                               "write_inference_xmp");
    if (!written.ok())
        co_return failed(
            std::move(written).error().context("writing tentative pre-edit XMP failed"));
    timings.xmp = since(xmp_start);

    const auto render_start = Clock::now();
    auto rendered = co_await render_pre_edit_jpeg(state->jpeg, xmp_path, record.asset,
                                                  record.raw_path, style_id, options.jpeg_ahead);
    // The render's result is checked only after this block, so the detached XMP is removed even
    // when rendering failed.
    if (detached) {
        auto remove = [xmp_path]() -> base::Result<void> {
            std::error_code ec;
            fs::remove(xmp_path, ec);
            if (ec) return base::Error(ec.message());
            return {};
        };
        auto removed = co_await base::run_blocking(*state->jpeg->blocking, std::move(remove),
                                                   "remove_detached_xmp");
        // A failed removal is only logged and does not change the outcome; a file that is already
        // gone does not count as a failure.
        if (!removed.ok()) {
            TAVO_DEBUG(kPreEditTarget, "could not remove detached pre-edit XMP {}: {}",
                       xmp_path.string(), removed.error().message());
        }
    }
    if (!rendered.ok())
        co_return failed(
            std::move(rendered).error().context("rendering tentative pre-edit JPEG failed"));
    timings.render = since(render_start);
    // Reached only after a successful render, so a failed one leaves the flag as it was.
    co_await mark_jpeg_rendered(*state, record.raw_path);
    co_return TentativeOutcome{.kind = TentativeOutcomeKind::Rendered, .timings = timings};
}

}  // namespace tavo::engine::scan::project::pre_edit
