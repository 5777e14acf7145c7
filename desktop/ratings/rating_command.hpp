#pragma once
// Storing one photo's decision (stars, pick or reject, colour label, quick bin) the moment
// the user makes it: in the folder's cull state on disk, in the folder's cached photo
// list, and in the pending ratings that a folder load running at the same time lays over
// its fresh list. A save that cannot be written takes back what it changed in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "desktop/core/folder_path.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

// One save as the command decoded it.
struct PhotoRatingRequest {
    FolderPath folder;
    std::string photo_id;  // as sent
    // Stars at most 5, pick flag -1/0/1, label and source normalised; `updated_ms` unset.
    SavedPhotoRating rating;
};

// The source word of a save: "manual" when none was given; else trimmed, with the empty
// text kept, "auto" kept and anything else "manual".
std::string normalize_rating_source(const std::optional<std::string>& source);

// The request from the command's decoded arguments.
PhotoRatingRequest photo_rating_request(FolderPath folder, std::string photo_id, std::uint8_t stars,
                                        std::int8_t pick_flag, std::string_view color_label,
                                        std::uint8_t quick_bin,
                                        const std::optional<std::string>& rating_source);

// What a successful save answers: the photo id as sent and the values stored.
struct PhotoRatingReply {
    std::string photo_id;
    std::uint8_t stars = 0;
    std::int8_t pick_flag = 0;
    std::string color_label;
};

// {ok, photo_id, stars, pick_flag, color_label} in that order.
nlohmann::ordered_json to_json(const PhotoRatingReply& reply);

// Stores the decision into a folder opened in this run (else fails with the refusal of a
// path outside the granted folders). Fails with "Không truy cập được danh sách ảnh", the photo
// lookup's message for a cached folder without that photo, "Thiếu đường dẫn thư mục hoặc mã ảnh",
// or the cull state's load or save message; a failure leaves the cached list and the
// pending ratings as they were (unless a later save of the photo came in meanwhile).
// A stored record stamped later by this run wins and stays; one stamped later than any
// stamp of this run (a clock running ahead elsewhere) is replaced under a stamp above it.
// A photo id naming a subfolder also writes the decision into that subfolder's state.
// The photo's sidecar is recorded as owed (see owed_sidecars.hpp) before the decision is
// stored; a decision that cannot be recorded so is not stored.
base::Result<PhotoRatingReply> save_photo_rating(AppSharedState& state,
                                                 const PhotoRatingRequest& request);

// For tests that stop the application as a crash would: called by every save right after
// its decision is stored in the folder's cull state, before the rest of the save.
using RatingStoredGate = void (*)(const FolderPath& folder, std::string_view key);
void set_rating_stored_gate(RatingStoredGate gate);

// The subfolder `part` (a folder path relative to `folder`, as the part of a photo key
// before its last "/") names, when it is one that exists inside the folder: every
// component a plain name (no "..", ".", empty or leading "/"), and its real path still
// under the folder's, so a link inside the folder leading out of it does not count. A
// photo key from a file another machine wrote can thus never point a write elsewhere.
std::optional<FolderPath> subfolder_inside(const FolderPath& folder, std::string_view part);

// Writes the record under `file_name` into the subfolder's cull state unless the state
// holds a later decision for it; one stamped by a clock running ahead is replaced, the
// record then taking a stamp above it.
base::Result<void> mirror_rating_to_subfolder(const FolderPath& subfolder,
                                              std::string_view file_name,
                                              const SavedPhotoRating& record);

}  // namespace tavo::desktop
