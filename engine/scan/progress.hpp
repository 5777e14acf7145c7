#pragma once
// Scan progress as the front-end sees it: each stage of a project scan counts its finished
// items in a counter, and the counter turns the counts into "project_status_changed"
// events carrying the stage's processed and total attributes. At most about one event per
// percent of a stage goes out, and an ordinary count never makes the scan wait: it is sent
// only when a database connection is idle at that moment. Only a stage's final count
// (flush) and the plain status report wait for a connection.
//
// A report is blocking work (one project read). A counter made for a scan stage queues its
// reports on the scan's blocking pool, where they run one at a time in the order they were
// made, so that counting never blocks an asynchronous worker and the stage's events never
// overtake one another; a counter made without a pool reports on the calling thread, for
// callers that are blocking workers themselves.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "engine/sse/asset_events.hpp"
#include "people/progress.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}

namespace tavo::engine::scan {

inline constexpr const char* kProgressTarget = "tavo_revera_engin::scan::progress";

// The counted stage, by its stored byte; `None` reports the project's state alone.
enum class ProgressStage : std::uint8_t {
    MetadataRead = 0,
    Assessments = 1,
    Scenes = 2,
    PreEdit = 3,
    Duplicates = 4,
    People = 5,
    None = 6,
};

// The event's stage, or none for `None`.
std::optional<sse::ProjectStage> event_stage(ProgressStage stage);
// The stage stored as `byte`; `None` for a byte that names no stage.
ProgressStage progress_stage(std::uint8_t byte);

// One report: the stage's processed count and its total.
struct ProgressCounts {
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    ProgressStage stage = ProgressStage::None;
};

// Done once a queued report (and every report its counter queued before it) has run: true
// when it published a count. A receiver that holds nothing stands for nothing to wait for.
using ReportDone = base::oneshot::Receiver<bool>;

struct ScanContext;

namespace detail {
class ReportLane;
}

// The progress counter of one stage of one project's scan. One owner uses it at a time;
// owners that share it across tasks hold it in a `SharedPhaseProgress`. Copies share their
// queue of reports.
//
// `last_attempted` is the count of the latest attempt to publish, kept by the owner for the
// throttle; `last_reported()` the count last published, kept where the reports run. A count
// that could not be published leaves `last_reported()` as it was, so that a later count or
// the flush publishes it again.
struct ProjectProgressCounter {
    // `reports_on`: the pool the reports run on, one at a time and in the order they were
    // made; none: each report runs on the calling thread before the call returns.
    ProjectProgressCounter(::tavo::db::ConnectionPool pool,
                           std::shared_ptr<const sse::SseNotifier> notifier, base::Uuid project_id,
                           ProgressStage phase, std::uint64_t total,
                           const std::shared_ptr<base::BlockingPool>& reports_on = nullptr);

    // Offers a processed count. Counts above the total count as the total; a count not
    // above the highest one seen sends nothing. A count is published when it reaches the
    // total or enters a new step of one percent of the total (rounded up, at least one
    // item) beyond the last attempt; only over an idle connection, else it is skipped.
    void update(std::uint64_t count);
    // One more item done: `update(processed + 1)`; nothing once the total is reached.
    void increment();
    // Publishes the highest count seen unless, once the reports queued before it have run,
    // exactly that count is published already; waiting for a connection. Publishes nothing
    // when no item was counted.
    ReportDone flush();
    // Publishes `count` whatever the throttle says (it becomes the last attempt): waiting
    // up to the pool's connection time-out with `wait`, else only over an idle connection,
    // skipping the count without one ("No idle DB connection to report progress for
    // project {}; skipping this count"). Failures are logged, never returned.
    void publish(std::uint64_t count, bool wait);
    // Done once the reports queued so far have run.
    ReportDone settled();
    // The count last published; reports still queued do not count yet.
    [[nodiscard]] std::optional<std::uint64_t> last_reported() const;

    std::optional<std::uint64_t> last_attempted;
    std::uint64_t total = 0;
    // The highest count seen, never above `total`.
    std::uint64_t processed = 0;
    ::tavo::db::ConnectionPool pool;
    std::shared_ptr<const sse::SseNotifier> notifier;
    base::Uuid project_id;
    ProgressStage phase = ProgressStage::None;

  private:
    std::shared_ptr<detail::ReportLane> lane_;
};

// The counter of one stage of the scan `context` runs: its reports run on the scan's
// blocking pool.
ProjectProgressCounter scan_stage_counter(const ScanContext& context, const base::Uuid& project_id,
                                          ProgressStage phase, std::uint64_t total);

// The same counter under the name the project operations use for it.
using ScanPhaseProgress = ProjectProgressCounter;

// A counter that several tasks of one stage share: empty until the stage creates it.
struct SharedPhaseProgressSlot {
    std::mutex mu;
    std::optional<ProjectProgressCounter> counter;  // guarded by mu
};
using SharedPhaseProgress = std::shared_ptr<SharedPhaseProgressSlot>;

// The progress of one project's scan as work that runs in phases reports it (people
// identification): starting a phase of n replaces the current one by a counter of n + 1
// steps and reports position 0 at once; each step moves one further, never beyond the
// last, and is reported when the phase ends or enters a new percent of its steps. Reports
// use an idle connection only and are skipped without one. While the scan is interrupted
// both do nothing, and a step does nothing without a phase. Any blocking worker may call
// it; each call holds the slot's lock for its one update and report, which runs on the
// calling thread, so that every report is out by the time the work returns.
class ScanPhaseReporter final : public people::ProgressReporter {
  public:
    ScanPhaseReporter(::tavo::db::ConnectionPool pool,
                      std::shared_ptr<const sse::SseNotifier> notifier, base::Uuid project_id,
                      std::shared_ptr<const std::atomic<bool>> interrupted,
                      SharedPhaseProgress slot = std::make_shared<SharedPhaseProgressSlot>());

    void start_phase(std::uint64_t count, std::uint8_t stage) override;
    void advance() override;

    // The open phase's counter lives here.
    [[nodiscard]] const SharedPhaseProgress& slot() const { return slot_; }

  private:
    [[nodiscard]] bool cancelled() const;

    ::tavo::db::ConnectionPool pool_;
    std::shared_ptr<const sse::SseNotifier> notifier_;
    base::Uuid project_id_;
    std::shared_ptr<const std::atomic<bool>> interrupted_;
    SharedPhaseProgress slot_;
};

// Sends "project_status_changed" with the project alone (no stage counts), waiting for a
// connection. Failures are logged, never returned.
void report_project_status(::tavo::db::ConnectionPool pool, const sse::SseNotifier& notifier,
                           const base::Uuid& project_id);
// The same report under the name the project operations use for it.
inline void report_project_progress(::tavo::db::ConnectionPool pool,
                                    const sse::SseNotifier& notifier,
                                    const base::Uuid& project_id) {
    report_project_status(std::move(pool), notifier, project_id);
}

// Reads the project (with its photo count) and sends its "project_status_changed" event
// with the counts of the stage, none for `None`. False, with a warning, when the project
// cannot be read (a project deleted meanwhile included).
bool send_project_progress(::tavo::db::Connection& conn, const sse::SseNotifier& notifier,
                           const base::Uuid& project_id, const ProgressCounts& counts);

}  // namespace tavo::engine::scan
