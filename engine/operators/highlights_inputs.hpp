#pragma once
// The read phase of the highlights: everything the highlights model needs for one project,
// reduced to one candidate per photo that stands for a well-ranked scene. Each scene is
// represented by its best-ranked photo, scenes below the caller's floor are left out, and
// a photo of a duplicate group is replaced by the group's primary, so that a burst of near
// copies counts once. Reads only, on the caller's connection and transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "db/sqlite.hpp"

namespace tavo::engine::operators::highlights {

// One distinct photo that stands for at least one eligible scene.
struct HighlightCandidate {
    std::vector<std::int32_t> scene_ids;     // ascending
    std::optional<std::string> orientation;  // of the photo's own scene row
    base::Uuid asset_id;                     // after duplicate substitution
    float ranking_score = 0;                 // the highest best score among its scenes
    bool group_or_kiss = false;              // a group shot, or a top photo with a kissing face

    friend bool operator==(const HighlightCandidate&, const HighlightCandidate&) = default;
};

struct HighlightAsset {
    data::Asset asset;
    std::vector<data::File> files;
};

struct HighlightInputs {
    std::vector<HighlightCandidate> candidates;             // by asset id, bytes compared unsigned
    std::unordered_map<base::Uuid, HighlightAsset> assets;  // those with a row
    std::unordered_map<base::Uuid, std::vector<float>> identities;         // those with one
    std::unordered_map<std::int32_t, std::vector<base::Uuid>> membership;  // eligible scenes
    std::uint64_t total_scene_count = 0;   // distinct scene ids among the scene rows
    std::uint64_t scored_scene_count = 0;  // scenes with a finite ranking score
};

// `floor` is finite; a scene whose best score equals it is eligible. Errors: "failed to
// load {what} for project {}" over the database error, what being scenes, scene
// membership, faces, duplicate groups, duplicate group primaries, scene identities, assets
// or files. A stored identity that is not a whole number of floats is damaged: its photo
// is left without one (one warning), never given a cut vector.
base::Result<HighlightInputs> load_highlight_inputs(::tavo::db::Connection& conn,
                                                    const base::Uuid& project_id, float floor);

}  // namespace tavo::engine::operators::highlights
