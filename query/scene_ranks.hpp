#pragma once
// The scene membership and rank of photos, as the choice of a project's cover reads them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/scene.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::scene_ranks {

using base::Result;
using base::Uuid;

// The columns of a `scenes` row the cover choice needs.
struct SceneRank {
    Uuid asset_id;
    std::int32_t scene_id = 0;
    std::optional<std::int32_t> distill_rank;
    data::ContextType context_type = data::ContextType::Unknown;
    friend bool operator==(const SceneRank&, const SceneRank&) = default;
};

// The scene rows of the listed photos, 200 ids to a statement in list order, each run's
// rows appended as the database returns them. No ids: no statement.
Result<std::vector<SceneRank>> scene_ranks_for_assets(db::Connection& conn,
                                                      std::span<const Uuid> asset_ids);

}  // namespace tavo::query::scene_ranks
