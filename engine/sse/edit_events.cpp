/*
 * Builds and publishes the events about edit inference, training uploads, model downloads,
 * corrections and the snapshot and reship jobs. Each sender fills a resource with attributes,
 * wraps it with make_event and hands it to the notifier, and keeps nothing between calls. Events
 * that end a piece of work carry a success flag, and those that can fail put the error's details
 * into the document's meta. Two plain functions help with training progress by telling when a
 * report is due and how many seconds remain, but the senders do not call them, so applying them is
 * up to the caller.
 */
#include "engine/sse/edit_events.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/sse/event_document.hpp"

namespace tavo::engine::sse {
namespace {

data::Resource style_resource(const base::Uuid& style_id) {
    return bare_resource("style", style_id.to_hyphenated());
}

// Keeps the key in the document with a null value when nothing is set, unlike the inference
// attributes, which are left out when unset.
nlohmann::json optional_value(const std::optional<nlohmann::json>& value) {
    return value ? *value : nlohmann::json(nullptr);
}

// Shared by both job kinds. The state arrives as text because each state enum has its own naming
// function, which the template cannot choose by itself. The id is written into the record like any
// other member, and record_resource then moves it out to become the resource id, so it does not
// show up among the attributes.
template <typename State>
data::Resource job_progress_resource(std::string type, const EditJobProgress<State>& progress,
                                     std::string_view state) {
    nlohmann::json record = nlohmann::json::object();
    record["id"] = progress.id;
    record["state"] = std::string(state);
    record["processed"] = progress.processed;
    record["total"] = progress.total;
    record["error"] = progress.error ? nlohmann::json(*progress.error) : nlohmann::json(nullptr);
    // The map becomes a JSON object keyed by failed item; with no failures it is an empty object,
    // not null.
    record["errors"] = progress.errors;
    return record_resource(std::move(type), std::move(record));
}

}  // namespace

data::Resource serialize_inference_outcome(const InferenceOutcome& outcome) {
    data::Resource resource = style_resource(outcome.style_id);
    auto& attrs = resource.attributes;
    // A path that is not valid UTF-8 cannot be written as JSON text, so the whole block is
    // skipped, not just the file attribute. An outcome without a path passes the check and keeps
    // its other attributes.
    if (!outcome.file || base::is_valid_utf8(*outcome.file)) {
        attrs["style_id"] = outcome.style_id.to_hyphenated();
        if (outcome.image_inference_id) {
            attrs["image_inference_id"] = outcome.image_inference_id->to_hyphenated();
        }
        if (outcome.file) attrs["file"] = *outcome.file;
        if (outcome.error) attrs["error"] = *outcome.error;
        attrs["total_asset_count"] = outcome.total_asset_count;
        attrs["successful_asset_count"] = outcome.successful_asset_count;
        attrs["failed_asset_count"] = outcome.failed_asset_count;
        const auto& d = outcome.develop;
        attrs["color_temp"] = d.color_temp;
        attrs["tint"] = d.tint;
        // The float members go through f32_json, which gives null for a value that is not finite;
        // the integer members need no such step.
        attrs["exposure"] = f32_json(d.exposure);
        attrs["contrast"] = d.contrast;
        attrs["highlights"] = d.highlights;
        attrs["shadows"] = d.shadows;
        attrs["whites"] = d.whites;
        attrs["blacks"] = d.blacks;
        attrs["auto_level_apply"] = outcome.auto_level_apply;
        attrs["auto_level_value"] = f32_json(outcome.auto_level_value);
        if (outcome.cluster_index) attrs["cluster_index"] = *outcome.cluster_index;
    }
    // Set outside the block so that a photo with an unreadable path still reports its result.
    // Success means only that no error is set; the asset counts play no part in it.
    attrs["inference_succeeded"] = !outcome.error.has_value();
    return resource;
}

void notify_edit_inference_increment(const SseNotifier& notifier, const InferenceOutcome& outcome) {
    notifier.publish(make_event("edit_inference_increment", serialize_inference_outcome(outcome)));
}

// Uses the make_event overload that takes a list, so data holds a list even for a single outcome,
// and an empty input still publishes an event with an empty list.
void notify_edit_inference_progress(const SseNotifier& notifier,
                                    const std::vector<InferenceOutcome>& outcomes) {
    std::vector<data::Resource> data;
    data.reserve(outcomes.size());
    for (const auto& outcome : outcomes) data.push_back(serialize_inference_outcome(outcome));
    notifier.publish(make_event("edit_inference_progress", std::move(data)));
}

void notify_edit_inference_completed(const SseNotifier& notifier,
                                     const EditInferenceCompletion& completion) {
    TAVO_INFO(kEventsTarget, "SSE: Sending message for edit inference completion");
    auto resource = style_resource(completion.style_id);
    resource.attributes["inference_succeeded"] = !completion.error.has_value();
    // Left out, not sent as 0, when the job returned no statistics, so a client can tell "none
    // rotated" from "not known".
    if (completion.total_images_rotated) {
        resource.attributes["total_images_rotated"] = *completion.total_images_rotated;
    }
    // The nullopt fills the place of the included resources so that the error can be passed as
    // meta, the last parameter. The same pattern recurs in the other completion events.
    notifier.publish(make_event("edit_inference_completed", std::move(resource), std::nullopt,
                                sse_error_meta(completion.error)));
}

void notify_edit_upload_completed(const SseNotifier& notifier, const base::Uuid& style_id,
                                  const std::optional<base::Error>& error) {
    TAVO_INFO(kEventsTarget, "SSE: sending message for edit training upload completion");
    auto resource = style_resource(style_id);
    resource.attributes["upload_succeeded"] = !error.has_value();
    notifier.publish(make_event("edit_upload_completed", std::move(resource), std::nullopt,
                                sse_error_meta(error)));
}

void notify_edit_training_upload_resume(const SseNotifier& notifier, const base::Uuid& style_id) {
    TAVO_INFO(kEventsTarget, "SSE: Sending message for edit training upload resume");
    notifier.publish(make_event("edit_training_upload_resume", style_resource(style_id)));
}

// Publishes on every call without any throttling; the three numbers are passed on as given.
void notify_edit_training_upload_progress(const SseNotifier& notifier, const base::Uuid& style_id,
                                          std::uint64_t uploaded, std::uint64_t total,
                                          std::uint64_t remaining_seconds) {
    auto resource = style_resource(style_id);
    resource.attributes["uploaded"] = uploaded;
    resource.attributes["total"] = total;
    resource.attributes["remaining_seconds"] = remaining_seconds;
    notifier.publish(make_event("edit_training_upload_progress", std::move(resource)));
}

void notify_edit_training_preprocessing_progress(const SseNotifier& notifier,
                                                 const base::Uuid& style_id,
                                                 std::uint64_t processed, std::uint64_t total,
                                                 std::uint64_t remaining_seconds) {
    auto resource = style_resource(style_id);
    resource.attributes["processed"] = processed;
    resource.attributes["total"] = total;
    resource.attributes["remaining_seconds"] = remaining_seconds;
    notifier.publish(make_event("edit_training_preprocessing_progress", std::move(resource)));
}

// For 1000 photos the step is 10, so photos 1, 10, 20 and so on up to 1000 are due. For 350 the
// step is 3, and the last photo is reported through its own test because 350 is not a multiple of
// 3. The step is never below 1, which keeps the remainder defined even for a total of 0.
bool training_progress_due(std::uint64_t n, std::uint64_t total) {
    const std::uint64_t hundredth = total / 100;
    const std::uint64_t step = hundredth >= 2 ? hundredth : 1;
    return n == 1 || n == total || n % step == 0;
}

std::uint64_t training_remaining_seconds(std::uint64_t elapsed_seconds, std::uint64_t n,
                                         std::uint64_t total) {
    // Before the first photo there is no rate to go by, and a count past the total (a
    // retried photo) leaves nothing to wait for.
    if (n == 0 || n >= total) return 0;
    // The early return above guarantees n is below total, so the unsigned subtraction cannot wrap,
    // and n is not 0, so the division is defined. Dividing as floats keeps the fraction of the
    // rate: 10 seconds for 4 of 10 photos gives 2.5 * 6 = 15, where integer division would give 2
    // * 6 = 12.
    const float estimate =
        static_cast<float>(elapsed_seconds) / static_cast<float>(n) * static_cast<float>(total - n);
    return static_cast<std::uint64_t>(estimate);
}

void notify_edit_image_processed(const SseNotifier& notifier, const TrainingUploadRecord& record) {
    // The path has no faithful JSON text; the photo goes unreported rather than misnamed.
    if (!base::is_valid_utf8(record.filepath)) return;
    auto resource = bare_resource("edit_upload_asset", record.asset_id.to_hyphenated());
    auto& attrs = resource.attributes;
    attrs["asset_id"] = record.asset_id.to_hyphenated();
    attrs["sharelink_id"] = record.sharelink_id.to_hyphenated();
    attrs["style_id"] = record.style_id.to_hyphenated();
    // Only Correction is tested, so a value added to the enum later would be sent as "full" until
    // this line is extended.
    attrs["training_type"] =
        record.training_type == TrainingType::Correction ? "correction" : "full";
    attrs["upload_url"] = record.upload_url;
    attrs["filepath"] = record.filepath;
    attrs["exif_data"] = optional_value(record.exif_data);
    attrs["develop_settings"] = optional_value(record.develop_settings);
    notifier.publish(make_event("edit_image_processed", std::move(resource)));
}

void notify_edit_model_download_progress(const SseNotifier& notifier, const base::Uuid& style_id,
                                         std::uint64_t downloaded_bytes,
                                         std::uint64_t total_bytes) {
    auto resource = style_resource(style_id);
    resource.attributes["downloaded_bytes"] = downloaded_bytes;
    resource.attributes["total_bytes"] = total_bytes;
    notifier.publish(make_event("edit_model_download_progress", std::move(resource)));
}

void notify_edit_model_download_completed(const SseNotifier& notifier, const base::Uuid& style_id,
                                          const std::optional<base::Error>& error) {
    TAVO_INFO(kEventsTarget, "SSE: Sending message for edit model download completion");
    auto resource = style_resource(style_id);
    resource.attributes["download_succeeded"] = !error.has_value();
    notifier.publish(make_event("edit_model_download_completed", std::move(resource), std::nullopt,
                                sse_error_meta(error)));
}

// The sharelink and asset location ids share one type and differ only by position in the call, so
// keep their order when changing a caller.
void notify_edit_correction_upload_completed(const SseNotifier& notifier,
                                             const base::Uuid& style_id, std::uint64_t image_count,
                                             const base::Uuid& sharelink_id,
                                             const base::Uuid& asset_location_id) {
    auto resource = style_resource(style_id);
    resource.attributes["image_count"] = image_count;
    resource.attributes["sharelink_id"] = sharelink_id.to_hyphenated();
    resource.attributes["asset_location_id"] = asset_location_id.to_hyphenated();
    notifier.publish(make_event("edit_correction_upload_completed", std::move(resource)));
}

void notify_edit_image_exported_from_lightroom(const SseNotifier& notifier,
                                               const ExportedPhotoRecord& record) {
    auto resource = bare_resource("lrcat_correction", record.asset_id.to_hyphenated());
    auto& attrs = resource.attributes;
    // The asset id is both the resource id and an attribute, so the attributes alone describe the
    // whole record.
    attrs["asset_id"] = record.asset_id.to_hyphenated();
    attrs["style_id"] = record.style_id.to_hyphenated();
    attrs["is_correction"] = record.is_correction;
    attrs["exif_data"] = optional_value(record.exif_data);
    attrs["develop_settings"] = optional_value(record.develop_settings);
    notifier.publish(make_event("edit_image_exported_from_lightroom", std::move(resource)));
}

// The resource id is the catalog path, repaired so that it is always valid JSON text. Two paths
// that differ only in their invalid bytes can therefore end up with the same id.
void notify_edit_correction_collection_completed(
    const SseNotifier& notifier, std::string_view catalog_path,
    const base::Result<CorrectionCollectionSummary>& outcome) {
    auto resource = bare_resource("lrcat_correction", utf8_lossy(catalog_path));
    resource.attributes["succeeded"] = outcome.ok();
    std::optional<http::Json> meta;
    // The summary may be read only when the result is ok and the error only when it is not, so
    // each is touched in its own branch. On success meta stays unset; on failure the count and
    // duration are absent, not 0.
    if (outcome.ok()) {
        resource.attributes["correction_count"] = outcome->correction_count;
        resource.attributes["duration_ms"] = duration_millis(outcome->duration);
    } else {
        meta = sse_error_meta(&outcome.error());
    }
    notifier.publish(make_event("edit_correction_collection_completed", std::move(resource),
                                std::nullopt, std::move(meta)));
}

// The names are part of what clients receive, so renaming one changes the event format. The switch
// has no default, which lets compilers warn when a new enumerator lacks a name; the empty text
// after it is reached only by a value outside the enumerators. The views point to string literals
// and stay valid for the whole run.
std::string_view snapshots_state_name(SnapshotsState state) {
    switch (state) {
        case SnapshotsState::Starting:
            return "starting";
        case SnapshotsState::WaitingForImport:
            return "waiting_for_import";
        case SnapshotsState::WaitingForLightroom:
            return "waiting_for_lightroom";
        case SnapshotsState::ApplyingSnapshots:
            return "applying_snapshots";
        case SnapshotsState::Completed:
            return "completed";
        case SnapshotsState::Cancelled:
            return "cancelled";
    }
    return "";
}

std::string_view reship_state_name(ReshipState state) {
    switch (state) {
        case ReshipState::Starting:
            return "starting";
        case ReshipState::Processing:
            return "processing";
        case ReshipState::Completed:
            return "completed";
        case ReshipState::Cancelled:
            return "cancelled";
    }
    return "";
}

// The same text serves as event name and as resource type, and both must be changed together if
// they are to stay equal.
void notify_apply_snapshots_progress(const SseNotifier& notifier,
                                     const ApplySnapshotsProgress& progress) {
    notifier.publish(make_event("apply_snapshots_progress",
                                job_progress_resource("apply_snapshots_progress", progress,
                                                      snapshots_state_name(progress.state))));
}

void notify_reship_progress(const SseNotifier& notifier, const ReshipProgress& progress) {
    notifier.publish(make_event(
        "reship_progress",
        job_progress_resource("reship_progress", progress, reship_state_name(progress.state))));
}

}  // namespace tavo::engine::sse
