#pragma once
// Fixtures of the discovery tests: a project folder of empty photo files with chosen
// modification times (discovery never opens a file), and a migrated temporary database
// with one project on that folder, with the services discovery runs on.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/stop.hpp"
#include "db/tests/test_support.hpp"
#include "engine/scan/project/discovery/discovery.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::discovery::testing {

// Modification times used by the tests: whole seconds plus nanoseconds, so that a store
// that keeps less than nanoseconds shows.
inline constexpr std::int64_t kSeconds = 1'700'000'000;
inline constexpr long kNanos = 123'456'789;

class PhotoFolder {
  public:
    PhotoFolder();
    [[nodiscard]] const std::filesystem::path& path() const { return root_; }
    // The full path of a file of the folder.
    [[nodiscard]] std::string at(const std::string& relative) const;
    // Creates an empty file (and its folders) with the given modification time.
    std::string add(const std::string& relative, std::int64_t seconds = kSeconds,
                    long nanos = kNanos);
    void touch(const std::string& relative, std::int64_t seconds, long nanos);
    void remove(const std::string& relative);

  private:
    db::testing::TempDir dir_;
    std::filesystem::path root_;
};

// Project 1 of a fresh database, its folder the PhotoFolder.
class DiscoveryHarness {
  public:
    DiscoveryHarness();

    query::testing::TestDb db;
    PhotoFolder folder;
    data::Project project;
    DiscoveryServices services;

    // Runs get_file_prototypes to its end on an io_context of its own.
    base::Result<DiscoveryLists> discover();
    // Marks every asset of the project as scanned (status 7), as a finished scan leaves it.
    void mark_scanned();
    // The stored (path, status) of the project's assets and the stored file paths, sorted.
    std::vector<std::pair<std::string, std::int64_t>> asset_rows();
    std::vector<std::string> file_rows();
    // Names of the events sent since the last call, with their documents.
    std::vector<std::pair<std::string, std::string>> events();

  private:
    base::StopSource shutdown_;
    base::broadcast::Receiver<sse::SseEvent> receiver_;
};

}  // namespace tavo::engine::scan::project::discovery::testing
