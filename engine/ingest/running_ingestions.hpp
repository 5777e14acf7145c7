#pragma once
// The ingest operator's table of what runs for each project: the project's ingestion task
// and its background backup. Start and resume consult it so that a project never has two
// ingestion tasks at once; the task and the backup each clear their own part when they
// end; interrupt and delete take a project's entry out to stop what it held.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/concurrency/rw_lock.hpp"
#include "base/concurrency/stop.hpp"
#include "base/uuid.hpp"
#include "engine/ingest/cancel_token.hpp"

namespace tavo::engine::ingest {

struct SpawnedTaskState {
    std::atomic<bool> finished{false};
    base::StopSource stop;
    base::StopSource ended;  // fires with `finished`, for waiters
    // The marks still held; the task has ended when the last one goes.
    std::atomic<int> holders{1};
    std::mutex panic_mutex;
    std::optional<std::string> panic;  // what ended the task by an exception
};

// What the table keeps of a spawned ingestion task: whether it has ended, and the stop
// that ends it early. The task holds the `Running` mark for as long as it runs; the mark
// records the end however the task ends (returned, failed, or dropped with its executor).
class SpawnedTask {
  public:
    class Running {
      public:
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        Running(Running&&) = default;
        Running& operator=(Running&&) = delete;
        ~Running() {
            if (state_ && state_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                state_->finished.store(true, std::memory_order_release);
                state_->ended.request_stop();
            }
        }
        // The stop the task watches.
        [[nodiscard]] base::StopToken stop_token() const { return state_->stop.token(); }
        // A second mark of the same task, for the code around it that must record how the
        // task ended before the end is seen.
        [[nodiscard]] Running share() const {
            state_->holders.fetch_add(1, std::memory_order_relaxed);
            return Running(state_);
        }
        void record_panic(std::string what) const {
            const std::lock_guard lock(state_->panic_mutex);
            state_->panic = std::move(what);
        }

      private:
        friend class SpawnedTask;
        explicit Running(std::shared_ptr<SpawnedTaskState> state) : state_(std::move(state)) {}
        std::shared_ptr<SpawnedTaskState> state_;
    };

    // A task slot and the mark its task holds while it runs.
    static std::pair<SpawnedTask, Running> make();

    [[nodiscard]] bool finished() const;
    // Asks the task to stop; it ends at its next check of the stop.
    void abort() const;
    [[nodiscard]] base::StopToken stop_token() const;
    // Fires once the task has ended (`base::async_wait` waits for it).
    [[nodiscard]] base::StopToken ended_token() const { return state_->ended.token(); }
    // What ended the task by an exception, once it has ended so.
    [[nodiscard]] std::optional<std::string> panic() const {
        const std::lock_guard lock(state_->panic_mutex);
        return state_->panic;
    }

  private:
    explicit SpawnedTask(std::shared_ptr<SpawnedTaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<SpawnedTaskState> state_;
};

// The project's background backup.
struct BackupHandle {
    // The project's backup stop: every backup of the project runs under a child of it.
    // Kept across backups for as long as the entry keeps a backup.
    CancelToken stop;
    // Set when a newer backup of the project registers; a superseded backup sends neither
    // its start nor its final event.
    std::shared_ptr<std::atomic<bool>> superseded = std::make_shared<std::atomic<bool>>(false);
    // Cancelled when the backup task ends, finished or dropped.
    CancelToken done;
    // This backup run; at its end the task clears the entry's backup only when it matches.
    base::Uuid backup_id;
};

struct IngestionHandle {
    std::optional<SpawnedTask> task;
    // Drawn for each spawned ingestion task and given to it.
    base::Uuid run_id;
    std::optional<BackupHandle> backup;
    // Set by interrupt and delete while they stop the project's work and store its
    // ingestions' statuses; a start or resume meanwhile is refused as if a task ran.
    bool stopping = false;
};

class RunningIngestions {
  public:
    using Map = std::unordered_map<base::Uuid, IngestionHandle>;

    // The table, held alone until the guard goes.
    class Locked {
      public:
        [[nodiscard]] Map& map() { return *map_; }

        // An ingestion runs for the project exactly when its entry has a task that has
        // not ended, or the entry is being stopped.
        [[nodiscard]] bool is_running(const base::Uuid& project_id) const;
        // The ending ingestion task's cleanup: its task part goes when the entry's run is
        // its own or holds no task, and the entry goes when no backup is left either.
        void clear_task(const base::Uuid& project_id, const base::Uuid& run_id);
        // The ending backup's cleanup: its backup part goes when the entry's backup is
        // this run, and the entry goes when no task is left either.
        void clear_backup(const base::Uuid& project_id, const base::Uuid& backup_id);
        // Interrupt and delete: takes out what the project's entry held (nothing when it
        // has no entry) and leaves the entry marked as stopping, so no new run starts
        // until finish_stopping while the stopper stores its ingestions' statuses.
        IngestionHandle begin_stopping(const base::Uuid& project_id);
        // Ends the stopping mark; the entry goes when nothing registered since is in it.
        void finish_stopping(const base::Uuid& project_id);

      private:
        friend class RunningIngestions;
        Locked(base::RwLock::WriteGuard guard, Map* map) : guard_(std::move(guard)), map_(map) {}
        base::RwLock::WriteGuard guard_;
        Map* map_;
    };

    // Waits for the table without holding a worker thread.
    boost::asio::awaitable<Locked> lock();
    // The table at once when nobody holds it, for callers that must not wait.
    std::optional<Locked> try_lock();

  private:
    base::RwLock lock_;
    Map map_;  // guarded by lock_
};

}  // namespace tavo::engine::ingest
