#pragma once
// The work of a started or resumed import for one project: each ingestion in turn is set
// copying, its photos are copied and registered in path order and handed to the backup, the
// last one sweeps in photos already lying in its destination folder, and each ends complete.
// The project's ingest scan is fed throughout; the task clears its own run from the table.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/ingestion.hpp"
#include "db/pool.hpp"
#include "engine/ingest/backup.hpp"
#include "engine/ingest/cancel_token.hpp"
#include "engine/ingest/ingest_asset.hpp"
#include "engine/ingest/running_ingestions.hpp"
#include "engine/scan/requests.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}  // namespace tavo::engine::sse

namespace tavo::engine::ingest {

// One requested (or resumed) ingestion with its staged photos.
struct IngestRequestItem {
    data::Ingestion ingestion;
    PendingAssets assets;
    // Read back from the store to be resumed: a copy that an earlier run of it left under a
    // planned name is taken as that run's, with `copy_duplicates` set too.
    bool resumed = false;
};

// The task's end of the backup: an import that does not finish stops its backup with it.
class BackupFeed {
  public:
    explicit BackupFeed(BackupStart start) : stop_(start.stop), sender_(std::move(start.batches)) {}
    BackupFeed(const BackupFeed&) = delete;
    BackupFeed& operator=(const BackupFeed&) = delete;
    BackupFeed(BackupFeed&& other) noexcept
        : stop_(other.stop_),
          sender_(std::exchange(other.sender_, std::nullopt)),
          finished_(std::exchange(other.finished_, true)) {}
    BackupFeed& operator=(BackupFeed&&) = delete;
    ~BackupFeed() {
        if (!finished_) stop_.cancel();
    }
    // Hands one photo's files over; a backup that has gone drops it.
    void send(BackupBatch batch) {
        if (sender_) (void)sender_->try_push(batch);
    }
    // Every photo was handed over: the backup finishes what it has.
    void finish() {
        finished_ = true;
        sender_.reset();
    }

  private:
    CancelToken stop_;
    std::optional<base::mpsc::Sender<BackupBatch>> sender_;
    bool finished_ = false;
};

struct IngestionTaskInputs {
    std::vector<IngestRequestItem> items;
    IngestProject project;
    ::tavo::db::ConnectionPool pool;
    base::BlockingPool* blocking = nullptr;
    std::shared_ptr<const sse::SseNotifier> notifier;
    // Queues the project's ingest scan with the feed of registered photos.
    std::function<void(const base::Uuid&, std::shared_ptr<scan::IngestFeed>)> enqueue_scan;
    std::shared_ptr<RunningIngestions> running;
    base::Uuid run_id;
    std::optional<BackupFeed> backup;
    // Held while the task runs; its stop is the task's abort.
    std::optional<SpawnedTask::Running> mark;
    // Only the end-to-end tests set it: the copy of a file of this name never finishes.
    std::string test_hold_named;
};

// The batch; its error is the one that ended it.
boost::asio::awaitable<base::Result<void>> process_ingestions(IngestionTaskInputs& in);

// The spawned task: the batch, its failure logged, then its own part of the table cleared.
// An aborted task stops where it is and leaves the table to whoever aborted it.
boost::asio::awaitable<void> run_ingestion_task(IngestionTaskInputs in);

}  // namespace tavo::engine::ingest
