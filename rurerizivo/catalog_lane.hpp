#pragma once
// The lane the engine reads the photo editor's files in: catalogs, their indexes, previews
// and preference files. It has a few threads of its own, so that however many catalog
// requests come, and however long a stranger's catalog takes, the engine's shared pool for
// blocking work and every other route keep answering; catalog requests past its width wait
// their turn.

#include <cstddef>
#include <memory>

#include "base/concurrency/blocking_pool.hpp"

namespace tavo::rurerizivo {

inline constexpr std::size_t kCatalogLaneThreads = 4;

// The one lane of the process, made on first use.
const std::shared_ptr<base::BlockingPool>& catalog_lane();

}  // namespace tavo::rurerizivo
