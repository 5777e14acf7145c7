#pragma once
// How much of the catalog editor's import work is still queued: the apply-snapshots job waits
// for both counts to reach zero before it touches photos it has just handed over.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace tavo::engine::operators::edit {

struct LightroomImportQueueCounts {
    std::int64_t harvested_metadata = 0;  // rows of AgHarvestedMetadataWorklist
    std::int64_t xmp_updates = 0;         // rows of AgLibraryImageXMPUpdater
    friend bool operator==(const LightroomImportQueueCounts&,
                           const LightroomImportQueueCounts&) = default;
};

// Opens the catalog read-only (waiting up to 5000 ms while the editor holds a write lock)
// and counts both queue tables. "Failed to establish connection to Lightroom catalog for
// queue counts" when it cannot be opened, "Failed to get Lightroom import queue counts" when
// a count fails (a file that is no catalog fails here). Blocking: run it on the blocking pool.
base::Result<LightroomImportQueueCounts> count_lightroom_import_queue(
    const std::filesystem::path& catalog);

}  // namespace tavo::engine::operators::edit
