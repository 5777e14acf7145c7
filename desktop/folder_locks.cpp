/*
 * Hands out one mutex per folder, creating it on first request. Paths are normalized first, so
 * spellings that normalize alike share a lock.
 */
#include "desktop/folder_locks.hpp"

#include <tuple>

#include "desktop/path_policy.hpp"

namespace tavo::desktop {

std::mutex& FolderLockTable::lock_for(std::string_view folder) {
    std::string key = normalize_folder_path(folder);
    std::lock_guard lock(m_mutex);
    const auto it = m_locks.find(key);
    if (it != m_locks.end()) return it->second;
    // A mutex can't be moved or copied, so the entry is built in place from an empty argument
    // tuple.
    return m_locks
        .emplace(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                 std::forward_as_tuple())
        .first->second;
}

std::size_t FolderLockTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_locks.size();
}

FolderLockTable& folder_cull_state_locks() {
    static FolderLockTable table;
    return table;
}

}  // namespace tavo::desktop
