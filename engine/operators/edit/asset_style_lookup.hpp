#pragma once
// The edit style recorded on each photo's asset, looked up by the photos' file paths before
// develop snapshots are applied to them: a photo without one keeps the job's default style.

#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "data/pre_edit_style.hpp"
#include "db/pool.hpp"

namespace tavo::engine::operators::edit {

// Paths per query, so that no statement binds more values than the database takes well.
inline constexpr std::size_t kStyleLookupChunk = 200;

// File path -> the style of its asset, for the paths whose asset has one; paths not in the
// library, or whose asset has no style, are absent. One pooled connection for the whole
// lookup, the chunks one after the other on it. Blocking: run it on the blocking pool.
base::Result<std::unordered_map<std::string, data::PreEditStyle>> lookup_per_asset_styles(
    ::tavo::db::ConnectionPool& pool, const std::vector<std::string>& paths);

}  // namespace tavo::engine::operators::edit
