/*
 * A coroutine stands between those who ask for project scans and the runner, and keeps the
 * requests that were displaced. A new request is forwarded to the runner unless it resumes the
 * current project; an update later brings a request back together with its completion channel. An
 * interrupted request goes to the front of a local queue, while a completed or failed one is
 * answered after the next queued request has been sent. The queue and the current project are
 * locals of this one coroutine, so they need no lock.
 */
#include "engine/scan/project_priority.hpp"

#include <deque>
#include <optional>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::engine::scan {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::scan::project_priority";
constexpr const char* kAlreadyRunning = "Resume scan not started because it's already running";

}  // namespace

boost::asio::awaitable<void> project_priority_loop(
    base::mpsc::Receiver<ProjectScanRequest> requests,
    base::mpsc::Sender<ProjectScanRequest> runner, base::mpsc::Receiver<RunnerUpdate> updates,
    base::FairSelect select) {
    TAVO_INFO(kTarget, "Project priority loop is starting");
    std::deque<ProjectScanRequest> pending;  // front: the next to resume
    // The project last sent to the runner and not yet reported as completed or failed. An
    // interruption leaves it alone, since it then names the newer scan.
    std::optional<base::Uuid> current;
    bool updates_open = true;

    for (;;) {
        TAVO_DEBUG(kTarget, "Entering project priority loop");
        std::optional<std::size_t> source;
        while (!source) {
            std::vector<base::EventKey> keys;
            keys.emplace_back(requests.readable_event());
            if (updates_open) keys.emplace_back(updates.readable_event());
            const bool request_ready = requests.ready();
            const bool update_ready = updates_open && updates.ready();
            // The position in this list is the source number tested below: 0 for a request, 1 for
            // an update.
            source = select.pick({request_ready, update_ready});
            if (!source) co_await base::async_wait_any(std::move(keys));
        }

        if (*source == 1) {
            auto received = updates.try_recv();
            if (received.status() == base::RecvStatus::Closed) {
                // The runner is gone; the supervisor reports it. Waiting on a closed channel
                // would return at once, every time.
                updates_open = false;
                continue;
            }
            if (!received.ok()) continue;
            RunnerUpdate update = std::move(received).value();
            // Only the request is moved out; the kind and the error are still read below.
            ProjectScanRequest finished = std::move(update.request);
            if (update.kind == RunnerUpdate::Kind::Interrupted) {
                TAVO_DEBUG(kTarget, "Task for project {} interrupted, requeueing",
                           finished.project_id.to_simple());
                // With A running, B and then C arrive: A is put back, then B, giving [B, A]. When
                // C ends B resumes, and A follows once B ends.
                pending.push_front(std::move(finished));
                continue;
            }
            if (update.kind == RunnerUpdate::Kind::Completed) {
                TAVO_DEBUG(kTarget, "Received completion for project {}",
                           finished.project_id.to_hyphenated());
            } else {
                TAVO_WARN(kTarget, "Error encountered while processing project {}: {}",
                          finished.project_id.to_simple(),
                          update.error ? update.error->message() : std::string());
            }
            // A late report on an older scan must not clear the id of a newer one.
            if (current && *current == finished.project_id) current.reset();
            if (!pending.empty()) {
                ProjectScanRequest next = std::move(pending.front());
                pending.pop_front();
                TAVO_INFO(kTarget, "Dequeuing scan for {}", next.project_id.to_hyphenated());
                // Copied before the send, which moves the request away.
                current = next.project_id;
                // Waits for room; a closed runner queue drops the request unanswered.
                co_await base::async_send(runner, std::move(next));
            }
            // The finished request is answered only once the next one is on its way.
            if (update.kind == RunnerUpdate::Kind::Completed) {
                finished.completion.send(base::Result<void>());
            } else {
                finished.completion.send(base::Result<void>(
                    update.error ? std::move(*update.error) : base::Error("project scan failed")));
            }
            finished.ingest_feed.reset();
            continue;
        }

        auto received = requests.try_recv();
        // The loop's only regular exit.
        if (received.status() == base::RecvStatus::Closed) break;
        if (!received.ok()) continue;
        ProjectScanRequest request = std::move(received).value();
        TAVO_DEBUG(kTarget, "Got new task to scan project {}", request.project_id.to_simple());

        // Forwarding this would make the runner interrupt the very scan it asks for. Requests with
        // another reason pass and do displace it.
        if (request.reason.kind() == ScanReason::Kind::Resume && current &&
            *current == request.project_id) {
            request.completion.send(base::Result<void>(base::Error(kAlreadyRunning)));
            request.ingest_feed.reset();
            continue;
        }
        // A newer request for a pending project replaces it; its requester sees the
        // channel close.
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->project_id == request.project_id) {
                // Erasing invalidates the iterator, so the search must stop here.
                pending.erase(it);
                break;
            }
        }
        // This only logs: the runner interrupts its scan when the new request reaches it, and the
        // displaced request returns as an update.
        if (current) {
            TAVO_INFO(kTarget, "Interrupting current scan for {} and starting scan for {} instead",
                      current->to_hyphenated(), request.project_id.to_hyphenated());
        } else {
            TAVO_INFO(kTarget, "Starting scan for {}", request.project_id.to_hyphenated());
        }
        current = request.project_id;
        co_await base::async_send(runner, std::move(request));
    }

    TAVO_INFO(kTarget, "Project priority loop has been shut down");
    TAVO_INFO(kTarget, "Stopping project priority loop");
    // Destroys the waiting requests with their completion channels; the current one is not among
    // them.
    pending.clear();
}

}  // namespace tavo::engine::scan
