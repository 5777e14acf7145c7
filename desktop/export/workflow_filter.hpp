#pragma once
// Which photos of a folder take part in an export run (the run's filter against each
// photo's rating), and the `export-progress` event with which the front-end follows the
// run photo by photo.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "desktop/export/workflow_config.hpp"
#include "desktop/photos/photo_item.hpp"

namespace tavo::desktop {

class AppHandle;

// Keys of the selected paths: each path and, when it resolves on disk, its resolved path,
// in form C, lower-cased, without trailing "/".
using NormalizedSelection = std::set<std::string, std::less<>>;

// Adds the key of `text`; a text of slashes alone has none.
void insert_normalized_path(NormalizedSelection& set, std::string_view text);
NormalizedSelection build_normalized_selection(const std::set<std::string>& photo_paths);
// The key of `path`, else the key of its resolved path, is in the selection.
bool path_in_normalized_selection(const NormalizedSelection& selection, std::string_view path);

// The selection (an exact path, else through the keys; built here when none is given),
// then picks, stars, quick bin and colour label.
bool photo_passes_workflow_filter(const WorkflowFilter& filter, const PhotoItemMetadata& photo,
                                  const NormalizedSelection* selection = nullptr);

// `export-progress` {done, total, file_name}; a failed delivery is dropped.
void emit_export_progress(AppHandle& app, std::uint64_t done, std::uint64_t total,
                          std::string_view file_name);

}  // namespace tavo::desktop
