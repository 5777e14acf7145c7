#pragma once
// A catalog's ordinary collections, and the images of one collection that pass a filter.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;

struct LrcatCollection {
    std::string name;
    std::int64_t collection_id = 0;
    bool operator==(const LrcatCollection&) const = default;
};
std::string debug_text(const LrcatCollection& collection);

// The collections the user made (not smart, not the editor's own), by increasing id. A row
// that cannot be read is left out with a warning; a statement that fails fails the call.
base::Result<std::vector<LrcatCollection>> get_collections(LrcatConnection& catalog);

// On a connection where the index tables are visible. Error: "Failed to filter files in
// collections" over the cause.
base::Result<LrcatFilteredImages> get_images_in_collection(LrcatConnection& index,
                                                           std::int64_t collection_id,
                                                           const LrcatFilteringOptions& options);

}  // namespace tavo::rurerizivo::lrcat_query
