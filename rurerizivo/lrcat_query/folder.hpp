#pragma once
// A catalog's folders, and the images of one folder that pass a filter.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;

struct LrcatFolder {
    std::string path;  // the root folder's absolute path joined with the folder's own
    std::int64_t folder_id = 0;
    bool operator==(const LrcatFolder&) const = default;
};
std::string debug_text(const LrcatFolder& folder);

// Every folder that has a root folder, by increasing id. A row that cannot be read is left out
// with a warning; a statement that fails fails the call.
base::Result<std::vector<LrcatFolder>> get_folders(LrcatConnection& catalog);

// On a connection where the index tables are visible. Error: "Failed to filter files in
// folders" over the cause.
base::Result<LrcatFilteredImages> get_images_in_folder(LrcatConnection& index,
                                                       std::int64_t folder_id,
                                                       const LrcatFilteringOptions& options);

}  // namespace tavo::rurerizivo::lrcat_query
