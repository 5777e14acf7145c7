#include "engine/scan/progress.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "engine/db/project_store.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::scan {
namespace {

// The connection of one report: waiting for one, or only an idle one. None (logged) when
// there is none to have.
std::optional<::tavo::db::PooledConnection> report_connection(::tavo::db::ConnectionPool& pool,
                                                              const base::Uuid& project_id,
                                                              bool wait) {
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

ProgressStage progress_stage(std::uint8_t byte) {
    return byte < static_cast<std::uint8_t>(ProgressStage::None) ? static_cast<ProgressStage>(byte)
                                                                 : ProgressStage::None;
}

ProjectProgressCounter::ProjectProgressCounter(::tavo::db::ConnectionPool pool,
                                               std::shared_ptr<const sse::SseNotifier> notifier,
                                               base::Uuid project_id, ProgressStage phase,
                                               std::uint64_t total)
    : total(total),
      pool(std::move(pool)),
      notifier(std::move(notifier)),
      project_id(project_id),
      phase(phase) {}

void ProjectProgressCounter::update(std::uint64_t count) {
    const std::uint64_t value = std::min(count, total);
    if (value <= processed) return;
    processed = value;
    const std::uint64_t step = std::max<std::uint64_t>(1, (total + 99) / 100);
    const std::uint64_t last_bucket = last_attempted.value_or(0) / step;
    if (count >= total || last_bucket < value / step) {
        reported_before_attempt = last_reported;
        last_attempted = value;
        last_reported = value;
        try_report_project_progress(*this, value, false);
    }
}

void ProjectProgressCounter::increment() {
    if (processed >= total) return;
    update(processed + 1);
}

void ProjectProgressCounter::flush() {
    if (processed == 0 || last_reported == processed) return;
    reported_before_attempt = last_reported;
    last_attempted = processed;
    last_reported = processed;
    try_report_project_progress(*this, processed, true);
}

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

bool ScanPhaseReporter::cancelled() const {
    return interrupted_ && interrupted_->load(std::memory_order_acquire);
}

void ScanPhaseReporter::start_phase(std::uint64_t count, std::uint8_t stage) {
    if (cancelled()) return;
    std::lock_guard lock(slot_->mu);
    auto& counter =
        slot_->counter.emplace(pool_, notifier_, project_id_, progress_stage(stage), count + 1);
    // A count of 0 is never above the counter's highest, so update() would not send it.
    counter.reported_before_attempt = counter.last_reported;
    counter.last_attempted = 0;
    counter.last_reported = 0;
    try_report_project_progress(counter, 0, false);
}

void ScanPhaseReporter::advance() {
    if (cancelled()) return;
    std::lock_guard lock(slot_->mu);
    if (slot_->counter) slot_->counter->increment();
}

void try_report_project_progress(ProjectProgressCounter& counter,
                                 std::optional<std::uint64_t> count, bool wait) {
    if (!count) return;
    const ProgressCounts counts{*count, counter.total, counter.phase};
    bool published = false;
    if (counter.notifier) {
        if (auto conn = report_connection(counter.pool, counter.project_id, wait)) {
            published =
                send_project_progress(**conn, *counter.notifier, counter.project_id, counts);
        }
    }
    if (!published) counter.last_reported = counter.reported_before_attempt;
}

void report_project_status(::tavo::db::ConnectionPool pool, const sse::SseNotifier& notifier,
                           const base::Uuid& project_id) {
    if (auto conn = report_connection(pool, project_id, true)) {
        send_project_progress(**conn, notifier, project_id, ProgressCounts{});
    }
}

bool send_project_progress(::tavo::db::Connection& conn, const sse::SseNotifier& notifier,
                           const base::Uuid& project_id, const ProgressCounts& counts) {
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
    sse::notify_project_status_changed(notifier, *project, progress);
    return true;
}

}  // namespace tavo::engine::scan
