#pragma once
// One lock per folder, for the read-change-write cycles of a folder's own state files
// (its cull state; later its metadata edits and history, each with a table of its own).

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/core/folder_path.hpp"

namespace tavo::desktop {

// Folder key (`normalize_folder_path`) to the folder's lock. A folder's lock is made on
// first use and lives as long as the table, so a reference to it stays good; the table's
// own mutex is held only while a lock is found or made. A holder that fails leaves no
// mark: the next caller takes the lock as usual, since a half-done change here is a file
// that was either renamed into place whole or not at all.
class FolderLockTable {
  public:
    FolderLockTable() = default;
    FolderLockTable(const FolderLockTable&) = delete;
    FolderLockTable& operator=(const FolderLockTable&) = delete;

    // The lock of `folder`. The text form normalises it first, so spellings that
    // normalise alike share one lock.
    std::mutex& lock_for(const FolderPath& folder);
    std::mutex& lock_for(std::string_view folder);
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::mutex, std::less<>> m_locks;
};

// The process's table for cull-state files: every load, change and save of one folder's
// ratings holds the folder's lock across all three.
FolderLockTable& folder_cull_state_locks();

}  // namespace tavo::desktop
