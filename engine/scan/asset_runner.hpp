#pragma once
// The asset runner: takes the photo scan jobs from the asset queue and runs each as a
// task of its own, up to a limit at once. The limit follows the processors and low-power
// mode, and drops to one while the API is busy (more than five requests in the last
// second), so that the front-end stays responsive.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/watch.hpp"
#include "engine/scan/context.hpp"

namespace tavo::engine::scan {

// Above this many API requests in the last second, one photo scan runs at a time.
inline constexpr float kBusyRequestRate = 5.0F;

// Runs one photo scan job. The awaitable it returns must not refer to the callable,
// which may be gone before the job ends.
using AssetJob =
    std::function<boost::asio::awaitable<void>(AssetScanTask, std::shared_ptr<const ScanContext>)>;

struct AssetRunnerInputs {
    // The API requests of the last second; none leaves the limit to the processors.
    std::optional<base::watch::Receiver<float>> request_rate;
    // Handed to every job (with the inference engine's slot it holds).
    std::shared_ptr<const ScanContext> context;
    base::mpsc::Receiver<AssetScanTask> tasks;
    // The photo scan (the per-photo state machine, handed in by the scanner).
    AssetJob run;
    // The processor-based limit; the machine's when empty.
    std::function<unsigned()> thread_limit;
    // Fixes the order in which ready events are served, for tests.
    std::optional<std::uint64_t> select_seed;
    // Where the jobs run; the runner's own executor when empty. The runner itself runs on a
    // strand, which would otherwise take every job along and run them one at a time.
    std::optional<boost::asio::any_io_executor> jobs_executor;
};

// Runs until the asset queue is closed and drained; jobs still running then go on by
// themselves. A job that throws or is cancelled is logged, reported to the crash-report
// service, and the runner goes on.
boost::asio::awaitable<void> asset_runner(AssetRunnerInputs inputs);

}  // namespace tavo::engine::scan
