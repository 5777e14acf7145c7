#pragma once
// The scan models' warm-up: which of the five scan models the configuration calls for,
// loading and priming them before photos need them, and how often one requested set is
// tried. The load state itself lives in the inference engine's per-model cells, which
// announce every change ("scan_model_changed") as it happens.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "capabilities/platform.hpp"
#include "capabilities/scan_model_kind.hpp"
#include "features/async_mutex.hpp"

namespace tavo::ml {
class InferenceEngine;
}

namespace tavo::engine::scan {

struct ScanContext;
using capabilities::ScanModelKind;

// The configuration a pre-warm depends on: the feature flags and, when the scan has them,
// the capabilities. Subscribed when made, so no change after that is missed.
class ConfigurationChanges {
  public:
    explicit ConfigurationChanges(const ScanContext& context);
    ~ConfigurationChanges();
    ConfigurationChanges(ConfigurationChanges&&) noexcept;
    ConfigurationChanges& operator=(ConfigurationChanges&&) noexcept;
    // Waits for the next change of either source, what it says does not matter; false once
    // either source has closed.
    boost::asio::awaitable<bool> next();

  private:
    struct Receivers;
    std::unique_ptr<Receivers> receivers_;
};

// What this system supports of the scan models, by bit: 0 semantic tags, 1 the eye
// model, 2 the mouth model, 3 the fusion model.
using ScanPlatformSupport = std::array<bool, 4>;

// The support for a platform: every bit needs macOS 14 or later, and bit 1 also a
// machine that is not virtual (its hardware model does not start with "VirtualMac"; an
// unreadable model counts as not virtual). A build whose own layers stand in for the
// platform frameworks meets the version and machine requirements by itself.
ScanPlatformSupport scan_platform_support_for(capabilities::PlatformRequirements requirements,
                                              capabilities::OsVersion os_version,
                                              std::optional<std::string_view> hardware_model);
// The support of this machine and build, read once per process.
ScanPlatformSupport scan_platform_support();

// Loads a scan model if it was never attempted and runs one priming inference; true when
// the model is usable. Blocks.
using ScanModelPrimer = std::function<bool(ml::InferenceEngine&, ScanModelKind)>;

// One per engine, shared by every scan. `requested`, `attempts` and `complete` are read
// and written only while `lock` is held; `ready` is read without it.
class ScanModelWarmup {
  public:
    // This machine's support, the engine's own priming.
    ScanModelWarmup();
    ScanModelWarmup(ScanPlatformSupport platform, ScanModelPrimer prime);

    features::AsyncMutex lock;
    std::optional<std::vector<ScanModelKind>> requested;  // the last warm-up's set
    std::uint64_t attempts = 0;                           // warm-ups started for that set
    bool complete = false;           // the last warm-up had an outcome for every model of the set
    std::atomic<bool> ready{false};  // scans may treat the scan models as settled

    [[nodiscard]] const ScanPlatformSupport& platform() const { return platform_; }
    [[nodiscard]] const ScanModelPrimer& primer() const { return prime_; }
    // Where priming runs: one thread, as the engine primes one model at a time anyway.
    [[nodiscard]] base::BlockingPool& blocking() { return *blocking_; }

  private:
    const ScanPlatformSupport platform_;
    const ScanModelPrimer prime_;
    std::unique_ptr<base::BlockingPool> blocking_;
};

// The scan models the current feature flags, capabilities and platform call for, in id
// order.
std::vector<ScanModelKind> requested_scan_models(const ScanPlatformSupport& platform,
                                                 const ScanContext& context);

// Settles the warm-up for the current set: returns at once when the set is complete or
// was tried twice; otherwise waits for the engine (holding the warm-up's lock) and warms
// the set. Throws when the engine build ended without an engine; the lock is released
// and the set stays incomplete.
boost::asio::awaitable<void> ensure_scan_models(std::shared_ptr<const ScanContext> context);

// Queues and primes each model of `models` that was never attempted, one at a time;
// one (model, usable) pair per model that has an outcome, in the order given. A model
// whose priming task failed is left out and taken back to "not loaded".
boost::asio::awaitable<std::vector<std::pair<ScanModelKind, bool>>> warm_scan_models(
    std::shared_ptr<ml::InferenceEngine> engine, std::vector<ScanModelKind> models,
    std::shared_ptr<const ScanContext> context);

// Starts ensure_scan_models in the background on `executor`; a failed warm-up is logged
// and reported to the crash-report service. Returns at once.
void spawn_scan_model_warmup(const boost::asio::any_io_executor& executor,
                             std::shared_ptr<const ScanContext> context);

// The standing pre-warm task: once the engine is built, warms every requested model, and
// again whenever the capabilities or the feature flags change; ends once all five models
// have an outcome, or when either change source closes.
boost::asio::awaitable<void> prewarm_scan_models(std::shared_ptr<const ScanContext> context);

}  // namespace tavo::engine::scan
