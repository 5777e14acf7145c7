/*
 * Runs a whole edit-inference task, from the photo map to the final statistics. Items are inferred
 * through run_items, whose callback sorts each one into results or failures and sends a progress
 * event. Only after the last item has finished, and the run is not cancelled, do precomputed
 * results join the new ones and go together to the sidecar writing. Photos are keyed by photo_key
 * throughout, so differently written paths meet in one entry. The pre-edit final pass is the same
 * run with fixed settings.
 */
#include "engine/edit_inference/run.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/edit_inference/batch_errors.hpp"
#include "engine/edit_inference/output_json.hpp"
#include "engine/edit_inference/sidecar_output.hpp"
#include "engine/edit_inference/write_journal.hpp"
#include "engine/util/test_hold.hpp"
#include "ml/edit/packed_model.hpp"

namespace tavo::engine::edit_inference {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

constexpr const char* kTarget = "tavo_revera_engin::operators::edit::inference";

std::optional<std::string> path_text(const fs::path& path) { return path.native(); }

}  // namespace

// A version 1.4.0 with pre-release "beta" and build "7" becomes "1.4.0-beta+7"; an empty part is
// left out together with its sign.
std::string model_version_text(const ml::SemVer& version) {
    std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.pre.empty()) text += "-" + version.pre;
    if (!version.build.empty()) text += "+" + version.build;
    return text;
}

// "a//b/../c/" normalises to "a/c/" and then loses its empty last element to become "a/c". The
// root "/" also has an empty file name, but it has no relative part and so stays as it is. No disk
// access is made.
fs::path photo_key(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "a/b/" normalises to "a/b/" (an empty last element): one photo with "a/b".
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

// ordered_json keeps insertion order, so the order of the statements is the order of the keys in
// the output. A missing model version becomes null, the value of a default-constructed JSON
// object, and its key stays present.
nlohmann::ordered_json to_json(const InferenceAnalytics& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["system_info"] = to_json(a.system_info);
    nlohmann::ordered_json stats;
    ml::to_json(stats, a.performance_stats);
    j["performance_stats"] = std::move(stats);
    j["total_images"] = a.total_images;
    j["successful_images"] = a.successful_images;
    j["failed_images"] = a.failed_images;
    j["inference_started_at"] = base::format_rfc3339(a.inference_started_at, true);
    j["total_duration_ms"] = a.total_duration_ms;
    j["model_version"] =
        a.model_version ? nlohmann::ordered_json(*a.model_version) : nlohmann::ordered_json();
    j["style_id"] = a.style_id.to_hyphenated();
    nlohmann::ordered_json styles = nlohmann::ordered_json::array();
    for (const auto& s : a.styles) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["model_version"] =
            s.model_version ? nlohmann::ordered_json(*s.model_version) : nlohmann::ordered_json();
        one["style_id"] = s.style_id.to_hyphenated();
        styles.push_back(std::move(one));
    }
    j["styles"] = std::move(styles);
    return j;
}

boost::asio::awaitable<Result<EditInferenceResultStats>> run(RunInputs in) {
    const base::log::Span span(base::log::Level::Info, kTarget, "run");
    // One entry per photo, however its path was written.
    std::map<fs::path, std::optional<fs::path>> photos;
    // emplace leaves an existing entry alone: when two spellings share a key, the first one met
    // keeps its destination.
    for (auto& [path, destination] : in.photos) photos.emplace(photo_key(path), destination);
    // Counts distinct photos, not (photo, style) pairs.
    const std::uint64_t total = photos.size();
    TAVO_INFO(kTarget, "performing edit inference task on {} images", total);

    const base::Timestamp started_at = base::now_utc();
    const auto start = std::chrono::steady_clock::now();
    InferenceTimings run_timings;
    std::vector<InferenceResult> results;
    std::vector<sse::InferenceOutcome> failures;
    std::uint64_t processed = 0;
    std::uint64_t errors = 0;

    const std::size_t parallelism =
        std::max<std::size_t>(1, in.parallelism.value_or(kDefaultInferenceParallelism));
    TAVO_INFO(kTarget, "Running inference task with parallelisation of {}", parallelism);

    // The map iterates in path order, so the work list, and with it the order of starting, is
    // sorted by path.
    std::vector<fs::path> files;
    files.reserve(photos.size());
    for (const auto& [path, destination] : photos) files.push_back(path);
    // Only the keys are needed to skip work; the outputs themselves are picked up after the items
    // have run.
    std::vector<PrecomputedKey> skip;
    for (const auto& [key, result] : in.precomputed)
        skip.push_back({key.first, photo_key(key.second)});
    auto work = build_work_list(files, in.styles, skip);

    const auto& notifier = in.notifier;
    // Captures this frame's locals by reference, which holds because run awaits run_items to its
    // end. The calls come one at a time on the driving coroutine, so the counters and vectors need
    // no lock.
    auto on_finished = [&](ItemOutput finished) {
        if (finished.result.ok()) {
            // A sidecar that cannot take the result fails its photo now, with its reason,
            // rather than after the photo was reported as inferred.
            const auto found = photos.find(finished.item.file);
            // Uses the destination given for the photo, or else the standard sidecar path beside
            // it.
            const fs::path target = found != photos.end() && found->second
                                        ? *found->second
                                        : standard_sidecar_path(finished.item.file);
            // Turns a success into a failure, which is why the result is tested a second time
            // below.
            if (auto writable = check_sidecar_writable(target); !writable.ok())
                finished.result =
                    std::move(writable).error().context("Failed to write XMP for edited image");
        }
        sse::InferenceOutcome outcome;
        outcome.style_id = finished.item.style.style_id;
        outcome.file = path_text(finished.item.file);
        outcome.total_asset_count = total;
        if (finished.result.ok()) {
            TAVO_DEBUG(kTarget, "Successfully inferred edit parameters: {}",
                       finished.item.file.native());
            std::uint64_t item_ms = 0;
            for (const auto t : finished.timings.item_times) item_ms += t;
            // Timings are summed for successful items only; a failed item's timings are dropped.
            run_timings.item_times.push_back(item_ms);
            run_timings.preprocessing += finished.timings.preprocessing;
            run_timings.model_inference += finished.timings.model_inference;
            run_timings.postprocessing += finished.timings.postprocessing;
            run_timings.model_wait += finished.timings.model_wait;
            // Raised before the event is filled, so the counts sent include this very item.
            ++processed;
            // Refers into finished.result, so everything read through it has to come before the
            // result is moved into the list below.
            const ImageInferenceOutput& output = *finished.result;
            outcome.image_inference_id = output.image_id;
            outcome.develop = to_event_output(output.edit);
            // Without a levelling prediction the event says not applied, with an angle of 0.
            outcome.auto_level_apply = output.auto_level && output.auto_level->apply;
            outcome.auto_level_value = output.auto_level ? output.auto_level->degree : 0;
            outcome.successful_asset_count = processed;
            outcome.failed_asset_count = errors;
            if (notifier) sse::notify_edit_inference_increment(*notifier, outcome);
            results.push_back(InferenceResult{std::move(finished.item.file),
                                              std::move(finished.item.style),
                                              std::move(finished.result).value()});
        } else {
            TAVO_WARN(kTarget, "Failed to infer edit parameters for {}: {}",
                      finished.item.file.native(), finished.result.error().chain());
            ++errors;
            // The event carries why, not only which step failed.
            outcome.error = finished.result.error().chain();
            outcome.successful_asset_count = processed;
            outcome.failed_asset_count = errors;
            // Sent before the outcome is moved into the failures, where it is kept for the batch
            // report and the closing progress event.
            if (notifier) sse::notify_edit_inference_increment(*notifier, outcome);
            failures.push_back(std::move(outcome));
        }
    };
    // The callback is copied into a std::function, but its captures are references, so the copy
    // still fills the vectors and counters above. The services are passed as a shared copy because
    // the journal below reads them again.
    co_await run_items(in.services, std::move(work), parallelism, in.cancelled, in.image_size,
                       in.should_perform_auto_rotation, in.resolver, on_finished);
    // Every photo inferred, no sidecar written yet: where a test that stops the run holds it.
    co_await util::test_hold("inference_items_inferred", in.cancelled);

    // The last point in this function where cancellation is looked at. All inferred results are
    // dropped here and no sidecar has been written yet; once past it, the writing pass is started
    // regardless.
    if (in.cancelled.stop_requested()) {
        TAVO_INFO(kTarget, "Edit inference task was cancelled");
        co_return Error("Edit inference task was cancelled");
    }

    {
        // Covers the inference failures alone, since failures from writing are appended only after
        // the write pass.
        std::vector<BatchOutcome> report;
        report.reserve(failures.size());
        for (const auto& f : failures) report.push_back({f.file, f.error});
        report_batch_errors(report);
    }
    TAVO_INFO(kTarget, "Successfully inferred edit parameters for {} files ({} errors).", processed,
              errors);

    if (!in.precomputed.empty()) {
        std::uint64_t reused = 0;
        // These pairs never went through the callback: they sent no incremental event and are not
        // part of the processed count or the timings.
        for (auto& [key, output] : in.precomputed) {
            const auto style = std::find_if(in.styles.begin(), in.styles.end(),
                                            [&](const auto& s) { return s.style_id == key.first; });
            const fs::path file = photo_key(key.second);
            // A precomputed result whose style or photo is not part of this run is left out. The
            // path went through photo_key first, so another spelling of the same photo is still
            // found.
            if (style == in.styles.end() || !photos.contains(file)) continue;
            results.push_back(InferenceResult{file, *style, std::move(output)});
            ++reused;
        }
        TAVO_INFO(kTarget, "Reused {} precomputed inference result(s) from the tentative pass",
                  reused);
    }

    // Hands the writing pass the styles in the order the caller listed them.
    std::vector<base::Uuid> style_order;
    for (const auto& s : in.styles) style_order.push_back(s.style_id);
    // A placeholder, since the result has to outlive the block below, where it is assigned.
    Result<WrittenResults> written = Error("not written");
    {
        const base::log::Span writing(base::log::Level::Info, kTarget,
                                      "apply_consistency_and_write_xmps");
        // The folders this pass writes sidecars into: what a killed earlier pass left there
        // goes first, and this pass's journal names them until it is done, so that a start
        // after a kill removes what this one leaves.
        std::set<fs::path> folders;
        // A photo without a destination contributes its own folder. The set names a folder once
        // however many photos it holds.
        for (const auto& [photo, destination] : photos)
            folders.insert((destination ? *destination : photo).parent_path());
        remove_stale_sidecar_temporaries(folders);
        // Stays empty when there is no derived-data folder to hold a journal. Otherwise it lives
        // to the end of this block, so it spans the whole write pass.
        std::optional<WriteJournal> journal;
        if (in.services && !in.services->derived_data_dir.empty())
            journal.emplace(write_journal_dir(in.services->derived_data_dir), folders);
        written = apply_consistency_and_write_xmps(std::move(results), style_order, photos, total,
                                                   in.on_written, in.consistency);
    }
    if (!written.ok()) co_return std::move(written).error();
    // From here on the list holds inference and write failures together, and the final counts are
    // taken from it.
    for (auto& f : written->failed) failures.push_back(std::move(f));

    // Without styles the work list was empty, so nothing was inferred by the time this error is
    // returned.
    if (in.styles.empty()) co_return Error("Expected at least one style");

    std::optional<SystemInfo> system_info = collect_system_info(in.cpu_brand, in.coreml_enabled);
    std::vector<InferenceAnalyticsStyle> analytics_styles;
    for (const auto& s : in.styles) {
        std::optional<std::string> version;
        // A style without a loaded model or without a version keeps an empty version and still
        // gets its entry.
        if (s.model && s.model->version) version = model_version_text(*s.model->version);
        analytics_styles.push_back({std::move(version), s.style_id});
    }
    std::uint64_t rotated = 0;
    for (const auto& w : written->written) rotated += w.auto_level_apply ? 1 : 0;

    // A copy, because the written outcomes are still counted for the statistics below.
    std::vector<sse::InferenceOutcome> progress = written->written;
    for (const auto& f : failures) progress.push_back(f);
    // The outcomes carry running counts from the moment they were made. They are overwritten with
    // the final ones, so with 8 written and 2 failed each entry says 8 and 2.
    for (auto& p : progress) {
        p.successful_asset_count = written->written.size();
        p.failed_asset_count = failures.size();
    }
    if (notifier) sse::notify_edit_inference_progress(*notifier, progress);

    // The steady clock is used so that a change of the system time cannot distort the duration,
    // which includes the writing pass. started_at is the wall-clock time and serves only as the
    // reported start.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    auto performance = ml::PerformanceStats::from_durations(
        run_timings.item_times, run_timings.preprocessing, run_timings.model_inference,
        run_timings.postprocessing, run_timings.model_wait);

    // Has to pass before system_info is dereferenced below.
    if (auto present = expect_system_info(system_info); !present.ok())
        co_return std::move(present).error();
    // Guards the two front() calls below, which are undefined on an empty vector.
    if (auto first = expect_inferred_style(analytics_styles.size()); !first.ok())
        co_return std::move(first).error();
    EditInferenceResultStats stats;
    stats.total_images_rotated = rotated;
    stats.analytics.system_info = std::move(*system_info);
    stats.analytics.performance_stats = std::move(performance);
    stats.analytics.total_images = total;
    stats.analytics.successful_images = written->written.size();
    stats.analytics.failed_images = failures.size();
    stats.analytics.inference_started_at = started_at;
    stats.analytics.total_duration_ms = duration_ms;
    // The top-level version and style id are those of the first style. They must be read before
    // the vector is moved into the statistics two lines further down.
    stats.analytics.model_version = analytics_styles.front().model_version;
    stats.analytics.style_id = analytics_styles.front().style_id;
    stats.analytics.styles = std::move(analytics_styles);
    stats.final_parameters = std::move(written->parameters);
    co_return stats;
}

// Prepares a run with one style, fixed size and parallelism, and the tentative results as
// precomputed input, so only pairs missing from those are inferred. Members not set here, such as
// on_written and consistency, keep their defaults.
boost::asio::awaitable<Result<EditInferenceResultStats>> run_pre_edit_final_pass(
    FinalPassInputs in) {
    RunInputs run_inputs;
    run_inputs.parallelism = kFinalPassParallelism;
    run_inputs.image_size = kFinalPassImageSize;
    // The model is copied and not moved because it is read again for coreml_enabled. Without a
    // model the template is null too, and the pipeline fails each inferred photo with its "not
    // loaded" error.
    run_inputs.styles.push_back(
        ResolvedStyle{.model = in.model,
                      .common_xmp = in.model ? in.model->pre_applied_parameters : nullptr,
                      .snapshot_name = std::nullopt,
                      .style_id = in.style_id,
                      .camera_raw = true,
                      .strip = true});
    run_inputs.photos = std::move(in.photos);
    run_inputs.services = std::move(in.services);
    run_inputs.notifier = std::move(in.notifier);
    run_inputs.precomputed = std::move(in.tentative);
    run_inputs.resolver = std::move(in.resolver);
    run_inputs.should_perform_auto_rotation = true;
    run_inputs.cpu_brand = std::move(in.cpu_brand);
    run_inputs.coreml_enabled = in.model && in.model->use_coreml;
    // run takes its inputs by value, so the coroutine owns them for as long as it lasts.
    co_return co_await run(std::move(run_inputs));
}

}  // namespace tavo::engine::edit_inference
