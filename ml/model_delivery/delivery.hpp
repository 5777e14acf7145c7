#pragma once
// Model delivery as a whole: the start-up step that loads and checks the manifest, and
// the long-running task that clears stale files once, then at most once an hour verifies
// every component, reports the models present to the capabilities, downloads what is
// missing or damaged, and keeps the fingerprint cache saved.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/task.hpp"
#include "base/error.hpp"
#include "capabilities/capabilities.hpp"
#include "ml/model_delivery/downloader.hpp"
#include "ml/model_delivery/manifest.hpp"
#include "ml/model_files.hpp"

namespace tavo::ml::model_delivery {

// What start-up hands over; read-only for model delivery.
struct DeliveryConfig {
    std::filesystem::path manifest_path;
    std::string platform;  // "linux-x86_64" for this build
    std::string artifacts_base_url;
    std::optional<std::string> artifact_token;  // never logged
    ModelDirs dirs;                             // downloads go to `user_data_dir`
};

// The loop's clock of passes: the first tick comes at once; a late tick counts the
// following ones from itself.
class Ticker {
  public:
    virtual ~Ticker() = default;
    virtual boost::asio::awaitable<void> next() = 0;
};
class TimerTicker final : public Ticker {
  public:
    explicit TimerTicker(std::chrono::milliseconds period) : period_(period) {}
    boost::asio::awaitable<void> next() override;

  private:
    std::chrono::milliseconds period_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct DeliveryRuntime {
    boost::asio::any_io_executor executor;  // the request runtime
    std::shared_ptr<base::BlockingPool> blocking;
    std::shared_ptr<capabilities::Capabilities> capabilities;
    // Forwards capability transitions as "capability_changed" events.
    std::function<void(const std::vector<capabilities::CapabilityChange>&)> notify;
    CrashMessage crash_message;
    base::StopToken cancel;
    // Defaults: a 300 s timer ticker, a timer sleeper, the steady clock.
    std::shared_ptr<Ticker> ticker;
    std::shared_ptr<Sleeper> sleeper;
    SteadyClock clock;
    std::chrono::milliseconds verify_interval{std::chrono::hours(1)};
    RetryPolicy retry;
    DownloadClientOptions client;
};

inline constexpr std::chrono::seconds kTickInterval{300};

// Loads the manifest and starts the delivery task. Nothing when the manifest file is
// missing (delivery skipped with a warning); an error, already logged as "Fatal: model
// delivery failed: …", when the manifest is unreadable, malformed or for another platform
// or when the download client cannot be built: the engine must then end with status 1.
// The handle reports the task's end; nobody needs to wait for it.
base::Result<std::optional<base::TaskHandle<void>>> start_model_delivery(DeliveryConfig config,
                                                                         DeliveryRuntime runtime);

// Deletes `*.partial` files and `*_b.nml` files that no manifest component names from the
// userData models folder; keeps everything else. Blocking.
void remove_stale_files(const std::filesystem::path& models_dir,
                        const std::vector<Component>& components);

// Whether the folder can take downloads: created if missing, then probed with a
// `.write-probe` file.
bool ensure_writable(const std::filesystem::path& models_dir);

}  // namespace tavo::ml::model_delivery
