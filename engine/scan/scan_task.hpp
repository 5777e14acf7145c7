#pragma once
// Tasks of the scan engine whose failures are reported, not rethrown: the per-photo scans
// of the asset runner and the background scan-model warm-up. Each task has a number of
// its own, so that a failure names the task it ended.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/concurrency/oneshot.hpp"

namespace tavo::engine::scan {

// How a task failed: it threw (a panic, with the message when there was one) or it was
// cancelled (also when its executor dropped it before it ended).
struct TaskFailure {
    enum class Kind { Panic, Cancelled };
    std::uint64_t task_id = 0;
    Kind kind = Kind::Panic;
    std::optional<std::string> message;

    [[nodiscard]] bool is_panic() const { return kind == Kind::Panic; }
    // "task {} panicked", "task {} panicked with message {:?}" or "task {} was cancelled".
    [[nodiscard]] std::string display() const;
    // The failure with its kind spelled out, e.g. `Panic(task 7, "boom")`.
    [[nodiscard]] std::string debug() const;
};

// The failure for the exception being handled (call inside a catch block): a cancelled
// wait counts as a cancellation, anything else as a panic.
TaskFailure current_exception_as_failure(std::uint64_t task_id);

// What a task ended with: nothing on success, else its failure.
using ScanTaskOutcome = std::optional<TaskFailure>;

// A running task: its number and the receiver of its outcome. Dropping it leaves the
// task running.
struct ScanTask {
    std::uint64_t id = 0;
    base::oneshot::Receiver<ScanTaskOutcome> outcome;

    // The outcome once it is there: a task whose sender is gone without a word was
    // dropped unrun, which counts as a cancellation.
    [[nodiscard]] static ScanTaskOutcome settle(std::uint64_t id,
                                                base::Received<ScanTaskOutcome> received);
};

// Starts `body` on `executor` as a task with a fresh number.
ScanTask spawn_scan_task(const boost::asio::any_io_executor& executor,
                         boost::asio::awaitable<void> body);

// The outcome of `task`, once it ends.
boost::asio::awaitable<ScanTaskOutcome> join_scan_task(ScanTask task);

// A fresh task number (process-wide, from 1).
std::uint64_t next_scan_task_id();

}  // namespace tavo::engine::scan
