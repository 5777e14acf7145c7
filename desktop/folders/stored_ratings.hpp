#pragma once
// Photo ids relative to the opened folder, and the user's stored decisions laid over a
// folder's photo list. A decision is stored in the cull state of the folder that was open
// when it was made, so the ratings of one folder are gathered from its own state, from
// its photo subfolders and from its ancestors (and the projects that hold it), each entry
// re-keyed to an id relative to the opened folder, the newest entry of a photo winning.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/cull/cull_state.hpp"
#include "desktop/photos/photo_item.hpp"

namespace tavo::desktop {

// The photo's path relative to the folder, components in form C joined by "/"; taken
// through the real paths (the resolved folder given, the photo's resolved here) when the
// texts do not nest. None for a photo outside the folder, the folder itself, or a
// remainder holding "." or "..".
std::optional<std::string> relative_photo_id(std::string_view folder,
                                             const std::optional<std::string>& resolved_folder,
                                             std::string_view path);

// Sets each record's id from its `file_path`; a photo outside the folder keeps its id, or
// takes its file name when it has none.
void assign_photo_ids(std::vector<PhotoItemMetadata>& photos, std::string_view folder);

// The folder's ancestors below the first whole drive or the home folder (at most 32
// considered), and the project root folders that hold it, each once, in path order
// (component by component).
std::vector<std::string> related_ancestor_folders(std::string_view folder);

// Every stored rating that names a photo of the folder, keyed by id relative to it: the
// folder's own state first, then its photo subfolders in path order, then the related
// ancestors; of two entries for one photo the later `updated_ms` wins, the first on a tie.
// Unreadable states count as empty.
FolderCullState gather_stored_ratings(std::string_view folder,
                                      const std::vector<PhotoItemMetadata>& photos);

// Copies stars, pick flag, colour label, quick bin and rating source from the rating found
// for each photo: under its id, else under its file name when no other photo of the list
// has that name, else under its stem when no other photo has that stem. Answers the rating
// applied to each photo (in `ratings`), none where no rating was found.
std::vector<const SavedPhotoRating*> apply_stored_ratings(std::vector<PhotoItemMetadata>& photos,
                                                          const FolderCullState& ratings);

// Copies the five decision fields of a rating onto a photo (not `updated_ms`).
void copy_rating_to_photo(const SavedPhotoRating& rating, PhotoItemMetadata& photo);

// The real path of a folder as text, none when it cannot be resolved.
std::optional<std::string> resolved_folder_text(std::string_view folder);

// The folder holding a path (its text up to the last "/"; "/" for a top-level entry).
std::string parent_folder_text(std::string_view path);

// True when `a` sorts before `b` comparing component by component.
bool path_order_less(std::string_view a, std::string_view b);

}  // namespace tavo::desktop
