#include "people/hungarian.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavo::people {

namespace {

constexpr std::size_t kNoColumn = std::numeric_limits<std::size_t>::max();

// The matrix with every non-finite similarity replaced by one below every finite similarity
// of the matrix (or -1 when none is finite); `similarity` itself when all are finite.
const SimilarityMatrix& with_finite_values(const SimilarityMatrix& similarity,
                                           SimilarityMatrix& scratch) {
    bool all_finite = true;
    float lowest = std::numeric_limits<float>::infinity();
    for (std::size_t r = 0; r < similarity.rows(); ++r) {
        for (const float s : similarity.row(r)) {
            if (std::isfinite(s)) {
                lowest = std::min(lowest, s);
            } else {
                all_finite = false;
            }
        }
    }
    if (all_finite) return similarity;
    float fill = -1.0f;
    if (std::isfinite(lowest)) fill = std::isfinite(lowest - 1.0f) ? lowest - 1.0f : lowest;
    scratch = similarity;
    for (std::size_t r = 0; r < scratch.rows(); ++r) {
        for (float& s : scratch.row(r)) {
            if (!std::isfinite(s)) s = fill;
        }
    }
    return scratch;
}

// The shortest-augmenting-path method over `rows` inserted rows and `cols` columns (rows <=
// cols), `cost(r, c)` giving the 0-based entry. Returns the 0-based column of every row.
// Columns are indexed from 1, column 0 being the sentinel whose p holds the row being
// inserted.
template <typename Cost>
std::vector<std::size_t> solve(std::size_t rows, std::size_t cols, const Cost& cost) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<double> u(rows + 1, 0.0);
    std::vector<double> v(cols + 1, 0.0);
    std::vector<double> minv(cols + 1);
    std::vector<std::size_t> p(cols + 1, 0);
    std::vector<std::size_t> way(cols + 1, 0);
    std::vector<std::uint8_t> used(cols + 1);
    for (std::size_t i = 1; i <= rows; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), kInf);
        std::fill(used.begin(), used.end(), std::uint8_t{0});
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            const double u_i0 = u[i0];
            double delta = kInf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= cols; ++j) {
                if (used[j]) continue;
                const double cur = cost(i0 - 1, j - 1) - u_i0 - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                // Strict: among equal reduced costs the lowest column stays chosen.
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Finite costs always leave an unused column with a finite minv, so j1 is a
            // real column here and the search reaches a free one.
            for (std::size_t j = 0; j <= cols; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::size_t> column_of_row(rows, kNoColumn);
    for (std::size_t j = 1; j <= cols; ++j) {
        if (p[j] != 0) column_of_row[p[j] - 1] = j - 1;
    }
    return column_of_row;
}

bool kept(float similarity, float min_similarity) {
    return std::isfinite(similarity) && similarity >= 0.0f && similarity >= min_similarity;
}

// The real pairs of `column_of_row` that pass the filter, in row order.
std::vector<AssignedPair> filtered(const SimilarityMatrix& similarity,
                                   const std::vector<std::size_t>& column_of_row,
                                   float min_similarity) {
    std::vector<AssignedPair> out;
    for (std::size_t r = 0; r < similarity.rows(); ++r) {
        const std::size_t c = column_of_row[r];
        if (c < similarity.cols() && kept(similarity(r, c), min_similarity)) out.emplace_back(r, c);
    }
    return out;
}

}  // namespace

base::Result<SimilarityMatrix> SimilarityMatrix::from_rows(
    std::span<const std::vector<float>> rows) {
    const std::size_t cols = rows.empty() ? 0 : rows.front().size();
    for (std::size_t r = 1; r < rows.size(); ++r) {
        if (rows[r].size() != cols) {
            return base::Error::format("similarity row {} has {} values, the first row {}", r,
                                       rows[r].size(), cols);
        }
    }
    SimilarityMatrix out(rows.size(), cols);
    for (std::size_t r = 0; r < rows.size(); ++r)
        std::copy(rows[r].begin(), rows[r].end(), out.row(r).begin());
    return out;
}

std::vector<AssignedPair> assign_pairs(const SimilarityMatrix& similarity, float min_similarity) {
    const std::size_t rows = similarity.rows();
    const std::size_t cols = similarity.cols();
    if (rows == 0 || cols == 0) return {};
    if (rows > cols) return assign_pairs_square(similarity, min_similarity);
    SimilarityMatrix scratch;
    const SimilarityMatrix& finite = with_finite_values(similarity, scratch);
    const auto column_of_row = solve(rows, cols, [&finite](std::size_t r, std::size_t c) {
        return 1.0 - static_cast<double>(finite(r, c));
    });
    return filtered(similarity, column_of_row, min_similarity);
}

std::vector<AssignedPair> assign_pairs_square(const SimilarityMatrix& similarity,
                                              float min_similarity) {
    const std::size_t rows = similarity.rows();
    const std::size_t cols = similarity.cols();
    if (rows == 0 || cols == 0) return {};
    SimilarityMatrix scratch;
    const SimilarityMatrix& finite = with_finite_values(similarity, scratch);
    const std::size_t n = std::max(rows, cols);
    const auto column_of_row = solve(n, n, [&](std::size_t r, std::size_t c) {
        // The padding rows or columns cost nothing.
        return r < rows && c < cols ? 1.0 - static_cast<double>(finite(r, c)) : 0.0;
    });
    return filtered(similarity, column_of_row, min_similarity);
}

}  // namespace tavo::people
