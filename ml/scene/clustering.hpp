#pragma once
// Bottom-up clustering of a short sequence of embeddings in capture order, shared by the
// scene partitions and highlights selection. A connectivity mask says which points may be
// compared at all, a temporal window keeps merges local to the sequence and a distance
// threshold stops the merging. Pure computation: no logging, no clock, no shared state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tavo::ml::scene {

// Which pairs of points may be compared: a rows x cols table of booleans, row-major, kept
// as bits so that the band of a whole wedding (5,000 photos) takes 3 MB, not 25.
class ConnectivityMask {
  public:
    ConnectivityMask() = default;
    ConnectivityMask(std::size_t rows, std::size_t cols);  // every entry false

    [[nodiscard]] std::size_t rows() const { return rows_; }
    [[nodiscard]] std::size_t cols() const { return cols_; }
    // Entries outside the table read as false and cannot be set.
    [[nodiscard]] bool at(std::size_t row, std::size_t col) const {
        if (row >= rows_ || col >= cols_) return false;
        const std::size_t bit = row * cols_ + col;
        return ((bits_[bit / 64] >> (bit % 64)) & 1U) != 0;
    }
    void set(std::size_t row, std::size_t col, bool value);
    // The first column at or after `from` whose entry in `row` is true, or cols() when none.
    [[nodiscard]] std::size_t next_set(std::size_t row, std::size_t from) const;

  private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<std::uint64_t> bits_;
};

// The n x n mask whose entry (i, j) is true exactly when |i - j| < window: with window 0
// every entry is false, with window 1 only the diagonal is true.
ConnectivityMask band_connectivity(std::size_t n, std::size_t window);

// Cosine similarity: the dot product over the common prefix divided by the norms of the
// whole vectors, all in single precision in index order; 0 when either norm is 0 (also
// for an empty vector). NaN or infinite when a component is.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// max(1 - similarity, 0), so rounding above 1 gives 0, never a negative distance; +inf
// when the similarity is NaN or infinite.
float cosine_distance(std::span<const float> a, std::span<const float> b);

// One label per point, numbered densely from 0 in the order of each cluster's lowest
// point: point 0 always has label 0 and a label is never larger than its point's index.
// Clusters merge while some pair within the window has an average-linkage cosine distance
// at most `max_distance`, the cheapest pair first (ties: the smaller first key, then the
// smaller second key). Fails only when the mask is smaller than n x n.
base::Result<std::vector<std::size_t>> agglomerative_cluster(
    std::span<const std::span<const float>> embeddings, const ConnectivityMask& mask,
    std::size_t window, float max_distance);
base::Result<std::vector<std::size_t>> agglomerative_cluster(
    const std::vector<std::vector<float>>& embeddings, const ConnectivityMask& mask,
    std::size_t window, float max_distance);

// The callers' pattern: the band mask of `window` and the distance 1 - similarity (single
// precision). It cannot fail, since the mask fits the points by construction.
std::vector<std::size_t> cluster_in_band(std::span<const std::span<const float>> embeddings,
                                         std::size_t window, float similarity_threshold);

}  // namespace tavo::ml::scene
