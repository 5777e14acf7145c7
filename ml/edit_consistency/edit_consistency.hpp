#pragma once
// Edit consistency: the edit model predicts each photo on its own, so two frames of one
// scene can come out with a different white balance or exposure. This puts a batch of
// predicted photos back into shooting order, cuts the sequence where time passes (more
// than 800 units of 1000 between photos) and then where the look changes (a cosine
// distance above 0.22 from the first photo of the current cluster), and gives the photos
// of each cluster averaged values. Pure computation: paths are parsed, never opened.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ml/edit/inference_output.hpp"
#include "ml/edit_consistency/cluster_features.hpp"

namespace tavo::ml {

struct EditConsistencyInput {
    std::string path;
    // Ordering values, capture time first; only their thousands count for the time cut
    // (milliseconds make it 800 seconds).
    std::optional<std::int64_t> capture_time;
    std::optional<std::int64_t> pseudo_index;
    std::vector<float> embedding;  // the 1280 values of calculate_cluster_embedding
    HsvCounts hsv_counts{};
    EditInferenceOutput edit;
    // Consecutive photos of a cluster share an averaged exposure while this stays equal.
    float exposure_group = 0;
};

struct EditConsistencyItem {
    // The photo's position in the batch given, so that a caller can carry the rest of
    // its record over unchanged.
    std::size_t input_index = 0;
    std::string path;
    EditInferenceOutput edit;       // after smoothing
    std::size_t cluster_index = 0;  // over the whole batch
    std::size_t segment_index = 0;  // its time segment
    float exposure_group = 0;
};

// Every photo once, cluster after cluster, each cluster in shooting order. Photos are
// ordered by capture time or pseudo index (compared with each other), then photos with
// camera file names by file number (the counter's wrap included), then the rest by path.
// When the file numbers cannot be ordered (two folders, two prefixes...), that is logged
// and those photos are ordered by path with the rest. An embedding that is not 1280
// values long makes the photo's look unknown: it never starts a new cluster. Never fails
// today; the result type leaves room for it.
base::Result<std::vector<EditConsistencyItem>> compute_edit_consistency(
    std::vector<EditConsistencyInput> inputs);

}  // namespace tavo::ml
