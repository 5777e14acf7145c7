/*
 * Finds or makes one mutex per canonical folder key; map nodes never move and nothing is erased
 * here, so a returned reference outlives later insertions.
 */
#include "desktop/core/folder_locks.hpp"

#include <tuple>

#include "desktop/core/path_policy.hpp"

namespace tavo::desktop {

std::mutex& FolderLockTable::lock_for(std::string_view folder) {
    return lock_for(FolderPath::from_text(folder));
}

std::mutex& FolderLockTable::lock_for(const FolderPath& folder) {
    std::lock_guard lock(m_mutex);
    const auto it = m_locks.find(folder.text());
    if (it != m_locks.end()) return it->second;
    // Built in place from two argument tuples, since a mutex can be neither copied nor moved.
    return m_locks
        .emplace(std::piecewise_construct, std::forward_as_tuple(folder.text()),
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
