#pragma once
// The answer of an export and sync run: one JSON object (keys in byte order) of four
// shapes (nothing matched, a sync-only run or direct hand-off, an export run, a cancelled
// run) whose `status` sums up in Vietnamese what happened.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/export/workflow_config.hpp"

namespace tavo::desktop {

using WorkflowClock = std::chrono::steady_clock;

// Whole milliseconds since `start`, 0 when the clock reads earlier.
std::uint64_t elapsed_ms(WorkflowClock::time_point start);

// Empty for no messages; else "; {N} sidecar không ghi được: {first}" and, for more than
// one, " | và {N-1} lỗi khác".
std::string sidecar_failure_summary(const std::vector<std::string>& messages);
// The hand-off's result is an object whose `ok` is false.
bool handoff_reported_failure(const nlohmann::json& handoff);

nlohmann::json no_match_result(const WorkflowPipelineConfig& config, std::uint64_t total_scanned,
                               std::string_view folder_key, WorkflowClock::time_point start);

nlohmann::json cancelled_run_result(const WorkflowPipelineConfig& config, std::uint64_t processed,
                                    std::uint64_t selected, std::uint64_t total_scanned,
                                    std::uint64_t exported, std::uint64_t sidecars_written,
                                    std::string_view destination, WorkflowClock::time_point start);

// What a sync-only run or a direct hand-off did.
struct SyncRunTotals {
    std::uint64_t selected = 0;
    std::uint64_t sidecars_written = 0;
    std::uint64_t metadata_written = 0;
    std::uint64_t moved_rejected = 0;
    std::uint64_t moved_to_trash = 0;
    std::vector<std::string> trashed_paths;  // rejects first
    std::vector<std::string> metadata_failures;
    std::vector<std::string> sidecar_failures;
    std::optional<nlohmann::json> handoff;
};

std::string sync_status_text(const WorkflowPipelineConfig& config, const SyncRunTotals& totals);
nlohmann::json sync_run_result(const WorkflowPipelineConfig& config, const SyncRunTotals& totals,
                               std::uint64_t total_scanned, std::string_view folder_key,
                               WorkflowClock::time_point start);

// The per-photo jobs folded, and what the run did after them.
struct ExportRunTotals {
    std::uint64_t selected = 0;
    std::uint64_t exported = 0;
    std::uint64_t embedded_fallbacks = 0;
    std::uint64_t sidecars_written = 0;
    std::uint64_t metadata_written = 0;
    std::uint64_t moved_rejected = 0;
    std::uint64_t moved_to_trash = 0;
    std::vector<std::string> trashed_paths;
    std::vector<std::string> failed_names;
    std::vector<std::string> failures;
    std::vector<std::string> warnings;
    std::vector<std::string> metadata_failures;
    std::optional<nlohmann::json> handoff;
    std::string destination;
    std::string format;
};

// "Đã xuất {}/{} ảnh vào {}" and its additions: failures, camera JPEGs, sidecars, warnings.
std::string export_summary_message(const ExportRunTotals& totals);
nlohmann::json export_run_result(const WorkflowPipelineConfig& config,
                                 const ExportRunTotals& totals, std::uint64_t total_scanned,
                                 WorkflowClock::time_point start);

}  // namespace tavo::desktop
