#pragma once
// A full disk under the library, as the engine learns of it: a write that fails for want of
// space, or a scan asked for while the volume has no room left. The window hears of it at
// once ("library_disk_changed", and `disk_full` on the project), not only from the log, and
// hears again once there is room.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}  // namespace tavo::engine::sse

namespace tavo::engine::scan {

// Whether the error, or one of its causes, says the disk is full: SQLite's "database or disk
// is full" or the system's "No space left on device".
bool is_disk_full(const base::Error& error);

// Below this many free bytes the library's volume has no room for a scan: SQLite needs room
// for its journal as well as for the rows.
inline constexpr std::uint64_t kLibraryMinFreeBytes = 1024 * 1024;

class LibraryDisk {
  public:
    // `database`: the library's database file, whose folder's volume is the one measured
    // (none for an in-memory one). `events`: where changes go; none sends nothing.
    LibraryDisk(std::string database, std::shared_ptr<sse::SseNotifier> events);

    // Whether the disk was last known full.
    [[nodiscard]] bool full() const;
    // Records what is known now; a change is logged and sent as "library_disk_changed".
    // True when it changed.
    bool set_full(bool full);
    // Records a failed write: full when the error says so. True when that changed it.
    bool note_failure(const base::Error& error);
    // Whether the volume has room for a scan now; none when it cannot be told.
    [[nodiscard]] std::optional<bool> has_room() const;

  private:
    std::string folder_;
    std::shared_ptr<sse::SseNotifier> events_;
    mutable std::mutex mu_;
    bool full_ = false;
};

}  // namespace tavo::engine::scan
