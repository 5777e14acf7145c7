#include "engine/sse/ingest_events.hpp"

#include <nlohmann/json.hpp>

#include "data/jsonapi_resource.hpp"
#include "engine/sse/event_document.hpp"

namespace tavo::engine::sse {
namespace {

// The backup of a project's ingestion is named by the project: the same compact id is the
// resource's own and the one its `project` relationship holds.
data::Resource backup_resource(const base::Uuid& project_id) {
    auto resource = bare_resource("ingest_backup", project_id.to_simple());
    resource.set_relationship("project", "project", project_id.to_simple());
    return resource;
}

// The error list of an ingestion's event: the outermost message as the title and, when the
// error has causes, the innermost one as the detail ("No space left on device", "Permission
// denied"), which is what the photographer can act on.
std::optional<http::Json> ingest_error_meta(const std::optional<base::Error>& error) {
    auto meta = sse_error_meta(error);
    if (!meta || !error) return meta;
    const base::Error* innermost = &*error;
    while (innermost->cause() != nullptr) innermost = innermost->cause();
    if (innermost != &*error) (*meta)["errors"][0]["detail"] = innermost->message();
    return meta;
}

}  // namespace

std::string_view backup_status_name(BackupStatus status) {
    switch (status) {
        case BackupStatus::Copying:
            return "Copying";
        case BackupStatus::Complete:
            return "Complete";
        case BackupStatus::CompletedWithErrors:
            return "CompletedWithErrors";
        case BackupStatus::Failed:
            return "Failed";
        case BackupStatus::Interrupted:
            return "Interrupted";
    }
    return "";
}

void notify_ingest_status_changed(const SseNotifier& notifier, const data::Ingestion& ingestion,
                                  const std::optional<IngestCounters>& counters,
                                  const std::optional<base::Error>& error) {
    auto resource = ingestion.to_json();
    if (counters) {
        resource.attributes["assets_processed"] = counters->assets_processed;
        resource.attributes["total_asset_count"] = counters->total_asset_count;
    }
    notifier.publish(make_event("ingest_status_changed", std::move(resource), std::nullopt,
                                ingest_error_meta(error)));
}

void notify_ingest_backups_skipped(const SseNotifier& notifier, const base::Uuid& project_id,
                                   const std::vector<std::string>& skipped_destinations) {
    auto resource = backup_resource(project_id);
    resource.attributes["skipped_destinations"] = skipped_destinations;
    notifier.publish(make_event("ingest_backups_skipped", std::move(resource)));
}

void notify_ingest_backup_status_changed(const SseNotifier& notifier, const base::Uuid& project_id,
                                         const BackupCounters& counters,
                                         const std::vector<std::string>& failed_destinations,
                                         BackupStatus status) {
    auto resource = backup_resource(project_id);
    auto& attrs = resource.attributes;
    attrs["assets_backed_up"] = counters.assets_backed_up;
    attrs["failed_files"] = counters.failed_files;
    attrs["total_backups"] = counters.total_backups;
    attrs["num_destinations"] = counters.num_destinations;
    attrs["failed_destinations"] = failed_destinations;
    attrs["status"] = std::string(backup_status_name(status));
    notifier.publish(make_event("ingest_backup_status_changed", std::move(resource)));
}

}  // namespace tavo::engine::sse
