#pragma once
// The background backup of an import: every photo the import has placed in the project is
// copied again, beside the import and never holding it up, below each backup destination
// at its path relative to the project folder. The files of the photos handed over so far
// (up to a few dozen) go to all destinations at once, each destination copying them
// together; a destination that fails three files in a row is given up for the rest of the
// run; progress and the outcome go out as "ingest_backup_status_changed".

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/ingest/cancel_token.hpp"
#include "engine/ingest/running_ingestions.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}  // namespace tavo::engine::sse

namespace tavo::engine::ingest {

// Copies one file to a backup target.
class FileCopier {
  public:
    virtual ~FileCopier() = default;
    // The copy; its inputs are owned by the operation, which may outlive its caller's wait.
    virtual boost::asio::awaitable<base::Result<void>> copy(std::filesystem::path source,
                                                            std::filesystem::path target) = 0;
    // Several copies, each as copy() makes it; one result per pair, in order. This one makes
    // them one after another; a copier that can gather their syncs overrides it.
    virtual boost::asio::awaitable<std::vector<base::Result<void>>> copy_all(
        std::vector<std::pair<std::filesystem::path, std::filesystem::path>> copies);
};

// The operator's copier: makes the target's folders and copies the file there without ever
// replacing one. A file already at the target with the source's bytes counts as this file
// (an earlier run's copy); one with other bytes (another card's photo of the same name in a
// shared backup root) is left alone and the copy takes the next free suffixed name, as the
// import does in the project.
class LocalFileCopier final : public FileCopier {
  public:
    // `hold_named`: a test-only file name whose copy stops for good just before its rename.
    explicit LocalFileCopier(base::BlockingPool& blocking, std::string hold_named = {})
        : blocking_(blocking), hold_named_(std::move(hold_named)) {}
    boost::asio::awaitable<base::Result<void>> copy(std::filesystem::path source,
                                                    std::filesystem::path target) override;
    // The copies' files are all written, then synced, then renamed, each folder synced once.
    boost::asio::awaitable<std::vector<base::Result<void>>> copy_all(
        std::vector<std::pair<std::filesystem::path, std::filesystem::path>> copies) override;

  private:
    base::BlockingPool& blocking_;
    std::string hold_named_;
};

// One message of the backup channel: the files of one photo as they now lie in the project.
using BackupBatch = std::vector<std::string>;

struct BackupOptions {
    // A file's copy may take this long plus one second per whole MiB of its size.
    std::chrono::steady_clock::duration base_timeout = std::chrono::seconds(30);
    // Only the end-to-end tests set it: the backup copy of a file of this name never
    // finishes, so a kill can cut the backup at a known point.
    std::string test_hold_named;
};

// What the starter hands the ingestion task: where the photos go, and the stop of this
// backup alone (an ingestion that does not finish stops its backup with it).
struct BackupStart {
    base::mpsc::Sender<BackupBatch> batches;
    CancelToken stop;
};

struct BackupServices {
    boost::asio::any_io_executor executor;
    base::BlockingPool* blocking = nullptr;
    std::shared_ptr<const sse::SseNotifier> notifier;
    std::shared_ptr<RunningIngestions> running;
    std::shared_ptr<FileCopier> copier;
    BackupOptions options;
    // Run on a blocking thread when the backup has gone through every photo (not when it
    // was stopped), with whether every copy succeeded: the ingestions it carried end there.
    std::function<base::Result<void>(bool whole)> settle;
};

// Registers the project's backup in the table (the caller holds its lock) and spawns it:
// nothing without destinations. A newer backup of a project supersedes the older one,
// which then announces neither its start nor its end, and runs once the older has ended.
std::optional<BackupStart> start_background_backup(const BackupServices& services,
                                                   RunningIngestions::Locked& table,
                                                   const base::Uuid& project_id,
                                                   std::filesystem::path project_folder,
                                                   std::uint64_t total_assets,
                                                   std::vector<std::filesystem::path> destinations);

// Stops the project's backups: cancels the running one and those queued behind it, and
// returns once the running one has ended.
boost::asio::awaitable<void> stop_backup(const BackupHandle& backup);

// The time a copy of a file of this size may take.
std::chrono::steady_clock::duration backup_timeout(std::chrono::steady_clock::duration base,
                                                   std::optional<std::uint64_t> size);

}  // namespace tavo::engine::ingest
