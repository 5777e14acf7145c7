#pragma once
// Catalog lookups under /edit that read and never write: a catalog's recent imports, which
// of a list of photo files a catalog already holds, the catalogs the editor lists as recently
// opened, the catalogs behind a style's training data, and the system's image ids in photos'
// sidecars. Replies are plain JSON; failures JSON:API error documents with the status of the
// error that carries one.

#include <filesystem>
#include <memory>

#include "base/concurrency/blocking_pool.hpp"
#include "engine/filters/edit_routes.hpp"

namespace tavo::engine::handlers {

struct LrcatLookupServices {
    // Where catalogs, manifests and sidecars are read.
    std::shared_ptr<base::BlockingPool> blocking;
    // The edit data folder, which holds the styles' training-assets manifests.
    std::filesystem::path edit_data_dir;
};

// Fills the five lookup handlers of `handlers`.
void install_lrcat_lookups(filters::EditHandlers& handlers, LrcatLookupServices services);

}  // namespace tavo::engine::handlers
