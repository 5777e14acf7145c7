#pragma once
// Sends the queued usage batches to the account service in the signed-in user's name,
// oldest first, one request per batch, at most five per run and two seconds apart. A batch
// leaves the queue once the service has taken it (200) or refused it for good (400, 413);
// everything else keeps it queued for the next run. Nothing is sent while the user's switch
// is off or nobody is signed in, and nothing of a batch or a credential is ever logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavo::desktop {

class AccountState;
class AppHandle;
struct UsageTelemetryStore;

inline constexpr int kUploadBatchesPerRun = 5;
inline constexpr std::size_t kUploadBodyLimit = 4096;
inline constexpr std::uint64_t kMinRetryAfterSecs = 60;

struct UsageUploadSettings {
    std::chrono::seconds request_limit{15};  // each whole request
    std::chrono::milliseconds pause{2000};   // between two batches of a run
    // Seconds since the epoch; none: the system clock.
    std::function<std::uint64_t()> now_seconds;
    // Waits between batches and answers whether the run goes on; none: a sleep that ends
    // the run early once the application quits.
    std::function<bool(std::chrono::milliseconds)> wait;
};

// One run. Blocking: meant for a blocking thread, never a task worker.
void upload_usage_batches(UsageTelemetryStore& store, AccountState& account,
                          const UsageUploadSettings& settings = {});
// One run with the application's store and account state; does nothing when either is
// missing.
void upload_usage_batches(const std::shared_ptr<AppHandle>& app);

}  // namespace tavo::desktop
