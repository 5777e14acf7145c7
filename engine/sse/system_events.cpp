/*
 * Turns changes in the engine's surroundings into JSON:API events and publishes them. A notify
 * function builds a resource, wraps it in a named event and hands it to the notifier; nothing is
 * stored between calls. Catalog-index records share publish_lrcat_index, which picks a
 * write_record overload by the record's type and drops the attributes when a path is not UTF-8.
 * Drive events share drive_event, which can send a document with no data, and require_capability
 * reports a refusal through a short-lived CapabilityEventReporter.
 */
#include "engine/sse/system_events.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "capabilities/capability_resource.hpp"
#include "engine/sse/event_document.hpp"

namespace tavo::engine::sse {
namespace {

// Without a drive the document's data stays unset and the client receives {}. This is why the
// event is filled in by hand here rather than from a resource.
SseEvent drive_event(std::string name, const std::optional<os::DriveInfo>& drive) {
    SseEvent event;
    event.name = std::move(name);
    if (drive) event.document.data = drive_resource(*drive);
    return event;
}

// The members shared by the three records; false when a path in them is not UTF-8.
bool write_run(const LrcatIndexRun& run, nlohmann::json& out) {
    out["batch_id"] = run.batch_id;
    out["requested_at"] = f64_json(run.requested_at);
    out["lrcat_file"] = run.lrcat_file;
    out["total_duration_in_seconds"] = duration_seconds_f32(run.total_duration);
    out["indexing_duration_in_seconds"] = duration_seconds_f32(run.indexing_duration);
    // nlohmann::json stores any bytes but by default throws on invalid UTF-8 when it is written as
    // text, so the path is checked here, before the record can reach the serializer.
    return base::is_valid_utf8(run.lrcat_file);
}

bool write_record(const LrcatIndexStart& r, nlohmann::json& out) {
    bool ok = write_run(r.run, out);
    // Once one path fails, ok stays false and the remaining paths are not examined. The members
    // are still written below; the caller throws them away when the result is false.
    for (const auto& path : r.catalog_root_folder_paths) ok = ok && base::is_valid_utf8(path);
    out["catalog_root_folder_paths"] = r.catalog_root_folder_paths;
    out["catalog_folder_count"] = r.catalog_folder_count;
    out["catalog_collection_count"] = r.catalog_collection_count;
    out["total_image_count"] = r.total_image_count;
    out["history_step_count_corvel"] = r.history_step_count_corvel;
    out["history_step_count_varnel"] = r.history_step_count_varnel;
    out["total_starred_images"] = r.total_starred_images;
    out["total_colored_images"] = r.total_colored_images;
    out["total_flag_images"] = r.total_flag_images;
    return ok;
}

bool write_record(const LrcatIndexProgress& r, nlohmann::json& out) {
    const bool ok = write_run(r.run, out);
    out["total_image_count"] = r.total_image_count;
    out["scanned_image_count"] = r.scanned_image_count;
    out["available_image_count"] = r.available_image_count;
    return ok;
}

// Writes one of two shapes, told apart by `succeeded`: counts and missing images for a success,
// reason and detail for a failure. A client should read `succeeded` before it looks for the other
// members.
bool write_record(const LrcatIndexCompletion& r, nlohmann::json& out) {
    bool ok = write_run(r.run, out);
    out["succeeded"] = std::holds_alternative<LrcatIndexSuccess>(r.outcome);
    if (const auto* success = std::get_if<LrcatIndexSuccess>(&r.outcome)) {
        out["available_image_count"] = success->available_image_count;
        out["total_image_count"] = success->total_image_count;
        nlohmann::json missing = nlohmann::json::array();
        for (const auto& image : success->missing_images) {
            // One unreadable path among the missing images makes the whole record unwritable, not
            // just that entry.
            ok = ok && base::is_valid_utf8(image.original_path);
            missing.push_back({{"id", image.id}, {"original_path", image.original_path}});
        }
        out["missing_images"] = std::move(missing);
        // A count the build could not make is null, never a made-up zero.
        const auto count = [](const std::optional<std::uint64_t>& value) {
            // Both branches are made json explicitly, since a number and a null pointer have no
            // common type for the conditional.
            return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
        };
        out["analytics_catalogs_image_count"] = count(success->analytics_catalogs_image_count);
        out["analytics_catalogs_available_image_count"] =
            count(success->analytics_catalogs_available_image_count);
        out["analytics_edited_images_count"] = count(success->analytics_edited_images_count);
        out["analytics_exports_and_edited_images_count"] =
            count(success->analytics_exports_and_edited_images_count);
    } else {
        // Takes the outcome to be a failure whenever it is not a success. std::get throws if a
        // further alternative is ever added and lands here.
        const auto& failure = std::get<LrcatIndexFailure>(r.outcome);
        out["reason"] = failure.reason;
        out["reason_detail"] = failure.reason_detail;
    }
    return ok;
}

template <typename Record>
void publish_lrcat_index(const SseNotifier& notifier, std::string name, std::string_view key,
                         const Record& record) {
    auto resource = bare_resource("lrcat_index", std::string(key));
    // The attributes are collected apart from the resource, so a record that fails halfway leaves
    // none of its members behind in the event.
    nlohmann::json attributes = nlohmann::json::object();
    // A record whose paths have no JSON text is still announced, without its details.
    if (write_record(record, attributes)) resource.attributes = std::move(attributes);
    notifier.publish(make_event(std::move(name), std::move(resource)));
}

}  // namespace

data::Resource capability_resource(std::string_view name,
                                   const capabilities::CapabilityStatus& status) {
    return capabilities::capability_status_resource(name, status);
}

void notify_capability_changed(const SseNotifier& notifier,
                               const std::vector<capabilities::CapabilityChange>& changes) {
    // An empty list publishes nothing. Changes are sent one by one, so a client can receive the
    // first before the last is in the channel.
    for (const auto& change : changes) {
        TAVO_DEBUG(kEventsTarget, "Capability {} \u2192 {}", change.name,
                   capabilities::state_name(change.status.state));
        notifier.publish(
            make_event("capability_changed", capability_resource(change.name, change.status)));
    }
}

void notify_capability_requested_unavailable(const SseNotifier& notifier, std::string_view name,
                                             const capabilities::CapabilityStatus& status) {
    notifier.publish(
        make_event("capability_requested_unavailable", capability_resource(name, status)));
}

void CapabilityEventReporter::capability_requested_unavailable(
    std::string_view name, const capabilities::CapabilityStatus& status) const {
    notify_capability_requested_unavailable(notifier_, name, status);
}

bool require_capability(const capabilities::Capabilities& capabilities, std::string_view name,
                        const SseNotifier& notifier) {
    // The reporter is a temporary that lives until require returns. It holds a reference to the
    // notifier, so it must not be kept beyond this call.
    return capabilities.require(name, CapabilityEventReporter(notifier));
}

std::string_view load_status_name(ScanModelLoadStatus status) {
    // There is no default case, which lets a compiler warn when a new status has no name. The
    // empty string after the switch covers a value outside the enumeration.
    switch (status) {
        case ScanModelLoadStatus::NotLoaded:
            return "not_loaded";
        case ScanModelLoadStatus::Loading:
            return "loading";
        case ScanModelLoadStatus::Loaded:
            return "loaded";
        case ScanModelLoadStatus::Failed:
            return "failed";
    }
    return "";
}

data::Resource scan_model_resource(capabilities::ScanModelKind model, ScanModelLoadStatus status) {
    auto resource = bare_resource("scan_model", std::string(capabilities::scan_model_name(model)));
    resource.attributes["load_status"] = std::string(load_status_name(status));
    return resource;
}

void notify_scan_model_changed(const SseNotifier& notifier, capabilities::ScanModelKind model,
                               ScanModelLoadStatus status) {
    notifier.publish(make_event("scan_model_changed", scan_model_resource(model, status)));
}

data::Resource drive_resource(const os::DriveInfo& drive) {
    // Two volumes without a mount point get the same empty id, so a client cannot tell them apart
    // by id.
    auto resource = bare_resource("drive", drive.mount_path.value_or(""));
    // An unknown name or type is left out rather than sent as null.
    if (drive.volume_name) resource.attributes["volume_name"] = *drive.volume_name;
    if (drive.type_) resource.attributes["type"] = std::string(os::drive_type_name(*drive.type_));
    return resource;
}

void notify_drive_mounted(const SseNotifier& notifier, const std::optional<os::DriveInfo>& drive) {
    notifier.publish(drive_event("drive_mounted", drive));
}

void notify_drive_unmounted(const SseNotifier& notifier,
                            const std::optional<os::DriveInfo>& drive) {
    notifier.publish(drive_event("drive_unmounted", drive));
}

void notify_library_disk_changed(const SseNotifier& notifier, bool full) {
    // The id is a constant, so a later event describes the same resource and its `full` replaces
    // the earlier value.
    auto resource = bare_resource("library_disk", "library");
    resource.attributes["full"] = full;
    notifier.publish(make_event("library_disk_changed", std::move(resource)));
}

void notify_lrcat_index_start(const SseNotifier& notifier, std::string_view key,
                              const LrcatIndexStart& record) {
    publish_lrcat_index(notifier, "lrcat_index_start", key, record);
}

void notify_lrcat_index_progress(const SseNotifier& notifier, std::string_view key,
                                 const LrcatIndexProgress& record) {
    publish_lrcat_index(notifier, "lrcat_index_progress", key, record);
}

void notify_lrcat_index_completed(const SseNotifier& notifier, std::string_view key,
                                  const LrcatIndexCompletion& record) {
    publish_lrcat_index(notifier, "lrcat_index_completed", key, record);
}

}  // namespace tavo::engine::sse
