#pragma once
// The sidecars a folder is still owed. A rating is stored the moment it is made and its
// sidecar is written a moment later, after the last of a run of keys; a desktop killed in
// between would leave the sidecar saying the old values, and at the next open the old
// sidecar would win over the stored rating. So a rating is recorded here, in the
// application's own folder, before it is stored, and settled only once its sidecar is on
// disk: the next open of the folder shows the stored ratings of the photos still listed and
// writes their sidecars.

#include <cstdint>
#include <map>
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

// Which owe of each photo key of a folder this run made last, by a number no other owe
// takes. A writer of sidecars takes them before it reads the ratings it writes and settles
// with them: a rating owed again while the writer ran (its value perhaps read before the
// change) stays owed. A key owed by no earlier owe of this run is absent.
using OwedMarks = std::map<std::string, std::uint64_t>;
OwedMarks owed_marks(const FolderPath& folder);
OwedMarks owed_marks(std::string_view folder);

// Adds photo keys to the folder's record, on disk before it returns; each key takes a new
// mark. Answers the keys the record did not list before, with their marks, so that a store
// that then fails can take back just its own.
base::Result<OwedMarks> owe_sidecars(const FolderPath& folder,
                                     const std::vector<std::string>& keys);
base::Result<OwedMarks> owe_sidecars(std::string_view folder, const std::vector<std::string>& keys);

// Removes photo keys from the folder's record, their sidecars having been written from
// ratings read after `since` was taken: only the keys not owed again since (their mark as
// it was); the record goes when it is empty.
base::Result<void> settle_sidecars(const FolderPath& folder, const std::vector<std::string>& keys,
                                   const OwedMarks& since);
base::Result<void> settle_sidecars(std::string_view folder, const std::vector<std::string>& keys,
                                   const OwedMarks& since);

}  // namespace tavo::desktop
