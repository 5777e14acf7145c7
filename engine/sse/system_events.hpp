#pragma once
// Events about the engine's own situation: which model-backed capabilities are usable and
// why not, the load state of the scan models, volumes that come and go, and the progress of
// building a catalog index. The capability and scan-model resources are also what the
// capabilities and scan-models routes answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capabilities/capabilities.hpp"
#include "capabilities/scan_model_kind.hpp"
#include "data/jsonapi_resource.hpp"
#include "engine/sse/notifier.hpp"
#include "os/disk.hpp"
#include "rurerizivo/index_events.hpp"

namespace tavo::engine::sse {

// ---- capabilities ---------------------------------------------------------------------

// Type "capability", the capability's name as id, attributes `available`, `status` and
// `reasons` (each reason named by its `code`).
data::Resource capability_resource(std::string_view name,
                                   const capabilities::CapabilityStatus& status);

// "capability_changed", one event per change in list order, each logged at debug level.
void notify_capability_changed(const SseNotifier& notifier,
                               const std::vector<capabilities::CapabilityChange>& changes);

// "capability_requested_unavailable": the capability as it stands.
void notify_capability_requested_unavailable(const SseNotifier& notifier, std::string_view name,
                                             const capabilities::CapabilityStatus& status);

// Reports the capabilities that features ask for but cannot use on the event stream.
class CapabilityEventReporter final : public capabilities::UnavailableCapabilityReporter {
  public:
    explicit CapabilityEventReporter(const SseNotifier& notifier) : notifier_(notifier) {}
    void capability_requested_unavailable(
        std::string_view name, const capabilities::CapabilityStatus& status) const override;

  private:
    const SseNotifier& notifier_;
};

// Whether a feature may use the capability; when it may not, the client hears of it through
// "capability_requested_unavailable".
bool require_capability(const capabilities::Capabilities& capabilities, std::string_view name,
                        const SseNotifier& notifier);

// ---- scan models ----------------------------------------------------------------------

enum class ScanModelLoadStatus { NotLoaded, Loading, Loaded, Failed };
// "not_loaded", "loading", "loaded", "failed".
std::string_view load_status_name(ScanModelLoadStatus status);

// Type "scan_model", the model's name as id, attribute `load_status`.
data::Resource scan_model_resource(capabilities::ScanModelKind model, ScanModelLoadStatus status);

// "scan_model_changed": the model with its current load status.
void notify_scan_model_changed(const SseNotifier& notifier, capabilities::ScanModelKind model,
                               ScanModelLoadStatus status);

// ---- drives ---------------------------------------------------------------------------

// Type "drive", the mount point as id ("" without one); `volume_name` and `type` only when
// known. Nothing else of the volume is sent.
data::Resource drive_resource(const os::DriveInfo& drive);

// "drive_mounted" and "drive_unmounted": the drive, or a document without members when no
// description of the volume was available.
void notify_drive_mounted(const SseNotifier& notifier, const std::optional<os::DriveInfo>& drive);
void notify_drive_unmounted(const SseNotifier& notifier, const std::optional<os::DriveInfo>& drive);

// ---- library disk ----------------------------------------------------------------------

// "library_disk_changed": type "library_disk", id "library", attribute `full`, sent when the
// disk holding the library fills up (a write failed for want of space, or a scan could not
// start) and when there is room again.
void notify_library_disk_changed(const SseNotifier& notifier, bool full);

// ---- catalog indexing -----------------------------------------------------------------

// The catalog-index records are the catalog reader's own; the senders below carry them.
using rurerizivo::LrcatIndexCompletion;
using rurerizivo::LrcatIndexFailure;
using rurerizivo::LrcatIndexProgress;
using rurerizivo::LrcatIndexRun;
using rurerizivo::LrcatIndexStart;
using rurerizivo::LrcatIndexSuccess;
using rurerizivo::MissingCatalogImage;

// "lrcat_index_start", "lrcat_index_progress", "lrcat_index_completed": the record as the
// attributes of an `lrcat_index` resource named by `key`. A record with a path that is not
// UTF-8 is sent with empty attributes.
void notify_lrcat_index_start(const SseNotifier& notifier, std::string_view key,
                              const LrcatIndexStart& record);
void notify_lrcat_index_progress(const SseNotifier& notifier, std::string_view key,
                                 const LrcatIndexProgress& record);
void notify_lrcat_index_completed(const SseNotifier& notifier, std::string_view key,
                                  const LrcatIndexCompletion& record);

}  // namespace tavo::engine::sse
