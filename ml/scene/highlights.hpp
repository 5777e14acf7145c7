#pragma once
// Highlights selection: from the candidate photos of a shoot, groups of similar photos
// taken close together, each with one primary photo. Candidates are separated by camera
// serial and orientation, cut at capture-time gaps and clustered by embedding similarity;
// neighbouring clusters whose best photos look alike are chained into one group.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "feature-flags/settings.hpp"

namespace tavo::ml::scene {

struct HighlightCandidate {
    std::vector<float> embedding;              // the scene-identity embedding
    std::optional<std::string> camera_serial;  // as stored: no trimming, no case folding
    std::optional<std::string> orientation;
    base::Uuid asset_id;
    std::int64_t capture_time = 0;  // milliseconds since the Unix epoch
    float score = 0;                // the group's highest score is its primary
    bool standalone = false;        // always a group of its own
};

struct HighlightGroup {
    std::vector<base::Uuid> member_asset_ids;  // by capture time, then candidate position
    base::Uuid primary_asset_id;
};

// The positions, ascending, of the candidates whose embedding has the most frequent
// length (between equally frequent lengths the larger) and only finite components. When
// any is dropped, one warning (target tavo_ai_ml::highlights) gives the count and the
// expected length.
std::vector<std::size_t> valid_candidate_indices(const std::vector<HighlightCandidate>& candidates);

// The settings are used as given; the caller has brought them into their ranges. The
// only side effect is the warning of `valid_candidate_indices`.
std::vector<HighlightGroup> select_highlights(std::vector<HighlightCandidate> candidates,
                                              const feature_flags::ShootHighlightsSettings& params);

}  // namespace tavo::ml::scene
