/*
 * Runs photo scans side by side from one loop that waits for a new task, a change of the request
 * rate or the end of a scan. Each round collects what has happened, lets a fair selection choose
 * one ready event and serves it, or sleeps until one of the collected keys fires. The limit and
 * the list of running scans belong to the loop alone; it learns how a scan ended through that
 * scan's outcome receiver.
 */
#include "engine/scan/asset_runner.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/select.hpp"
#include "base/log.hpp"
#include "engine/scan/scan_task.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "os/threads.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "tavo_revera_engin::scan::asset_runner";

// The three events the loop waits for, in their cyclic order.
enum Event : std::size_t { kNewTask = 0, kRateChange = 1, kTaskEnded = 2 };

// An empty outcome is a normal end. Any other is captured as an error event, but only a panic is
// also logged as an error.
void report_end(const ScanTaskOutcome& outcome) {
    if (outcome) {
        if (outcome->is_panic())
            TAVO_ERROR(kTarget, "Caught panic in asset scan task: {}", outcome->debug());
        sentry_util::capture_error_event(base::Error(outcome->display()));
    }
    TAVO_DEBUG(kTarget, "Completed scan task for asset");
}

}  // namespace

asio::awaitable<void> asset_runner(AssetRunnerInputs in) {
    auto executor = co_await asio::this_coro::executor;
    if (in.jobs_executor) executor = *in.jobs_executor;
    if (!in.run) throw std::invalid_argument("The asset runner needs a photo scan to run");
    const AssetJob run = in.run;
    const auto thread_limit =
        in.thread_limit ? in.thread_limit
                        : std::function<unsigned()>([] { return os::processing_thread_limit(); });
    base::FairSelect select =
        in.select_seed ? base::FairSelect(*in.select_seed) : base::FairSelect();

    // At least one, since with a limit of 0 no task would be taken and a closed queue would go
    // unnoticed.
    unsigned limit = std::max(1U, thread_limit());
    std::vector<ScanTask> processing;
    // Ended tasks and a seen rate change wait here until their event is served.
    std::vector<std::pair<std::uint64_t, ScanTaskOutcome>> ended;
    std::optional<base::RecvStatus> rate_event;
    bool rate_open = in.request_rate.has_value();
    TAVO_INFO(kTarget, "Starting asset runner loop");

    for (;;) {
        TAVO_DEBUG(kTarget, "Entering asset runner loop");
        std::optional<std::size_t> chosen;
        for (;;) {
            // Keys first, then the checks: a change between the two still wakes the wait.
            const bool taking = processing.size() < limit;
            std::vector<base::EventKey> keys;
            // At the limit the queue is neither watched nor read. With three scans running and the
            // limit cut to 1, all three must end before the next task is taken; none of them is
            // stopped.
            if (taking) keys.emplace_back(in.tasks.readable_event());
            if (rate_open) keys.emplace_back(in.request_rate->event());
            for (const auto& task : processing) keys.emplace_back(task.outcome.event());

            if (rate_open && !rate_event) {
                const auto status = in.request_rate->try_changed();
                if (status != base::RecvStatus::Empty) rate_event = status;
            }
            for (auto it = processing.begin(); it != processing.end();) {
                auto got = it->outcome.try_recv();
                if (got.status() == base::RecvStatus::Empty) {
                    ++it;
                    continue;
                }
                // Moves the scan out of the running list, which frees its slot for the next round
                // even if its end is reported later.
                ended.emplace_back(it->id, ScanTask::settle(it->id, std::move(got)));
                it = processing.erase(it);
            }
            // The flags stand in the order of Event, as the chosen index is used as its value.
            chosen =
                select.pick({taking && in.tasks.ready(), rate_event.has_value(), !ended.empty()});
            if (chosen) break;
            co_await base::async_wait_any(std::move(keys));
        }

        switch (*chosen) {
            case kNewTask: {
                auto received = in.tasks.try_recv();
                if (received.status() == base::RecvStatus::Closed) {
                    TAVO_INFO(kTarget, "Asset runner loop has been shut down");
                    TAVO_INFO(kTarget, "Stopping asset runner loop");
                    co_return;
                }
                if (!received.ok()) break;
                AssetScanTask job = std::move(received).value();
                TAVO_DEBUG(kTarget, "Starting scan for asset {}", job);
                processing.push_back(spawn_scan_task(executor, run(std::move(job), in.context)));
                break;
            }
            case kRateChange: {
                if (*rate_event == base::RecvStatus::Closed) {
                    TAVO_WARN(kTarget,
                              "Rate reporting channel has shut down, ignoring any future changes "
                              "in request rate");
                    // Takes the rate out of later rounds. The limit is then set afresh, or a last
                    // busy rate would hold it at 1 for good.
                    rate_open = false;
                    limit = std::max(1U, thread_limit());
                } else {
                    const float rate = in.request_rate->borrow_and_update();
                    // A rate of exactly 5.0 still gets the full limit, 5.1 gives 1. After the
                    // start, thread_limit() is asked again only while a rate event is served.
                    limit = rate > kBusyRequestRate ? 1U : std::max(1U, thread_limit());
                }
                // Until this reset no further change is polled.
                rate_event.reset();
                break;
            }
            case kTaskEnded: {
                auto [id, outcome] = std::move(ended.front());
                ended.erase(ended.begin());
                report_end(outcome);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace tavo::engine::scan
