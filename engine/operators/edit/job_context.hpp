#pragma once
// What the edit operator's jobs share with the operator, without the operator itself: the
// log target, the lock-guarded values, the single-instance runner of the apply-snapshots and
// reship jobs with its claim and cancel steps, and the tables of running model downloads and
// training uploads. The jobs in engine/operators/edit/ include this instead of
// edit_operator.hpp, which includes them for their parameter types.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/task.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "engine/operators/lightroom_plugin.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::analytics {
class AnalyticsSink;
}  // namespace tavo::engine::analytics

namespace tavo::engine::operators::edit {

inline constexpr const char* kEditTarget = "tavo_revera_engin::operators::edit";

// A value behind its own lock, shared by the operator and the jobs it starts.
template <typename T>
struct Guarded {
    std::mutex mu;
    T value{};
};

// The single-instance runner of an edit job (applying develop snapshots, reshipping): its
// job lock (the one permit a run holds from its start to its end), cancel flag and current
// task, with the handles the job works with. A copy is another handle on the same runner.
struct EditJobRunner {
    LightroomPlugin lightroom_plugin;
    base::broadcast::Sender<sse::SseEvent> events;
    std::shared_ptr<analytics::AnalyticsSink> analytics;
    std::shared_ptr<base::AsyncSemaphore> job_lock = base::AsyncSemaphore::make(1);
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Guarded<std::optional<base::Uuid>>> current_task =
        std::make_shared<Guarded<std::optional<base::Uuid>>>();
    std::shared_ptr<void> shared_extra;
    // Only the apply-snapshots runner looks up the photos' styles in the library.
    std::optional<::tavo::db::ConnectionPool> db_pool;

    // Set once the plug-in has answered the running job's command: the plug-in has
    // finished, and a Cancel now would reach whatever it does next.
    std::shared_ptr<std::atomic<bool>> plugin_answered = std::make_shared<std::atomic<bool>>(false);

    // Whether a run holds the job lock now.
    [[nodiscard]] bool has_run() const { return job_lock->available() == 0; }
};

// The id of a new job on `runner`: waits up to `start_wait` for a running job to give back the
// runner's permit (`timed_out` otherwise), then, in the same step as the test that no other
// start got in between (`already_running` otherwise), registers the id as the runner's task.
boost::asio::awaitable<base::Result<base::Uuid>> claim_edit_job(
    const EditJobRunner& runner, std::chrono::steady_clock::duration start_wait,
    const char* timed_out, const char* already_running);

// The cancellation of the apply-snapshots job, run as a task of its own: the runner's cancel
// flag goes up and, only while a run holds the runner, the plug-in is asked to cancel what
// it is doing (with no run, the plug-in may be busy with another job's command). A failed
// request is logged; nobody waits for the result.
boost::asio::awaitable<void> cancel_apply_snapshots_task(EditJobRunner runner);
// The reship job's: its cancel flag goes up.
boost::asio::awaitable<void> cancel_reship_task(EditJobRunner runner);

using JobHandles = Guarded<std::map<base::Uuid, std::shared_ptr<base::TaskHandle<void>>>>;

// The training-data upload of one style running on this machine: its task, and the stop
// that asks it to end.
struct UploadOperation {
    std::shared_ptr<base::TaskHandle<void>> task;  // none while the submission is starting
    base::StopSource stop;
    // Set by the task as its last step; until then a further submission for the style is
    // refused.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};
using UploadOperations = Guarded<std::map<base::Uuid, UploadOperation>>;

}  // namespace tavo::engine::operators::edit
