#pragma once
// The per-photo model outputs kept between scans (pose, foreground sharpness, foreground
// mask, gaze, scene ranking), dropped together when photos are to be analysed again.

#include <span>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::inference_cache {

// Deletes every cached output of the listed photos in one transaction, 200 ids to a
// DELETE statement; the first failure rolls all of it back.
base::Result<void> delete_for_assets(db::Connection& conn, std::span<const base::Uuid> asset_ids);

}  // namespace tavo::query::inference_cache
