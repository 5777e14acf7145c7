/*
 * Drives a local scan by running four coroutines beside a loop that turns their completions into
 * project status bits. Each coroutine belongs to a LoopTask and sends at most one result over a
 * oneshot channel; the loop polls them, serves one finished task per round and stores the new
 * status in `project`. The tasks feed one another through channels made at set-up, and the
 * pre-edit task shares a signal that the loop raises once its four bits are present. After the
 * scenes task, the loop also waits for the duplicate runner. Leaving the loop destroys the
 * LoopTasks, which asks whatever still runs to stop.
 */
#include "engine/scan/project/local_scan.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/select.hpp"
#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/scan/phase_flush.hpp"
#include "engine/scan/project/ml_upload.hpp"
#include "engine/scan/project/project_status.hpp"
#include "engine/sse/duplicate_events.hpp"
#include "feature-flags/settings.hpp"
#include "ml/shoot_type/sample.hpp"
#include "query/duplicates.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using data::ProjectStatus;
constexpr const char* kTarget = kProjectTarget;

// METADATAREAD, ASSESSED, SCENES and DUPLICATES: the project is ready for its pre-edit.
const ProjectStatus kReadyForPreEdit = ProjectStatus::METADATAREAD | ProjectStatus::ASSESSED |
                                       ProjectStatus::SCENES | ProjectStatus::DUPLICATES;

ProjectStatus status_of(const data::Project& project) {
    // The project keeps its status as a plain integer; a value that try_from rejects reads as
    // UNDEFINED here instead of failing the scan.
    auto status = ProjectStatus::try_from(static_cast<std::uint32_t>(project.status));
    return status.ok() ? *status : ProjectStatus::UNDEFINED;
}

// The last component of a path, as a sort key.
std::string_view file_name_key(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // For "/shoot/a.jpg" the last slash is at 6 and the key is "a.jpg"; "/shoot/day1/" first loses
    // its trailing slash and gives "day1". A lone "/" is kept by the loop above and leaves an
    // empty name. The key is a view into the caller's path, so it is valid only while that string
    // stays where it is.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return {};
    return name;
}

// Runs one task's coroutine to its result, unless the task is dropped first.
template <typename T, typename F, typename In>
asio::awaitable<void> run_task_body(F f, In in, std::string name,
                                    std::optional<base::Result<T>>& out, base::StopToken dropped) {
    // Exceptions are turned into a failed Result here, so that a throwing task reaches the loop
    // the same way as one that returns an error.
    try {
        out.emplace(co_await f(std::move(in)));
    } catch (const boost::system::system_error& e) {
        // An aborted operation counts as a drop only if the stop was requested; then `out` stays
        // empty and nothing is reported. An abort from any other cause is recorded as a task
        // failure below.
        if (e.code() == asio::error::operation_aborted && dropped.stop_requested()) co_return;
        out.emplace(base::detail::task_failed(name, e.what()));
    } catch (...) {
        out.emplace(base::detail::current_exception_as_task_failure(name));
    }
}

// Races the task's body against its stop token and sends the result only if the body won. All
// inputs are taken by value, so the coroutine does not depend on the LoopTask that started it and
// can wind down after that object is gone.
template <typename T, typename F, typename In>
asio::awaitable<void> run_task(F f, In in, std::string name,
                               base::oneshot::Sender<base::Result<T>> done,
                               base::StopToken dropped) {
    {
        // The span closes before the first co_await, so it marks the start of the task and does
        // not stay open across suspensions.
        base::log::Span span(base::log::Level::Info, kTarget, name);
    }
    std::optional<base::Result<T>> out;
    // The operator cancels the side that loses and resumes only when both sides have ended. That
    // is what lets the body write to `out` and `name` by reference: neither can go away while it
    // still runs.
    co_await (run_task_body<T>(std::move(f), std::move(in), name, out, dropped) ||
              base::async_wait(dropped));
    // After a stop nothing is sent, even if the body managed to finish. `done` is then destroyed
    // unused, which the receiving end sees as a closed channel.
    if (out && !dropped.stop_requested()) done.send(std::move(*out));
}

// One task of the loop, running beside it on the loop's executor. Its result is taken
// once; destroying the task drops it wherever it waits, unless it already ended.
template <typename T>
class LoopTask {
  public:
    LoopTask() = default;
    // A copy would share the duty of stopping the coroutine, and destroying either one would end
    // it for both. Deleting the copy operations also leaves the class without a move, so a
    // LoopTask stays where it was declared.
    LoopTask(const LoopTask&) = delete;
    LoopTask& operator=(const LoopTask&) = delete;
    // Only requests the stop and does not wait: the coroutine unwinds later on its executor.
    ~LoopTask() { stop_.request_stop(); }

    // Meant to be called once, before any poll() or event(), since both work on the receiver that
    // is set here.
    template <typename F, typename In>
    void start(const asio::any_io_executor& executor, F f, In in, std::string name) {
        auto [tx, rx] = base::oneshot::channel<base::Result<T>>();
        rx_ = std::move(rx);
        // Copied before `name` is moved into the coroutine; poll() needs it for its error text.
        name_ = name;
        // Detached, because the outcome travels through the channel and not through the completion
        // of the spawned coroutine.
        asio::co_spawn(
            executor,
            run_task<T>(std::move(f), std::move(in), std::move(name), std::move(tx), stop_.token()),
            asio::detached);
    }

    // Takes part in the wait: started, and its result not yet taken by the loop.
    [[nodiscard]] bool waiting() const { return !taken_; }
    // Tells only what poll() has already stored; a result still lying in the channel does not
    // count yet.
    [[nodiscard]] bool arrived() const { return result_.has_value(); }
    // Moves the result over from the task's channel once it is there.
    void poll() {
        // Polling again is harmless: a stored result is not overwritten, and a taken task does not
        // touch its channel any more.
        if (taken_ || result_) return;
        auto received = rx_.try_recv();
        if (received.ok()) {
            // If the channel is open but still empty, neither branch applies and the task simply
            // goes on waiting.
            result_.emplace(std::move(received).value());
        } else if (received.closed()) {
            // A sender that vanished without a value becomes an error result. Otherwise the loop
            // would wait for this task with nothing left to wake it.
            result_.emplace(base::Error(fmt::format("{} ended without a result", name_)));
        }
    }
    [[nodiscard]] std::shared_ptr<base::detail::EventCount> event() const { return rx_.event(); }
    // The result; afterwards the task takes part in no wait again.
    base::Result<T> take() {
        // Call only when arrived() is true, as the result is dereferenced unchecked. Setting the
        // flag takes the task out of waiting() and makes later polls do nothing.
        taken_ = true;
        auto out = std::move(*result_);
        result_.reset();
        return out;
    }

  private:
    base::StopSource stop_;
    base::oneshot::Receiver<base::Result<T>> rx_;
    std::string name_;
    std::optional<base::Result<T>> result_;
    bool taken_ = false;
};

// The end-of-scenes announcement of the project's duplicate groups. Failures only warn.
void announce_duplicate_groups(const ScanContext& context, const base::Uuid& project_id) {
    std::vector<sse::DuplicateGroupMembers> groups;
    {
        // The inner scope ends the use of the connection before the event is sent, so it is not
        // held while listeners are notified.
        auto pool = context.pool;
        auto conn = pool.get();
        if (!conn.ok()) {
            TAVO_WARN(kTarget, "Failed to acquire DB connection for terminal SSE signal: {}",
                      conn.error().message());
            return;
        }
        auto summaries =
            query::duplicates::duplicate_group_summaries_for_project(**conn, project_id);
        if (!summaries.ok()) {
            TAVO_WARN(kTarget,
                      "Failed to load duplicate group summaries for terminal SSE signal: {}",
                      summaries.error().message());
            return;
        }
        groups.reserve(summaries->size());
        for (auto& summary : *summaries) {
            // The members are moved out of the summary, which is not used again.
            groups.push_back(sse::DuplicateGroupMembers{summary.duplicate_group_id, summary.primary,
                                                        std::move(summary.members)});
        }
    }
    // An empty list is announced too, so a project without duplicates still gets its end-of-scenes
    // signal. Without an event sink the groups are loaded but go nowhere.
    if (context.events) sse::notify_duplicate_groups_ready(*context.events, project_id, groups);
}

// The duplicates stage's counter, published whole when DUPLICATES is written.
StageProgressFinish finish_duplicates(std::shared_ptr<DuplicateProgress> progress) {
    if (!progress) return {};
    // The lambda shares ownership of the progress and takes the lock when it is called, not when
    // it is made. The counter is therefore flushed with what it holds at the moment of the status
    // write; if no stage was set up, the report is empty.
    return [progress]() -> ReportDone {
        std::lock_guard lock(progress->mu);
        if (!progress->stage) return {};
        return progress->stage->counter.flush();
    };
}

}  // namespace

// Sorts indices instead of the groups, so that each key is worked out once and each group is moved
// once. For "/b/IMG_2.jpg" and "/a/IMG_10.jpg" the keys are "IMG_2.jpg" and "IMG_10.jpg"; '1'
// sorts before '2', the order becomes {1, 0}, and IMG_10 comes first although its number is
// larger.
void sort_by_file_name(std::vector<data::AssetGroup>& work) {
    if (work.size() < 2) return;
    std::vector<std::string_view> keys;
    keys.reserve(work.size());
    // The keys point into the paths held by `work`, so no group may be moved or changed until the
    // sort is over.
    for (const auto& group : work) keys.push_back(file_name_key(group.asset.path));
    std::vector<std::size_t> order(work.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<data::AssetGroup> sorted;
    sorted.reserve(work.size());
    // From here the keys may dangle, since moving a group can move its path; they are not read
    // again.
    for (const std::size_t i : order) sorted.push_back(std::move(work[i]));
    work = std::move(sorted);
}

// Leaves `select_seed` unset, so the loop uses a default-constructed FairSelect.
LocalScanTasks local_scan_tasks() {
    LocalScanTasks tasks;
    tasks.assessments = [](assessments::AssessmentInputs in) {
        return assessments::scan(std::move(in));
    };
    tasks.scenes = [](ScenesTaskInputs in) { return scenes_task(std::move(in)); };
    tasks.shoot_type = [](ShootTypeTaskInputs in) { return shoot_type_task(std::move(in)); };
    tasks.pre_edit = [](pre_edit::PreEditTaskInputs in) {
        return pre_edit::preedit_task(std::move(in));
    };
    tasks.ml_previews = collect_ml_previews;
    return tasks;
}

// Hands over to the overload below with the tasks of this build and returns its result unchanged.
asio::awaitable<base::Result<void>> asset_scanning_local(std::vector<data::AssetGroup> work,
                                                         data::Project& project,
                                                         const ProjectScanInputs& inputs) {
    auto tasks = local_scan_tasks();
    auto result = co_await asset_scanning_local(std::move(work), project, inputs, std::move(tasks));
    co_return result;
}

// `project` and `inputs` are references, so the caller must keep both alive until the coroutine
// has ended; `project.status` is written to while it runs. Success means only that the loop ended
// without an error: it is also returned when the tasks ran out, or the duplicate stage did not
// finish, before SCANNED was reached.
asio::awaitable<base::Result<void>> asset_scanning_local(std::vector<data::AssetGroup> work,
                                                         data::Project& project,
                                                         const ProjectScanInputs& inputs,
                                                         LocalScanTasks tasks) {
    const auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<const ScanContext> context_ref = inputs.context;
    const ScanContext& context = *context_ref;
    const base::Uuid project_id = project.id;
    const ScanReason scope = inputs.reason;
    // A scan of this kind sets up no duplicate counter, passes false as the last input of the
    // scenes task, and may ask for an incremental duplicate pass instead of a full finish.
    const bool asset_ml = scope.kind() == ScanReason::Kind::AssetML;
    {
        base::log::Span span(base::log::Level::Info, kTarget, "asset_scanning_local",
                             {{"assets_len", std::to_string(work.size())}});
    }

    // Set-up.
    sort_by_file_name(work);
    // Const and shared from here on: the pre-edit task holds the same list, so the order must be
    // final before this line. `work` is empty afterwards and must not be read.
    const auto sorted = std::make_shared<const std::vector<data::AssetGroup>>(std::move(work));
    std::vector<data::Asset> records;
    records.reserve(sorted->size());
    for (const auto& group : *sorted) records.push_back(group.asset);

    // Assessments feed scenes through the first channel, scenes send ids back through the second,
    // and the sample channel below runs from assessments to the shoot-type task. Both ends of each
    // are moved into the tasks; the loop keeps none.
    auto [scene_tx, scene_rx] = base::mpsc::unbounded<assessments::SceneFeedMessage>();
    auto [retry_tx, retry_rx] = base::mpsc::unbounded<base::Uuid>();
    const auto flags = context.flags.snapshot();
    const auto shoot_type_config = feature_flags::shoot_type_detection_config(flags);
    auto [sample_tx, sample_rx] = base::mpsc::unbounded<base::Uuid>();
    std::unordered_set<base::Uuid> sample;
    // Without capabilities the sample stays empty, but the shoot-type task is started all the
    // same.
    if (context.capabilities) {
        sample = ml::shoot_type::pick_shoot_type_sample(shoot_type_config, *context.capabilities,
                                                        records);
    }
    // The assessments task walks the sample in the work list's order.
    std::vector<base::Uuid> sample_order;
    for (const auto& record : records) {
        if (sample.contains(record.id)) sample_order.push_back(record.id);
    }

    if (!asset_ml && context.duplicate_progress) {
        // The progress object is shared beyond this coroutine, hence the lock. The new stage
        // replaces an earlier one and is in place before the reset below is queued; its total is
        // the number of photos in this scan.
        std::lock_guard lock(context.duplicate_progress->mu);
        context.duplicate_progress->stage.emplace(DuplicateProgress::Stage{
            scan_stage_counter(context, project_id, ProgressStage::Duplicates, sorted->size()),
            {}});
    }

    // The scopes update, force and assetMl (the even tags) start the project's duplicate
    // state afresh; resume, rederive and ingest go on from it. Nobody waits for the answer.
    const bool clear = static_cast<std::uint8_t>(scope.kind()) % 2 == 0;
    // Queued before the tasks start, so it precedes this scan's end-of-scenes request on the same
    // channel. The empty last argument means no reply is wanted, and a failed send does not stop
    // the scan.
    if (context.duplicate_requests.try_send(DuplicateDetectionRequest::reset(
            context, project_id, clear, {})) != base::SendStatus::Sent) {
        TAVO_WARN(kTarget, "Failed to enqueue the duplicate runner reset for project {}: {}",
                  project_id.to_simple(), "channel closed");
    }

    LoopTask<ProjectProgressCounter> scenes;
    scenes.start(executor, tasks.scenes,
                 ScenesTaskInputs{records, context_ref, std::move(scene_rx), std::move(retry_tx),
                                  project_id, !asset_ml},
                 "scenes_task");
    // Not a LoopTask: the loop neither waits for it nor learns how it ended. An empty collector
    // leaves the upload out altogether.
    if (tasks.ml_previews) {
        spawn_ml_upload_task(executor, project, *sorted, context_ref, tasks.ml_previews);
    }
    LoopTask<ProjectProgressCounter> assessments;
    assessments.start(
        executor, tasks.assessments,
        assessments::AssessmentInputs{project, *sorted, context_ref, inputs.scan_order,
                                      std::move(sample_order), std::move(scene_tx),
                                      std::move(retry_rx), std::move(sample_tx), tasks.select_seed},
        "assessments_task");
    LoopTask<void> shoot_type;
    shoot_type.start(executor, tasks.shoot_type,
                     ShootTypeTaskInputs{shoot_type_config, std::move(sample), context_ref,
                                         project_id, std::move(sample_rx)},
                     "shoot_type_task");
    // The pre-edit task starts with the others and holds this signal; the loop raises it once the
    // bits in kReadyForPreEdit are present.
    const auto pre_edit_ready = std::make_shared<pre_edit::PreEditReady>();
    LoopTask<SharedPhaseProgress> pre_edit;
    pre_edit.start(
        executor, tasks.pre_edit,
        pre_edit::PreEditTaskInputs{project_id, inputs.styled_render, inputs.edit_environment,
                                    context_ref, sorted, pre_edit_ready},
        "preedit_task");

    // Counters of finished stages, published when their status bits are written.
    std::optional<ProjectProgressCounter> assessment_progress;
    std::optional<ProjectProgressCounter> scenes_progress;
    // Takes over the status that the write returns instead of adding `bits` locally, so
    // `project.status` also reflects bits that were stored by others. If the write fails, the old
    // value stays and the caller ends the scan with the error. The captures are references into
    // this frame, so the returned awaitable must be awaited here.
    const auto update = [&](StageProgressFinish finish,
                            ProjectStatus bits) -> asio::awaitable<base::Result<void>> {
        auto writing = update_project_status(context, project_id, std::move(finish), bits);
        auto status = co_await std::move(writing);
        if (!status.ok()) co_return std::move(status).error();
        project.status = status->to_i32();
        co_return base::Result<void>{};
    };
    // Sends an end-of-scenes request and waits for its answer: whether the duplicate task
    // answered that every pass it owed ran to its end.
    const auto end_duplicates = [&](DuplicateDetectionRequest request,
                                    base::oneshot::Receiver<DuplicateReply> reply,
                                    bool report_failure) -> asio::awaitable<bool> {
        // A closed channel is answered with false at once; there would be no reply to wait for.
        if (context.duplicate_requests.try_send(std::move(request)) != base::SendStatus::Sent) {
            if (report_failure) {
                TAVO_WARN(kTarget, "Failed to enqueue duplicate detection request: {}",
                          "channel closed");
            }
            co_return false;
        }
        auto answer = co_await base::async_recv(reply);
        // The runner can also go away after accepting the request. Its dropped reply sender then
        // ends this wait instead of leaving the scan hanging.
        if (!answer.ok()) {
            if (report_failure) {
                TAVO_WARN(kTarget, "Duplicate detection oneshot dropped (runner exited)");
            }
            co_return false;
        }
        // The reply carries an optional error, so a filled value is the failure and an empty one
        // means success.
        if (answer.value()) {
            if (report_failure) {
                TAVO_WARN(kTarget, "Duplicate detection request failed: {}",
                          answer.value()->message());
            }
            co_return false;
        }
        co_return true;
    };

    // Decides which task is served when several have finished; a given seed makes that choice
    // repeatable.
    base::FairSelect select =
        tasks.select_seed ? base::FairSelect(*tasks.select_seed) : base::FairSelect();
    bool assessments_done = false;
    bool shoot_type_done = false;
    bool pre_edit_notified = false;
    bool first_pass = true;

    for (;;) {
        // Skipped on the first pass, so a project that already has all four bits is signalled only
        // after one task has been served. The check precedes the SCANNED test, and the flag keeps
        // the signal to a single notify.
        if (!first_pass && !pre_edit_notified && status_of(project).contains(kReadyForPreEdit)) {
            pre_edit_ready->notify();
            pre_edit_notified = true;
        }
        first_pass = false;
        // May hold on the very first pass, when a project comes in already scanned. The tasks
        // started above are then dropped by this return, as is a shoot-type task that is still
        // running.
        if (status_of(project).contains(ProjectStatus::SCANNED)) {
            TAVO_INFO(kTarget, "asset scanning is complete");
            co_return base::Result<void>{};
        }

        // Wait for the first of the tasks to finish.
        const bool assessments_in = !assessments_done && assessments.waiting();
        const bool scenes_in = scenes.waiting();
        const bool pre_edit_in = pre_edit.waiting();
        const bool shoot_type_in = !shoot_type_done && shoot_type.waiting();
        if (!assessments_in && !scenes_in && !pre_edit_in && !shoot_type_in) {
            // Every task has ended without the project reaching SCANNED: nothing is left
            // that could add a bit, so waiting on would never end.
            TAVO_INFO(kTarget, "asset scanning is complete");
            co_return base::Result<void>{};
        }
        std::optional<std::size_t> picked;
        for (;;) {
            // The keys are built before the polls, so a result that lands between a poll and the
            // wait still shows against its key and is not slept through. They are rebuilt each
            // round because the wait consumes them.
            std::vector<base::EventKey> keys;
            if (assessments_in) keys.emplace_back(assessments.event());
            if (scenes_in) keys.emplace_back(scenes.event());
            if (pre_edit_in) keys.emplace_back(pre_edit.event());
            if (shoot_type_in) keys.emplace_back(shoot_type.event());
            assessments.poll();
            scenes.poll();
            pre_edit.poll();
            shoot_type.poll();
            // The positions must match the cases of the switch below: 0 assessments, 1 scenes, 2
            // pre-edit, 3 shoot type. With assessments and pre-edit both in, the flags are {true,
            // false, true, false} and one of 0 and 2 is picked; the other keeps its stored result
            // and is found by a later round without waiting.
            picked = select.pick({assessments_in && assessments.arrived(),
                                  scenes_in && scenes.arrived(), pre_edit_in && pre_edit.arrived(),
                                  shoot_type_in && shoot_type.arrived()});
            if (picked) break;
            co_await base::async_wait_any(std::move(keys));
        }

        switch (*picked) {
            case 0: {
                auto finished = assessments.take();
                if (!finished.ok()) {
                    TAVO_WARN(kTarget, "assessments_task returned with error: `{}`",
                              finished.error().message());
                    // Without assessments the scan cannot complete, so this error ends it and the
                    // remaining tasks are dropped.
                    co_return std::move(finished).error();
                }
                assessments_done = true;
                assessment_progress.emplace(std::move(finished).value());
                // Both bits go out in one write, together with the counter's final report.
                auto writing = update(finish_stage(*assessment_progress),
                                      ProjectStatus::METADATAREAD | ProjectStatus::ASSESSED);
                auto written = co_await std::move(writing);
                if (!written.ok()) co_return written;
                break;
            }
            case 1: {
                TAVO_TRACE(kTarget, "scenes_task completed in scan loop");
                auto finished = scenes.take();
                if (!finished.ok()) {
                    // Even after a failure the duplicate runner is told that the scenes are over,
                    // and its answer is awaited before the scan ends. The answer is ignored: the
                    // caller gets the error of the scenes task.
                    auto [reply_tx, reply_rx] = base::oneshot::channel<DuplicateReply>();
                    auto request =
                        DuplicateDetectionRequest::finish(context, project_id, std::move(reply_tx));
                    (void)co_await end_duplicates(std::move(request), std::move(reply_rx), false);
                    TAVO_WARN(kTarget, "scenes_task returned with error: `{}`",
                              finished.error().message());
                    co_return std::move(finished).error();
                }
                scenes_progress.emplace(std::move(finished).value());
                // Written before the duplicate request, so a duplicate stage that fails leaves
                // SCENES set and DUPLICATES unset.
                auto writing = update(finish_stage(*scenes_progress), ProjectStatus::SCENES);
                auto written = co_await std::move(writing);
                if (!written.ok()) co_return written;

                auto [reply_tx, reply_rx] = base::oneshot::channel<DuplicateReply>();
                const auto& asset_id = scope.asset_id();
                // An AssetML scan without an asset id falls back to the full finish. Only one
                // branch is evaluated, so `reply_tx` is moved once.
                auto request = asset_ml && asset_id
                                   ? DuplicateDetectionRequest::incremental(
                                         context, project_id, *asset_id, std::move(reply_tx))
                                   : DuplicateDetectionRequest::finish(context, project_id,
                                                                       std::move(reply_tx));
                // While this waits, the loop serves no other task. They keep running, and their
                // results stay in their channels until the next round.
                const bool duplicates_ran =
                    co_await end_duplicates(std::move(request), std::move(reply_rx), true);
                if (!duplicates_ran) {
                    // The stage stays not done rather than done with holes in its groups; the
                    // project is not marked failed either, so that the next scan (the one
                    // resumed after a restart too) runs the stage again. The pre-edit, which
                    // waits for the groups, is left to that scan.
                    TAVO_WARN(kTarget,
                              "Duplicate detection did not finish for project {}; the next scan "
                              "runs it again",
                              project_id.to_simple());
                    co_return base::Result<void>{};
                }
                // Comes before the status write, so listeners hear of the groups before DUPLICATES
                // is stored.
                announce_duplicate_groups(context, project_id);
                auto writing_duplicates = update(finish_duplicates(context.duplicate_progress),
                                                 ProjectStatus::DUPLICATES);
                written = co_await std::move(writing_duplicates);
                if (!written.ok()) co_return written;
                break;
            }
            case 2: {
                auto finished = pre_edit.take();
                // Stays empty when the pre-edit failed or returned a null progress; the status
                // write then has no counter to publish.
                StageProgressFinish finish;
                if (!finished.ok()) {
                    // The pre-edit never fails the scan: its stage ends without renders.
                    TAVO_WARN(kTarget, "pre-edit task returned with error: `{}`",
                              finished.error().message());
                } else if (auto shared = std::move(finished).value()) {
                    finish = FlushSharedPhaseProgress(std::move(shared));
                }
                // PRE_EDIT is written after a failure as well, since nothing else in this loop
                // could add that bit.
                auto writing = update(std::move(finish), ProjectStatus::PRE_EDIT);
                auto written = co_await std::move(writing);
                if (!written.ok()) co_return written;
                break;
            }
            default: {
                // The shoot type adds no status bit. Its end, good or bad, only takes it out of
                // the wait, and the loop goes round again.
                shoot_type_done = true;
                auto finished = shoot_type.take();
                if (!finished.ok()) {
                    TAVO_WARN(kTarget, "shoot_type_task wrapper returned an error: `{}`",
                              finished.error().message());
                }
                break;
            }
        }
    }
}

}  // namespace tavo::engine::scan::project
