#pragma once
// Reshipping: named develop snapshots read back from photos' sidecars and sent once more to
// the catalog editor through its plug-in, as one single-instance job of the edit operator.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/request_path.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::operators::edit {

struct EditJobRunner;

// One photo and the names of the snapshots of its sidecar to send.
struct ReshipItem {
    base::RequestPath file;
    std::vector<std::string> snapshot_names;
    bool operator==(const ReshipItem&) const = default;
};
struct ReshipParameters {
    std::vector<ReshipItem> items;
    bool operator==(const ReshipParameters&) const = default;
};
// "ReshipParameters { items: [ReshipItem { file: \"/a.CR3\", snapshot_names: [\"A\"] }] }"
std::string debug_text(const ReshipParameters& parameters);

inline constexpr const char* kReshipAlreadyRunning = "ReshipTask is already running";
inline constexpr const char* kReshipStartTimedOut =
    "Timed out waiting for previous reship operation to cancel";
inline constexpr const char* kReshipCancelled = "Reship operation was cancelled";

struct ReshipTimings {
    // How long a start waits for the running job to let go of the runner.
    std::chrono::steady_clock::duration start_wait = std::chrono::seconds(5);
    // How long the plug-in has to answer the command.
    std::chrono::steady_clock::duration plugin_answer = std::chrono::seconds(120);
    // How long one wait for a state report of the plug-in lasts before the answer is looked
    // at again.
    std::chrono::steady_clock::duration state_wait = std::chrono::milliseconds(250);
};

// Stops a running reship (raising its flag and waiting a bounded time for its permit),
// registers a new task id and starts the job detached on `ex`; returns the id. Refused with
// kReshipStartTimedOut when the old job keeps the permit, with kReshipAlreadyRunning when
// another start got in between.
boost::asio::awaitable<base::Result<base::Uuid>> start_reship(
    EditJobRunner runner, std::shared_ptr<base::BlockingPool> blocking,
    boost::asio::any_io_executor ex, ReshipParameters parameters, ReshipTimings timings = {});

// The job: reads every pair's settings on the blocking pool, sends them in one Reship
// command, follows the plug-in's progress, and reports through "reship_progress", the
// analytics events and the log. Returns nothing to anyone.
boost::asio::awaitable<void> run_reship(EditJobRunner runner,
                                        std::shared_ptr<base::BlockingPool> blocking,
                                        ReshipParameters parameters, base::Uuid started_id,
                                        ReshipTimings timings);

}  // namespace tavo::engine::operators::edit
