#pragma once
// Usage counts per day (culling sessions, photos scanned, kept and exported), queued in
// the home folder for upload, and the user's switch that turns the counting off. One lock
// orders every read and write of the switch and the queue.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

inline constexpr std::string_view kUsageProductId = "tavo-raw";

// One day's counts as queued. `attempted` is set once the batch was handed to an upload;
// such a batch takes no further counts and is resent unchanged.
struct QueuedUsageBatch {
    std::string batch_id;
    std::string day_ymd;
    std::string product_id;
    std::map<std::string, std::uint32_t> deltas;  // counter name to count
    bool attempted = false;
    bool operator==(const QueuedUsageBatch&) const = default;
};

// The queue, oldest first. A missing, unreadable or damaged file (a required key missing,
// a key given twice, a count outside 32 bits) reads as empty. The caller holds the lock.
std::vector<QueuedUsageBatch> load_usage_queue(const std::filesystem::path& path);
// The same reading of the file's text.
std::vector<QueuedUsageBatch> parse_usage_queue(std::string_view text);
// Writes the queue compact through a temporary sibling, creating its folder; the error is
// the operating system's or the writer's text. The caller holds the lock.
base::Result<void> save_usage_queue(const std::filesystem::path& path,
                                    const std::vector<QueuedUsageBatch>& queue);
// The batch as the usage service takes it: compact, without `attempted`.
std::string usage_batch_body(const QueuedUsageBatch& batch);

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

// Starts one upload run (desktop/services/usage_upload.hpp) on a blocking thread; does not wait.
void spawn_usage_upload(const std::shared_ptr<AppHandle>& app);

}  // namespace tavo::desktop
