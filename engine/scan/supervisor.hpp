#pragma once
// The watch over the three loops the scan engine cannot work without: the project
// priority loop, the project runner and the asset runner. The first of them to end is
// reported once; nothing is restarted.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/stop.hpp"

namespace tavo::engine::scan {

// How a supervised task ended.
struct TaskEnd {
    enum class Kind { Returned, Panicked, Cancelled };
    Kind kind = Kind::Returned;
    std::string text;  // what ended it, for the other two kinds
};
using SupervisedTask = base::oneshot::Receiver<TaskEnd>;

// Spawns `body` on a strand of `executor` (see base::spawn_detached); however it ends (a
// return, an escaping exception, its cancellation, or the executor dropping it unrun) is
// reported on the receiver.
SupervisedTask spawn_supervised(const boost::asio::any_io_executor& executor,
                                boost::asio::awaitable<void> body);

// Waits on the three at once and logs, at error level, the end of whichever ends first:
// "FATAL: {project_priority|project_runner|asset_runner} task exited unexpectedly",
// "... task panicked: {}" or "... task cancelled: {}". Then it ends. Loops that end
// because the engine shuts down (`shutdown` fired) are not reported.
boost::asio::awaitable<void> supervise_scan_loops(SupervisedTask project_priority,
                                                  SupervisedTask project_runner,
                                                  SupervisedTask asset_runner,
                                                  base::StopToken shutdown = {});

}  // namespace tavo::engine::scan
