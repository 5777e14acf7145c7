#pragma once
// The sidecars a folder is still owed. A rating is stored the moment it is made and its
// sidecar is written a moment later, after the last of a run of keys; a desktop killed in
// between would leave the sidecar saying the old values, and at the next open the old
// sidecar would win over the stored rating. The photos between the two steps are recorded
// here, in the application's own folder, so the next open of the folder shows their stored
// ratings and writes their sidecars.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/core/folder_path.hpp"

namespace tavo::desktop {

// Each record is named by its folder path; the text forms normalise the folder first.

// The photo keys of `folder` whose sidecar is owed; empty when there is no record or it
// cannot be read.
std::set<std::string> load_owed_sidecars(const FolderPath& folder);
std::set<std::string> load_owed_sidecars(std::string_view folder);

// Adds photo keys to the folder's record.
base::Result<void> owe_sidecars(const FolderPath& folder, const std::vector<std::string>& keys);
base::Result<void> owe_sidecars(std::string_view folder, const std::vector<std::string>& keys);

// Removes photo keys from the folder's record (their sidecars were written); the record
// goes when it is empty.
base::Result<void> settle_sidecars(const FolderPath& folder, const std::vector<std::string>& keys);
base::Result<void> settle_sidecars(std::string_view folder, const std::vector<std::string>& keys);

}  // namespace tavo::desktop
