#pragma once
// The per-photo model outputs kept between scans (pose, foreground sharpness, foreground
// mask, gaze, scene ranking): how the outcome of writing one is reported, and dropping
// them together when photos are to be analysed again.

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::inference_cache {

inline constexpr const char* kTarget = "tavo_revera_engin::scan::duplicates::inference_cache";

// Logs the outcome of writing one photo's cache rows under `label` (the table group, e.g.
// "asset_gaze"). The cache is only an optimisation, so a failure is logged, never passed
// on: a photo deleted meanwhile (a broken foreign key) is a debug line, anything else a
// warning. Success logs nothing.
void report_write(const base::Result<void>& outcome, const base::Uuid& asset_id,
                  std::string_view label);

// Deletes every cached output of the listed photos in one transaction, 200 ids to a
// DELETE statement; the first failure rolls all of it back.
base::Result<void> delete_for_assets(db::Connection& conn, std::span<const base::Uuid> asset_ids);

// As delete_for_assets, but the foreground masks and their sharpness stay: they depend only
// on the photo's pixels and the mask model (a row of another model version is a miss), so a
// photo analysed again with its files unchanged reuses them instead of being segmented
// again. Gaze, pose and scene ranking go, since they follow the photo's new assessment.
base::Result<void> delete_reassessed_for_assets(db::Connection& conn,
                                                std::span<const base::Uuid> asset_ids);

}  // namespace tavo::query::inference_cache
