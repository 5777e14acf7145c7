#pragma once
// Events that follow an import from a memory card: the ingestion's status and counters, the
// backup destinations left out at the start, and the progress of the background backup.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/ingestion.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::sse {

struct IngestCounters {
    std::uint64_t assets_processed = 0;
    std::uint64_t total_asset_count = 0;
};

enum class BackupStatus { Copying, Complete, CompletedWithErrors, Failed, Interrupted };
// "Copying", "Complete", "CompletedWithErrors", "Failed", "Interrupted".
std::string_view backup_status_name(BackupStatus status);

struct BackupCounters {
    std::uint64_t assets_backed_up = 0;
    std::uint64_t failed_files = 0;
    std::uint64_t total_backups = 0;
    std::uint64_t num_destinations = 0;
};

// "ingest_status_changed": the ingestion resource, with the counters when the caller has
// them, and the error list when the ingestion failed.
void notify_ingest_status_changed(const SseNotifier& notifier, const data::Ingestion& ingestion,
                                  const std::optional<IngestCounters>& counters = std::nullopt,
                                  const std::optional<base::Error>& error = std::nullopt);

// "ingest_backups_skipped": the project's backup resource with the destinations left out, in
// the order given.
void notify_ingest_backups_skipped(const SseNotifier& notifier, const base::Uuid& project_id,
                                   const std::vector<std::string>& skipped_destinations);

// "ingest_backup_status_changed": the project's backup resource with the backup's counters,
// the destinations that failed and its status.
void notify_ingest_backup_status_changed(const SseNotifier& notifier, const base::Uuid& project_id,
                                         const BackupCounters& counters,
                                         const std::vector<std::string>& failed_destinations,
                                         BackupStatus status);

}  // namespace tavo::engine::sse
