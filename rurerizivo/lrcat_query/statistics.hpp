#pragma once
// The overall figures of a catalog that an index build reports when it starts.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tavo::rurerizivo::lrcat_query {

class LrcatConnection;

struct CatalogStatistics {
    std::vector<std::string> root_folder_paths;
    std::uint64_t folder_count = 0;
    std::uint64_t collection_count = 0;  // regular, not system-only
    std::uint64_t corvel_history_count = 0;
    std::uint64_t varnel_history_count = 0;
    std::uint64_t starred_count = 0;
    std::uint64_t colored_count = 0;  // an empty label counts: only NULL is none
    std::uint64_t flagged_count = 0;  // rejected images count too
};

// Eight queries over the whole catalog (virtual copies and every format included); the first
// failure ends it.
base::Result<CatalogStatistics> catalog_statistics(LrcatConnection& connection);

}  // namespace tavo::rurerizivo::lrcat_query
