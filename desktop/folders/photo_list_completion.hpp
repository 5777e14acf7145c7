#pragma once
// Bringing a freshly built photo list up to date before it is handed out and remembered:
// the user keeps rating while a folder is scanned or analysed, so the ratings stored or
// saved since the build began are laid over the list, which is then kept in the photo-list
// cache. The callers hold the cache's lock across the whole completion, and take the
// pending ratings' lock only inside it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/photos/photo_item.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

// The later modification time (ms since the epoch) of the folder's cull-state file and
// its application-level copy; 0 for a file that is missing or unreadable.
std::int64_t cull_state_mtime_ms(std::string_view folder);

// Lays over the list the stored ratings written at or after `start_ms` (the time the build
// began). Reads no cull state when the build was quick, no rating was saved since it
// began and no cull-state file was written in the 2.5 s before it or since.
void catch_up_stored_ratings(std::string_view folder, std::vector<PhotoItemMetadata>& photos,
                             std::int64_t start_ms);

// Lays over the list the ratings saved in this run for the folder (looked up by id, or
// by file name for a photo without one) that are stamped at or after `minimum_ms`, or all
// of them with `force`. A broken pending-ratings store changes nothing.
void apply_pending_ratings(PendingRatings& pending, std::string_view folder,
                           std::vector<PhotoItemMetadata>& photos, std::int64_t minimum_ms,
                           bool force);

// Copies the vision analysis of the previous list into the fresh one, for photos whose
// previous record (the last with that id) had been analysed.
void carry_over_photo_analysis(std::vector<PhotoItemMetadata>& fresh,
                               const std::vector<PhotoItemMetadata>& previous);

// The vision tool keeps each analysis it ran of a folder in the folder
// (`.tavo_cache/vision_analysis.json`): `folder_analysis_path` names it. For the photos of
// `photos` not analysed yet whose path the kept records name, copies their analysis from
// there, so a list built in a later run has the scores of the analysis an earlier run did.
// A missing, unreadable, oversized or malformed file changes nothing.
std::filesystem::path folder_analysis_path(std::string_view folder);
void carry_over_folder_analysis(std::vector<PhotoItemMetadata>& photos, std::string_view folder);

// Makes the list the folder's entry of the (locked) cache, replacing the previous one.
void store_photo_list(PhotoListMap& cache, std::string_view folder,
                      std::vector<PhotoItemMetadata> photos);

// Drops the folder's pending ratings stamped before `time_ms`, unless a save is running:
// a list built after them has them from the stored files.
void prune_pending_ratings(PendingRatings& pending, const std::atomic<std::uint64_t>& saves,
                           std::string_view folder, std::int64_t time_ms);

// A freshly loaded list (a folder load or the quick scan), completed under the cache lock:
// stored ratings since `start_ms`, the earlier analysis of its photos when
// `carry_over_analysis` (from the list the cache held), pending ratings from 2 s before the
// start, then stored and the folder's older pending ratings dropped. Returns the list as
// stored. With the cache broken the list is completed the same way but not kept.
std::vector<PhotoItemMetadata> cache_loaded_photo_list(AppSharedState& state,
                                                       std::string_view folder,
                                                       std::vector<PhotoItemMetadata> photos,
                                                       std::int64_t start_ms,
                                                       bool carry_over_analysis);

// The start of a folder's list (the first page of a quick scan), completed like a loaded
// list under the cache lock but neither stored nor pruning anything: the cache keeps only
// whole lists, which the ratings of the folder are checked against.
std::vector<PhotoItemMetadata> complete_photo_list_page(AppSharedState& state,
                                                        std::string_view folder,
                                                        std::vector<PhotoItemMetadata> photos,
                                                        std::int64_t start_ms);

}  // namespace tavo::desktop
