#pragma once
// Optimal one-to-one pairing of two sets by similarity: the Hungarian method (Kuhn-Munkres)
// in its shortest-augmenting-path form with row and column potentials, run on the cost
// 1 - similarity. Local face tracking pairs the faces of a photo with the faces of the
// photo before it, and the faces left over with the tracks of the scene; the rows and
// columns mean whatever the caller puts into them.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tavo::people {

// R rows of C similarities, stored row after row. Every row has the same length, so a
// ragged matrix cannot reach the assignment: `from_rows` refuses one.
class SimilarityMatrix {
  public:
    SimilarityMatrix() = default;
    SimilarityMatrix(std::size_t rows, std::size_t cols, float fill = 0.0f)
        : rows_(rows), cols_(cols), values_(rows * cols, fill) {}

    // Fails with "similarity row {} has {} values, the first row {}" when a row's length
    // differs from the first row's.
    static base::Result<SimilarityMatrix> from_rows(std::span<const std::vector<float>> rows);

    [[nodiscard]] std::size_t rows() const { return rows_; }
    [[nodiscard]] std::size_t cols() const { return cols_; }
    [[nodiscard]] float operator()(std::size_t r, std::size_t c) const {
        return values_[r * cols_ + c];
    }
    float& operator()(std::size_t r, std::size_t c) { return values_[r * cols_ + c]; }
    [[nodiscard]] std::span<const float> row(std::size_t r) const {
        return {values_.data() + r * cols_, cols_};
    }
    std::span<float> row(std::size_t r) { return {values_.data() + r * cols_, cols_}; }

  private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<float> values_;
};

// (row index, column index).
using AssignedPair = std::pair<std::size_t, std::size_t>;

// Pairs rows with columns one-to-one so that the total similarity of the min(R, C) pairs is
// as large as possible, then drops every pair whose similarity is below 0, below
// `min_similarity` or not finite: a dropped pair is never replaced by a second-best partner.
// The pairs come in ascending row order. Ties go by the fixed processing order (rows
// inserted in ascending order, the lowest column first among equal reduced costs), so with
// all similarities equal row r takes column r when R <= C, and rows R - C ... R - 1 take
// columns 0 ... C - 1 when R > C. An empty matrix gives no pair.
//
// A non-finite similarity counts as one below every finite similarity of the matrix, so the
// pairing avoids it wherever the total allows, and a pair on it is dropped; without that a
// row of NaN would never find a column and the search would not end.
//
// For R <= C only the real rows are inserted, in O(R^2 C) time: the zero-cost rows that pad
// the square form are inserted after them and, the reduced costs being non-negative, each
// ends on a free column without moving a real row, so the result is the square form's
// (the costs of 32-bit similarities are exact in 64-bit arithmetic in practice, and the
// tests compare the two forms). Both forms work in O(max(R, C)) memory: the padded entries
// cost 0 and are never stored.
std::vector<AssignedPair> assign_pairs(const SimilarityMatrix& similarity, float min_similarity);

// The literal square form over n = max(R, C) rows and columns, the padding costing 0:
// O(n^3) time. `assign_pairs` uses it when R > C (n is then the number of rows); it is
// public so that the two forms can be compared.
std::vector<AssignedPair> assign_pairs_square(const SimilarityMatrix& similarity,
                                              float min_similarity);

}  // namespace tavo::people
