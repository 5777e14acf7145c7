#pragma once
// Usage counts per day (culling sessions, photos scanned, kept and exported), queued in
// the home folder for upload, and the user's switch that turns the counting off. One lock
// orders every read and write of the switch and the queue.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::desktop {

class AppHandle;

inline constexpr std::uint32_t kUsageCountCap = 500000;
inline constexpr std::size_t kMaxQueuedBatches = 100;

struct UsageTelemetryStore {
    explicit UsageTelemetryStore(std::filesystem::path queue);

    std::filesystem::path queue_path;  // telemetry/queue.json in the home folder
    std::mutex lock;                   // guards the files, not memory
    std::atomic<std::uint64_t> next_upload_after_secs{0};
    std::atomic<bool> upload_running{false};

    [[nodiscard]] std::filesystem::path folder() const { return queue_path.parent_path(); }
    [[nodiscard]] std::filesystem::path config_path() const { return folder() / "config.json"; }
};

// `telemetry/queue.json` in the application home folder (which is created if missing).
std::filesystem::path telemetry_queue_path();

struct UsageDeltas {
    std::uint32_t cull_sessions = 0;
    std::uint32_t photos_scanned = 0;
    std::uint32_t photos_kept = 0;
    std::uint32_t photos_exported = 0;
};

// An object with any of `cullSessions`, `photosScanned`, `photosKept`, `photosExported`, or
// an array of up to four counts in that order. The error is the decoder's description.
base::Result<UsageDeltas> decode_usage_deltas(const nlohmann::json& value);

// False only when `config.json` parses and holds `enabled` false.
bool read_telemetry_enabled(UsageTelemetryStore& store);

// Writes {"enabled":value}; fails with "Cannot create telemetry dir: {error}" or the
// writer's text, leaving the previous file in place.
base::Result<bool> write_telemetry_enabled(UsageTelemetryStore& store, bool enabled);

// Adds the counts (each capped) to today's open batch, today being the calendar day at
// UTC+7, or opens a new batch; keeps the newest 100. False when nothing was recorded (all
// counts zero, or the switch is off).
base::Result<bool> add_usage_to_queue(UsageTelemetryStore& store, const UsageDeltas& deltas,
                                      std::int64_t now_unix_seconds);

// The same, then one upload pass is started.
base::Result<bool> record_usage(const std::shared_ptr<AppHandle>& app,
                                const std::shared_ptr<UsageTelemetryStore>& store,
                                const UsageDeltas& deltas);

// One pass over the queued batches. No upload service is configured in this build, so a
// pass that gets to run leaves the queue as it is.
void upload_usage_batches(UsageTelemetryStore& store);
// Starts one pass as a task; does not wait.
void spawn_usage_upload(const std::shared_ptr<AppHandle>& app);

}  // namespace tavo::desktop
