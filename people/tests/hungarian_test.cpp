/*
 * Pins down the one-to-one pairing of rows and columns by `assign_pairs`, and holds
 * `assign_pairs_square` to the same answers. A table of hand-worked matrices fixes the edge cases:
 * empty input, ties, negative values, NaN and infinities. Seeded random matrices then compare the
 * total with an exhaustive search, the two forms with each other, and a call with a minimum
 * against filtering a call without an effective one. Expected pairs are (row, column) in ascending
 * row order, and tests that compare whole lists also fix which pairing wins a tie.
 */
#include "people/hungarian.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tavo::people {
namespace {

using Rows = std::vector<std::vector<float>>;
using Pairs = std::vector<AssignedPair>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr float kHungarianNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Only for rows of equal length: the expectation records a failure but does not stop the function,
// which goes on to move the matrix out of the result.
SimilarityMatrix matrix(const Rows& rows) {
    auto m = SimilarityMatrix::from_rows(rows);
    EXPECT_TRUE(m.ok()) << m.error().chain();
    return std::move(*m);
}

// With every entry equal, all full pairings have the same total, so the expected pairs show the
// tie-breaking alone.
SimilarityMatrix filled(std::size_t rows, std::size_t cols, float value) {
    return SimilarityMatrix(rows, cols, value);
}

TEST(AssignPairsTest, PairsForTheLargestTotalAndFiltersAfterwards) {
    struct Case {
        const char* name;
        SimilarityMatrix similarity;
        // The limit is inclusive: 0.7 passes at 0.7 and 0.69 does not. Lowering it under zero does
        // not admit negative pairs: at -1, an entry of 0 comes back but -0.2 does not.
        float min_similarity;
        Pairs expected;
    };
    // In the 2x2 example, taking 0.9 first leaves 0.1, a total of 1.0, while 0.8 + 0.85 gives
    // 1.65. With a minimum of 0.82 the 0.8 pair goes, and row 0 stays unpaired although its 0.9
    // would pass, because column 0 belongs to row 1.
    const Case cases[] = {
        {"no rows", SimilarityMatrix(), 0.0f, {}},
        {"rows without entries", matrix({{}, {}}), 0.0f, {}},
        {"1x1 kept", matrix({{0.7f}}), 0.7f, {{0, 0}}},
        {"1x1 below the minimum", matrix({{0.69f}}), 0.7f, {}},
        {"1x1 negative with a negative minimum", matrix({{-0.2f}}), -1.0f, {}},
        {"1x1 zero", matrix({{0.0f}}), -1.0f, {{0, 0}}},
        {"best total beats the best first pick",
         matrix({{0.9f, 0.8f}, {0.85f, 0.1f}}),
         0.5f,
         {{0, 1}, {1, 0}}},
        {"a pair below the minimum is dropped, not re-paired",
         matrix({{0.9f, 0.8f}, {0.85f, 0.1f}}),
         0.82f,
         {{1, 0}}},
        {"3 rows, 2 columns: the row on a dummy column is absent",
         matrix({{0.1f, 0.2f}, {0.9f, 0.3f}, {0.2f, 0.8f}}),
         0.0f,
         {{1, 0}, {2, 1}}},
        {"2 rows, 3 columns: one column unpaired",
         matrix({{0.1f, 0.2f, 0.9f}, {0.8f, 0.3f, 0.7f}}),
         0.0f,
         {{0, 2}, {1, 0}}},
        {"ties 3x3 go to the diagonal", filled(3, 3, 0.5f), 0.0f, {{0, 0}, {1, 1}, {2, 2}}},
        {"ties 2x3 go to the first columns", filled(2, 3, 0.5f), 0.0f, {{0, 0}, {1, 1}}},
        {"ties 4x2 go to the last rows", filled(4, 2, 0.5f), 0.0f, {{2, 0}, {3, 1}}},
        {"ties at 1.0 too", filled(2, 4, 1.0f), 0.0f, {{0, 0}, {1, 1}}},
        {"negative pairs never come back",
         matrix({{-0.5f, -0.1f}, {0.3f, -0.9f}}),
         -1.0f,
         {{1, 0}}},
        {"a row of NaN is left out and the search ends",
         matrix({{kHungarianNaN, kHungarianNaN}, {0.5f, 0.7f}}),
         -1.0f,
         {{1, 1}}},
        {"NaN is costed below every finite value",
         matrix({{kHungarianNaN, 0.1f}, {0.2f, 0.3f}}),
         0.0f,
         {{0, 1}, {1, 0}}},
        {"infinities are never returned", matrix({{kInf, 0.4f}, {-kInf, 0.6f}}), 0.0f, {{1, 1}}},
        {"all NaN", filled(2, 3, kHungarianNaN), 0.0f, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assign_pairs(c.similarity, c.min_similarity), c.expected) << c.name;
        // Both forms must meet the same list, so a change to the tie-breaking of either one fails
        // here.
        EXPECT_EQ(assign_pairs_square(c.similarity, c.min_similarity), c.expected) << c.name;
    }
}

TEST(AssignPairsTest, RaggedRowsAreRefused) {
    const Rows ragged = {{0.1f, 0.2f}, {0.3f}};
    auto m = SimilarityMatrix::from_rows(ragged);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "similarity row 1 has 1 values, the first row 2");
    // An empty first row sets the width to 0, so the one value in the second row already makes the
    // rows ragged.
    const Rows first_empty = {{}, {0.5f}};
    EXPECT_FALSE(SimilarityMatrix::from_rows(first_empty).ok());
    EXPECT_TRUE(SimilarityMatrix::from_rows(Rows{}).ok());
}

// Random matrices whose entries are drawn from a handful of values, so that many pairings
// tie, or from a continuum.
SimilarityMatrix random_matrix(std::mt19937& rng, std::size_t rows, std::size_t cols, bool ties,
                               float low = 0.0f) {
    SimilarityMatrix m(rows, cols);
    std::uniform_real_distribution<float> uniform(low, 1.0f);
    std::uniform_int_distribution<int> level(0, 4);
    for (std::size_t r = 0; r < rows; ++r) {
        for (float& s : m.row(r)) {
            // Tied entries take five evenly spaced levels from `low` to 1: with `low` = -1 they
            // are -1, -0.5, 0, 0.5 and 1.
            s = ties ? low + (1.0f - low) * static_cast<float>(level(rng)) / 4.0f : uniform(rng);
        }
    }
    return m;
}

// The largest total similarity of min(R, C) one-to-one pairs, by trying every pairing.
double brute_force_best(const SimilarityMatrix& m) {
    // Recursing over the shorter side gives each of its members a partner, since at depth k at
    // least inner - k >= 1 places are free. The infinite start value of `out` is therefore always
    // replaced.
    const bool by_rows = m.rows() <= m.cols();
    const std::size_t outer = by_rows ? m.rows() : m.cols();
    const std::size_t inner = by_rows ? m.cols() : m.rows();
    std::vector<bool> taken(inner, false);
    std::function<double(std::size_t)> best = [&](std::size_t k) -> double {
        if (k == outer) return 0.0;
        double out = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < inner; ++j) {
            if (taken[j]) continue;
            taken[j] = true;
            const double s = by_rows ? m(k, j) : m(j, k);
            out = std::max(out, s + best(k + 1));
            // Freeing j again lets the next choice at this depth, and the callers above it, see
            // the same state as before.
            taken[j] = false;
        }
        return out;
    };
    return best(0);
}

void expect_one_to_one_in_row_order(const Pairs& pairs, const std::string& where) {
    std::set<std::size_t> rows;
    std::set<std::size_t> cols;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_TRUE(rows.insert(pairs[i].first).second) << where;
        EXPECT_TRUE(cols.insert(pairs[i].second).second) << where;
        if (i > 0) {
            EXPECT_LT(pairs[i - 1].first, pairs[i].first) << where;
        }
    }
}

TEST(AssignPairsTest, MatchesBruteForceOnSmallRandomMatrices) {
    std::mt19937 rng(20261219);
    for (int trial = 0; trial < 600; ++trial) {
        const std::size_t rows = 1 + rng() % 6;
        // Sides of at most 6 keep the exhaustive search to 6! = 720 full pairings per matrix.
        const std::size_t cols = 1 + rng() % 6;
        const bool ties = trial % 2 == 0;
        const auto m = random_matrix(rng, rows, cols, ties);
        const std::string where = "trial " + std::to_string(trial) + " " + std::to_string(rows) +
                                  "x" + std::to_string(cols);
        // All entries are >= 0, so a minimum of 0 keeps every pair.
        const auto pairs = assign_pairs(m, 0.0f);
        ASSERT_EQ(pairs.size(), std::min(rows, cols)) << where;
        expect_one_to_one_in_row_order(pairs, where);
        double total = 0.0;
        for (const auto& [r, c] : pairs) total += m(r, c);
        // Totals are compared rather than pairs, because tied matrices can have several best
        // pairings. The tolerance covers the two sums adding their terms in different orders.
        EXPECT_NEAR(total, brute_force_best(m), 1e-6) << where;
    }
}

TEST(AssignPairsTest, RectangularFormEqualsTheSquareForm) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t rows = 1 + rng() % 12;
        // Adding 0 to 39 to the row count means there are never fewer columns than rows.
        const std::size_t cols = rows + rng() % 40;
        const bool ties = trial % 3 == 0;
        // Part of the trials reach below 0, where the filter drops pairs.
        const float low = trial % 4 == 1 ? -1.0f : 0.0f;
        const auto m = random_matrix(rng, rows, cols, ties, low);
        const float min_similarity = static_cast<float>(rng() % 5) / 5.0f;
        // Whole lists are compared, so the forms must agree on the choice among ties and not just
        // on the total.
        ASSERT_EQ(assign_pairs(m, min_similarity), assign_pairs_square(m, min_similarity))
            << "trial " << trial << " " << rows << "x" << cols << (ties ? " with ties" : "");
    }
}

TEST(AssignPairsTest, TheMinimumOnlyFiltersTheOptimalPairing) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 500; ++trial) {
        const std::size_t rows = 1 + rng() % 8;
        const std::size_t cols = 1 + rng() % 8;
        const auto m = random_matrix(rng, rows, cols, trial % 2 == 0, -1.0f);
        const float min_similarity = static_cast<float>(rng() % 10) / 10.0f;
        Pairs expected;
        // The entries go no lower than -1, so a minimum of -2 excludes nothing by itself. Negative
        // pairs are left out even so, which does no harm here: `min_similarity` runs from 0 to 0.9
        // and would drop them anyway.
        for (const auto& pair : assign_pairs(m, -2.0f)) {
            if (m(pair.first, pair.second) >= min_similarity) expected.push_back(pair);
        }
        EXPECT_EQ(assign_pairs(m, min_similarity), expected) << "trial " << trial;
    }
}

TEST(AssignPairsTest, ManyRowsAgainstFewColumnsUseTheSquareForm) {
    // The caller's re-identification shape turned around: R > C, the last rows win ties.
    const auto m = filled(6, 2, 0.3f);
    EXPECT_THAT(assign_pairs(m, 0.0f), ElementsAre(Pair(4u, 0u), Pair(5u, 1u)));
    // The single possible pair scores 0.2, under the minimum of 0.5, so nothing remains.
    EXPECT_THAT(assign_pairs(filled(5, 1, 0.2f), 0.5f), IsEmpty());
}

}  // namespace
}  // namespace tavo::people
