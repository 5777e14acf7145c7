/*
 * Counts a stage's finished items, thins the counts out and sends the remaining ones as project
 * events. ProjectProgressCounter decides on the owner's side whether a count is worth an attempt,
 * then hands it to its ReportLane, which runs the reports in order on a pool or on the calling
 * thread. Each report takes a connection, reads the project afresh and notifies. The attempted
 * count lives with the owner and the published count with the lane, so a skipped report never
 * slows the counting, yet a flush can still tell that it is missing.
 */
#include "engine/scan/progress.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include "base/log.hpp"
#include "engine/db/project_store.hpp"
#include "engine/scan/context.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::scan {
namespace {

// The connection of one report: waiting for one, or only an idle one. None (logged) when
// there is none to have.
std::optional<::tavo::db::PooledConnection> report_connection(::tavo::db::ConnectionPool& pool,
                                                              const base::Uuid& project_id,
                                                              bool wait) {
    // A missing idle connection is an ordinary event for a passing count, hence the debug level;
    // failing to get one after waiting is logged as an error below.
    if (!wait) {
        auto conn = pool.try_get();
        if (!conn) {
            TAVO_DEBUG(kProgressTarget,
                       "No idle DB connection to report progress for project {}; skipping this "
                       "count",
                       project_id.to_hyphenated());
        }
        return conn;
    }
    auto conn = pool.get();
    if (!conn.ok()) {
        const auto error = std::move(conn).error().context("Failed to get project DB connection");
        TAVO_ERROR(kProgressTarget, "Couldn't get DB connection project SSE with err `{}`",
                   error.chain());
        return std::nullopt;
    }
    return std::move(conn).value();
}

}  // namespace

namespace detail {

// The reports of one counter: queued in the order they were made and run one at a time,
// on the counter's pool or, without one, on the thread that made them. The count last
// published lives here, where the reports run.
class ReportLane : public std::enable_shared_from_this<ReportLane> {
  public:
    ReportLane(::tavo::db::ConnectionPool pool, std::shared_ptr<const sse::SseNotifier> notifier,
               base::Uuid project_id, ProgressStage phase, std::uint64_t total,
               const std::shared_ptr<base::BlockingPool>& reports_on)
        : pool_(std::move(pool)),
          notifier_(std::move(notifier)),
          project_id_(project_id),
          phase_(phase),
          total_(total),
          reports_on_(reports_on),
          pooled_(reports_on != nullptr) {}

    // Publishes `count`, waiting for a connection with `wait`.
    void publish(std::uint64_t count, bool wait) {
        // Capturing the bare `this` is enough: the job sits in this lane's own queue, and whoever
        // drains it keeps the lane alive, either the posted drain's `self` or the calling
        // counter's `lane_`.
        enqueue([this, count, wait] { (void)send(count, wait); });
    }

    // Publishes `count` unless it is the count last published, waiting for a connection.
    ReportDone flush(std::uint64_t count) {
        auto [tx, rx] = base::oneshot::channel<bool>();
        enqueue([this, count, tx = std::move(tx)]() mutable {
            // The comparison belongs inside the job: only there have the earlier reports run and
            // `last_reported()` settled. If 97 was published and 98 skipped, a flush of 98 sends
            // it; if 98 did go out, nothing is sent. A count of 0 ends the test before any
            // connection is taken, and the receiver still gets its false.
            tx.send(count != 0 && last_reported() != count && send(count, true));
        });
        return std::move(rx);
    }

    // An empty job at the end of the queue: once it runs, everything queued before it has run. It
    // publishes nothing, hence false.
    ReportDone settled() {
        auto [tx, rx] = base::oneshot::channel<bool>();
        enqueue([tx = std::move(tx)]() mutable { tx.send(false); });
        return std::move(rx);
    }

    // Called from the owner's thread as well as from a running report. It has its own mutex and
    // never touches the queue's `mu_`.
    std::optional<std::uint64_t> last_reported() const {
        std::lock_guard lock(reported_mu_);
        return last_reported_;
    }

  private:
    bool send(std::uint64_t count, bool wait) {
        if (!notifier_) return false;
        auto conn = report_connection(pool_, project_id_, wait);
        if (!conn) return false;
        if (!send_project_progress(**conn, *notifier_, project_id_,
                                   ProgressCounts{count, total_, phase_})) {
            return false;
        }
        // Locked only after the event went out, so a reader of `last_reported()` never waits for
        // the database. The failure paths above return before this and leave the old count, which
        // keeps the flush willing to send again.
        std::lock_guard lock(reported_mu_);
        last_reported_ = count;
        return true;
    }

    void enqueue(base::BlockingPool::Job job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
            if (draining_) return;  // the running drain takes it in turn
            draining_ = true;
        }
        // A pool that is gone (the engine is shutting down) leaves the report to this
        // thread rather than losing it.
        auto pool = pooled_ ? reports_on_.lock() : nullptr;
        // The drain must start after the block above has released `mu_`: it locks the same mutex
        // itself and would deadlock on this thread.
        if (!pool) {
            drain();
            return;
        }
        // `self` keeps the lane alive until its queue is empty, even if the counter is destroyed
        // first.
        pool->post([self = shared_from_this()] { self->drain(); });
    }

    // At most one drain runs per lane, which is what keeps the reports in order. Finding the queue
    // empty and clearing `draining_` happen under one lock, so a job added at that moment is
    // either seen by this drain or starts a new one; none is left behind. The lock is not held
    // while a job runs, so counting can go on queueing during a slow project read.
    void drain() {
        for (;;) {
            base::BlockingPool::Job job;
            {
                std::lock_guard lock(mu_);
                if (jobs_.empty()) {
                    draining_ = false;
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // A report that throws must not stop the ones behind it.
            try {
                job();
            } catch (const std::exception& e) {
                TAVO_ERROR(kProgressTarget, "Progress report for project {} failed: {}",
                           project_id_.to_hyphenated(), e.what());
            } catch (...) {
                TAVO_ERROR(kProgressTarget, "Progress report for project {} failed",
                           project_id_.to_hyphenated());
            }
        }
    }

    ::tavo::db::ConnectionPool pool_;
    const std::shared_ptr<const sse::SseNotifier> notifier_;
    const base::Uuid project_id_;
    const ProgressStage phase_;
    const std::uint64_t total_;
    // Not owned: a pool that a queued drain kept alive would be destroyed on its own thread.
    const std::weak_ptr<base::BlockingPool> reports_on_;
    const bool pooled_;

    std::mutex mu_;
    std::deque<base::BlockingPool::Job> jobs_;  // guarded by mu_
    bool draining_ = false;                     // guarded by mu_

    mutable std::mutex reported_mu_;
    std::optional<std::uint64_t> last_reported_;  // guarded by reported_mu_
};

}  // namespace detail

std::optional<sse::ProjectStage> event_stage(ProgressStage stage) {
    switch (stage) {
        case ProgressStage::MetadataRead:
            return sse::ProjectStage::MetadataRead;
        case ProgressStage::Assessments:
            return sse::ProjectStage::Assessments;
        case ProgressStage::Scenes:
            return sse::ProjectStage::Scenes;
        case ProgressStage::PreEdit:
            return sse::ProjectStage::PreEdit;
        case ProgressStage::Duplicates:
            return sse::ProjectStage::Duplicates;
        case ProgressStage::People:
            return sse::ProjectStage::People;
        case ProgressStage::None:
            break;
    }
    return std::nullopt;
}

// Relies on the stages being numbered without gaps and `None` coming last: 5 gives People, while 6
// and 255 both give None. A new stage has to be placed before `None`.
ProgressStage progress_stage(std::uint8_t byte) {
    return byte < static_cast<std::uint8_t>(ProgressStage::None) ? static_cast<ProgressStage>(byte)
                                                                 : ProgressStage::None;
}

// The lane is built from `this->pool` and `this->notifier` because the parameters of the same
// names have been moved from by then. This needs `lane_` to stay declared after those members,
// since members are initialised in declaration order.
ProjectProgressCounter::ProjectProgressCounter(
    ::tavo::db::ConnectionPool pool, std::shared_ptr<const sse::SseNotifier> notifier,
    base::Uuid project_id, ProgressStage phase, std::uint64_t total,
    const std::shared_ptr<base::BlockingPool>& reports_on)
    : total(total),
      pool(std::move(pool)),
      notifier(std::move(notifier)),
      project_id(project_id),
      phase(phase),
      lane_(std::make_shared<detail::ReportLane>(this->pool, this->notifier, project_id, phase,
                                                 total, reports_on)) {}

// With a total of 250 a step is (250 + 99) / 100 = 3 items. After an attempt at 3, the count 5 is
// still in step 1 and stays silent; 6 enters step 2 and is published. A total of 40 gives steps of
// 1, so each new count is tried. With a total of 0 nothing passes the first test.
void ProjectProgressCounter::update(std::uint64_t count) {
    const std::uint64_t value = std::min(count, total);
    if (value <= processed) return;
    // Recorded even when the throttle or a busy pool keeps the count from going out; the flush
    // relies on it.
    processed = value;
    const std::uint64_t step = std::max<std::uint64_t>(1, (total + 99) / 100);
    // Measured from the last attempt, not the last success: a count skipped for want of a
    // connection is not retried until the next step begins.
    const std::uint64_t last_bucket = last_attempted.value_or(0) / step;
    if (count >= total || last_bucket < value / step) publish(value, false);
}

void ProjectProgressCounter::increment() {
    if (processed >= total) return;
    update(processed + 1);
}

// Counts as an attempt too, so a later `update` measures its step from here.
ReportDone ProjectProgressCounter::flush() {
    // Without a count it still waits for the reports queued before it.
    if (processed > 0) last_attempted = processed;
    return lane_->flush(processed);
}

void ProjectProgressCounter::publish(std::uint64_t count, bool wait) {
    // Set at once on the owner's side, without waiting for the outcome, which may come much later
    // from the pool.
    last_attempted = count;
    lane_->publish(count, wait);
}

ReportDone ProjectProgressCounter::settled() { return lane_->settled(); }

std::optional<std::uint64_t> ProjectProgressCounter::last_reported() const {
    return lane_->last_reported();
}

// A context without a pool of its own falls back to the shared scan pool, so that counting does
// not turn into blocking work on the caller's thread.
ProjectProgressCounter scan_stage_counter(const ScanContext& context, const base::Uuid& project_id,
                                          ProgressStage phase, std::uint64_t total) {
    return ProjectProgressCounter(
        context.pool, context.events, project_id, phase, total,
        context.blocking ? context.blocking : shared_scan_blocking_pool());
}

// A null slot is replaced by a fresh one, since `start_phase` and `advance` use `slot_` without
// testing it.
ScanPhaseReporter::ScanPhaseReporter(::tavo::db::ConnectionPool pool,
                                     std::shared_ptr<const sse::SseNotifier> notifier,
                                     base::Uuid project_id,
                                     std::shared_ptr<const std::atomic<bool>> interrupted,
                                     SharedPhaseProgress slot)
    : pool_(std::move(pool)),
      notifier_(std::move(notifier)),
      project_id_(project_id),
      interrupted_(std::move(interrupted)),
      slot_(slot ? std::move(slot) : std::make_shared<SharedPhaseProgressSlot>()) {}

// Without a flag the work counts as never interrupted.
bool ScanPhaseReporter::cancelled() const {
    return interrupted_ && interrupted_->load(std::memory_order_acquire);
}

void ScanPhaseReporter::start_phase(std::uint64_t count, std::uint8_t stage) {
    if (cancelled()) return;
    std::lock_guard lock(slot_->mu);
    // The previous phase's counter is replaced without a flush, so its last skipped count is never
    // sent. No pool is passed, which makes the reports run right here under the slot's lock. A
    // phase of 10 gets a total of 11: ten steps bring it to 10 of 11.
    auto& counter =
        slot_->counter.emplace(pool_, notifier_, project_id_, progress_stage(stage), count + 1);
    // A count of 0 is never above the counter's highest, so update() would not send it.
    counter.publish(0, false);
}

void ScanPhaseReporter::advance() {
    if (cancelled()) return;
    std::lock_guard lock(slot_->mu);
    if (slot_->counter) slot_->counter->increment();
}

void report_project_status(::tavo::db::ConnectionPool pool, const sse::SseNotifier& notifier,
                           const base::Uuid& project_id) {
    // The result of the send needs no check, as its failure has been logged already.
    if (auto conn = report_connection(pool, project_id, true)) {
        send_project_progress(**conn, notifier, project_id, ProgressCounts{});
    }
}

bool send_project_progress(::tavo::db::Connection& conn, const sse::SseNotifier& notifier,
                           const base::Uuid& project_id, const ProgressCounts& counts) {
    // Read anew for each report, so the event carries the project as it is when the report runs,
    // not when the item was counted.
    auto project = db::load_project_with_asset_count(conn, project_id);
    if (!project.ok()) {
        TAVO_WARN(kProgressTarget, "Couldn't get project {} from database for SSE message: {}",
                  project_id.to_hyphenated(), project.error().chain());
        return false;
    }
    std::optional<sse::StageProgress> progress;
    if (const auto stage = event_stage(counts.stage)) {
        progress = sse::StageProgress{*stage, counts.processed, counts.total};
    }
    // With stage `None`, `progress` is empty and the event still goes out. True means the event
    // was handed to the notifier, not that a client received it.
    sse::notify_project_status_changed(notifier, *project, progress);
    return true;
}

}  // namespace tavo::engine::scan
