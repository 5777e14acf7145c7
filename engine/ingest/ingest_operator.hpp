#pragma once
// The ingest domain's service object: it lives as long as the engine, inside the operator
// bundle, and owns what imports share: the database registry, the scanner that picks up
// imported photos, the table of ingestions and backups running per project, and the copier
// of the backups.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/ingestion.hpp"
#include "data/project.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/ingest/backup.hpp"
#include "engine/ingest/ingestion_task.hpp"
#include "engine/ingest/running_ingestions.hpp"
#include "engine/ingest/space_check.hpp"

namespace tavo::engine::scan::scanner {
class Scanner;
}  // namespace tavo::engine::scan::scanner

namespace tavo::engine::ingest {

inline constexpr const char* kAlreadyRunningMessage =
    "An ingestion is already running for this project";

// What a start needs of the engine's runtime.
struct IngestRuntime {
    boost::asio::any_io_executor executor;
    base::BlockingPool* blocking = nullptr;
    std::shared_ptr<const sse::SseNotifier> notifier;
    std::shared_ptr<const VolumeProbe> volumes = system_volume_probe();
    BackupOptions backup_options;
    // Only the end-to-end tests set it: the import's copy of a file of this name never ends.
    std::string test_hold_import_named;
};

struct StartRequest {
    base::Uuid project_id;
    // With the record, the project is created by the start; without, it must exist.
    std::optional<data::Project> project;
    std::vector<IngestRequestItem> items;
    bool check_available_space = false;
};

struct StartResult {
    // Present exactly when the space check ran and passed.
    std::optional<std::uint64_t> ingest_size;
    std::vector<data::Ingestion> ingestions;
};

// The kind of the 507 error: what the reply's meta object reports.
struct InsufficientStorage {
    std::uint64_t space_required = 0;
    std::uint64_t ingest_size = 0;
    std::vector<VolumeProblem> problems;
};

struct BackupPartition {
    std::vector<std::filesystem::path> kept;
    std::vector<std::filesystem::path> skipped;
};

// The backup folders of an import as it stores them (a JSON array of paths); none when
// the text is absent or is not such an array.
std::vector<std::string> backup_list(const std::optional<std::string>& text);

// The items' backup destinations without repeats, and without those overlapping the
// project folder or a destination kept before them (each logged).
BackupPartition partition_backup_destinations(const std::vector<IngestRequestItem>& items,
                                              const std::filesystem::path& project_folder);

class IngestOperator {
  public:
    using Registry = std::shared_ptr<engine::db::EngineDatabase>;

    IngestOperator(Registry registry, std::shared_ptr<scan::scanner::Scanner> scanner,
                   std::shared_ptr<FileCopier> copier = nullptr)
        : registry_(std::move(registry)),
          scanner_(std::move(scanner)),
          running_(std::make_shared<RunningIngestions>()),
          copier_(std::move(copier)) {}

    [[nodiscard]] const Registry& registry() const { return registry_; }
    [[nodiscard]] const std::shared_ptr<scan::scanner::Scanner>& scanner() const {
        return scanner_;
    }
    // Shared with every ingestion task and backup the operator starts, which clear their
    // own parts of it when they end, possibly after a request that started them is gone.
    [[nodiscard]] const std::shared_ptr<RunningIngestions>& running() const { return running_; }

    // Stores the requested ingestions with their photos and starts their task and backup.
    // Errors with a status: 409 "An ingestion is already running for this project", 400
    // "One or more destination paths are not within the project directory", 507
    // "Insufficient storage to perform ingestion" (kind InsufficientStorage).
    boost::asio::awaitable<base::Result<StartResult>> start(const IngestRuntime& runtime,
                                                            StartRequest request);
    // The stored ingestions that have not completed: "Failed to load incomplete ingestions
    // from database".
    boost::asio::awaitable<base::Result<std::vector<data::Ingestion>>> incomplete(
        const IngestRuntime& runtime);
    // Stops what runs for the project and stores its ingestions interrupted: 404 "No handle
    // found for ingestion process with specified ID" when nothing was registered for it.
    boost::asio::awaitable<base::Result<void>> interrupt(const IngestRuntime& runtime,
                                                         base::Uuid project_id);
    // Removes one stored ingestion, stopping whatever runs for its project (whose other
    // ingestions are then left interrupted): 404 "Couldn't find ingestion to be deleted".
    // Files already copied stay.
    boost::asio::awaitable<base::Result<void>> delete_ingestion(const IngestRuntime& runtime,
                                                                base::Uuid ingestion_id);
    // Restarts every interrupted ingestion of the project with the photos still waiting:
    // 409 while one runs, 404 for an unknown project or one without ingestions, 400 when
    // one of them is not interrupted.
    boost::asio::awaitable<base::Result<void>> resume(const IngestRuntime& runtime,
                                                      base::Uuid project_id);

  private:
    // Registers the backup and spawns the task of a batch; the caller holds the table.
    void launch(const IngestRuntime& runtime, RunningIngestions::Locked& table,
                std::vector<IngestRequestItem> items, const data::Project& project,
                const std::vector<std::filesystem::path>& kept);

    Registry registry_;
    std::shared_ptr<scan::scanner::Scanner> scanner_;
    std::shared_ptr<RunningIngestions> running_;
    std::shared_ptr<FileCopier> copier_;
};

}  // namespace tavo::engine::ingest
