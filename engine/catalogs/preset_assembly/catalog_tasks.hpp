#pragma once
// The catalog side of a preset-assembly session: catalog discovery (the home search, then
// the walk of every drive the drive task queues) and catalog indexing (found catalogs are
// announced, indexed in batches of at most eight, and the images their indexes miss are
// handed to rediscovery, as are the photo files the walks find).

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/catalogs/lrc_catalog_indexing.hpp"
#include "engine/catalogs/preset_assembly/session.hpp"

namespace tavo::engine::catalogs::preset_assembly {

// At most this many catalogs are indexed at once, in one batch.
inline constexpr std::size_t kIndexBatchSize = 8;

// The home search (the catalog pattern without the editor's sample catalogs, then every
// JPEG and RAW extension), then the walks of the queued drives. Ends only with an error.
boost::asio::awaitable<PresetAssemblyError> lrc_catalog_scanning_task(
    PresetAssemblySession& session);

// Turns what discovery reports into announced, indexed catalogs and rediscovery input. Ends
// only with an error (CatalogIndexingTask).
boost::asio::awaitable<PresetAssemblyError> lrc_catalog_indexing_task(
    PresetAssemblySession& session);

// The engine's own searches and builds.
SpotlightSearch home_folder_search(std::shared_ptr<base::BlockingPool> blocking);
IndexBuilder catalog_index_builder(catalogs::LrcatIndexBuildContext context);

}  // namespace tavo::engine::catalogs::preset_assembly
