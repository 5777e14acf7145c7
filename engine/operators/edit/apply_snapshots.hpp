#pragma once
// Applying develop snapshots: the catalog editor, through its plug-in, applies one named
// snapshot to each photo of a set of files in its open catalog, after the job has found the
// catalog image of each file (waiting for the editor's import when asked). One
// single-instance job of the edit operator; a new start cancels the running one.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/request_path.hpp"
#include "base/uuid.hpp"
#include "rurerizivo/lrcat_query/import.hpp"

namespace tavo::engine::operators::edit {

struct EditJobRunner;

struct ApplySnapshotStyle {
    base::Uuid style_id;
    std::string snapshot_name;
    bool operator==(const ApplySnapshotStyle&) const = default;
};

struct ApplySnapshotParameters {
    std::string snapshot_name;  // the default, for every photo without a style of its own
    std::vector<ApplySnapshotStyle> styles;
    std::optional<base::Uuid> project_id;
    std::vector<base::RequestPath> files;  // request order (the analytics keep it)
    base::RequestPath catalog_path;
    std::optional<std::uint64_t> timeout;  // whole seconds; none: no limit
    std::optional<bool> wait_for_import;   // none: wait
    bool operator==(const ApplySnapshotParameters&) const = default;
};
// "ApplySnapshotParameters { snapshot_name: \"W\", styles: [], project_id: None, ... }"
std::string debug_text(const ApplySnapshotParameters& parameters);

inline constexpr const char* kApplySnapshotsAlreadyRunning =
    "ApplySnapshotsTask is already running";
inline constexpr const char* kApplySnapshotsStartTimedOut =
    "Timed out waiting for previous apply snapshots operation to cancel";
inline constexpr const char* kApplySnapshotsCancelled =
    "Apply edit snapshots operation was cancelled";

struct ApplySnapshotsTimings {
    // How long a start waits for the running job to let go of the runner.
    std::chrono::steady_clock::duration start_wait = std::chrono::seconds(5);
    // How long the plug-in has to answer the command.
    std::chrono::steady_clock::duration plugin_answer = std::chrono::seconds(120);
    // How long one wait for a state report of the plug-in lasts.
    std::chrono::steady_clock::duration state_wait = std::chrono::seconds(5);
    // The pause between two looks at the catalog while waiting for the import; the elapsed
    // seconds that the time-out is held against count 2 per pause whatever its length.
    std::chrono::steady_clock::duration import_poll = std::chrono::seconds(2);
};

// The requested files' sizes by path (the files whose size could be read).
using FileSizes = std::map<std::filesystem::path, std::uint64_t>;

// Which catalog images matched which requested files, growing over the passes of a wait.
struct ImportMatches {
    std::set<std::string> images;                              // catalog image ids
    std::map<std::string, std::filesystem::path> image_files;  // image id -> its file
};

// Imported images matched to requested files by the file name and byte size the catalog
// recorded at import. Built once from the sizes; each match is a look-up, not a scan.
class ImportMatcher {
  public:
    explicit ImportMatcher(const FileSizes& sizes);
    // Each image takes the first file (in the sizes' order) of its name and size; images
    // without one are left out.
    void match(const std::vector<rurerizivo::lrcat_query::LrcatImportedFile>& imported,
               ImportMatches& matches) const;

  private:
    std::map<std::pair<std::string, std::uint64_t>, std::filesystem::path> first_;
};

// Raises the running job's cancel flag (asking the plug-in to stop it), waits a bounded time
// for its permit, registers a new task id and starts the job detached on `ex`; returns the
// id. Refused with kApplySnapshotsStartTimedOut when the old job keeps the permit, with
// kApplySnapshotsAlreadyRunning when another start got in between.
boost::asio::awaitable<base::Result<base::Uuid>> start_apply_snapshots(
    EditJobRunner runner, std::shared_ptr<base::BlockingPool> blocking,
    boost::asio::any_io_executor ex, ApplySnapshotParameters parameters,
    ApplySnapshotsTimings timings = {});

// The job: finds the files' catalog images, chooses each one's snapshot, sends one
// ApplyImageSnapshots command, follows the plug-in's progress and reports through
// "apply_snapshots_progress", the analytics events and the log.
boost::asio::awaitable<void> run_apply_snapshots_task(EditJobRunner runner,
                                                      std::shared_ptr<base::BlockingPool> blocking,
                                                      ApplySnapshotParameters parameters,
                                                      base::Uuid started_id,
                                                      ApplySnapshotsTimings timings);

}  // namespace tavo::engine::operators::edit
