/*
 * Keeps one table entry per project, changed only through a Locked guard that holds the write
 * lock. A task's end reaches the table twice: its mark sets `finished`, and clear_task later
 * removes the entry's task. An entry is erased once it has no task, no backup and no stopping
 * mark.
 */
#include "engine/ingest/running_ingestions.hpp"

namespace tavo::engine::ingest {

// The state's holder count starts at 1 for this Running mark; the slot is not counted, so keeping
// it does not delay the end.
std::pair<SpawnedTask, SpawnedTask::Running> SpawnedTask::make() {
    auto state = std::make_shared<SpawnedTaskState>();
    return {SpawnedTask(state), Running(state)};
}

// Pairs with the release store in ~Running, so whoever sees true also sees what the task wrote
// before.
bool SpawnedTask::finished() const { return state_->finished.load(std::memory_order_acquire); }

void SpawnedTask::abort() const { state_->stop.request_stop(); }

base::StopToken SpawnedTask::stop_token() const { return state_->stop.token(); }

bool RunningIngestions::Locked::is_running(const base::Uuid& project_id) const {
    const auto it = map_->find(project_id);
    if (it == map_->end()) return false;
    const auto& entry = it->second;
    return entry.stopping || (entry.task && !entry.task->finished());
}

void RunningIngestions::Locked::clear_task(const base::Uuid& project_id, const base::Uuid& run_id) {
    const auto it = map_->find(project_id);
    if (it == map_->end()) return;
    auto& entry = it->second;
    // A newer run of the project owns the entry now: leave it be.
    if (entry.task && entry.run_id != run_id) return;
    // During a stop the task is already taken out, so this changes nothing and the stopping mark
    // keeps the entry.
    entry.task.reset();
    if (!entry.backup && !entry.stopping) map_->erase(it);
}

void RunningIngestions::Locked::clear_backup(const base::Uuid& project_id,
                                             const base::Uuid& backup_id) {
    const auto it = map_->find(project_id);
    if (it == map_->end()) return;
    auto& entry = it->second;
    if (!entry.backup || entry.backup->backup_id != backup_id) return;
    entry.backup.reset();
    if (!entry.task && !entry.stopping) map_->erase(it);
}

IngestionHandle RunningIngestions::Locked::begin_stopping(const base::Uuid& project_id) {
    // Creates the entry if the project has none, so the mark blocks new runs even then.
    auto& entry = (*map_)[project_id];
    IngestionHandle held;
    held.task = std::exchange(entry.task, std::nullopt);
    held.run_id = entry.run_id;
    held.backup = std::exchange(entry.backup, std::nullopt);
    entry.stopping = true;
    return held;
}

void RunningIngestions::Locked::finish_stopping(const base::Uuid& project_id) {
    const auto it = map_->find(project_id);
    if (it == map_->end()) return;
    auto& entry = it->second;
    entry.stopping = false;
    if (!entry.task && !entry.backup) map_->erase(it);
}

boost::asio::awaitable<RunningIngestions::Locked> RunningIngestions::lock() {
    auto guard = co_await lock_.write();
    co_return Locked(std::move(guard), &map_);
}

std::optional<RunningIngestions::Locked> RunningIngestions::try_lock() {
    auto guard = lock_.try_write();
    if (!guard) return std::nullopt;
    return Locked(std::move(*guard), &map_);
}

}  // namespace tavo::engine::ingest
