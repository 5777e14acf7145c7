/*
 * Keeps the dot products of prototype pairs in one flat upper triangle, so that a changed slot
 * list recomputes only the pairs it has to. Each build starts from a table full of NaN, and a
 * shared tiled loop fills in the pairs whose two prototypes are present. Joining and reordering
 * first copy known entries to their new places and then compute the remaining blocks. The place of
 * an entry depends on the list's size, so the size has to be set before an entry is addressed.
 */
#include "people/prototype_similarities.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "people/embedding_math.hpp"

namespace tavo::people::detail {

namespace {

// Pairs are computed in tiles of this many rows by as many columns: the prototypes of both
// (2 KB each at 512 values) then stay in the core's cache while the tile is worked through.
constexpr std::size_t kTile = 32;

// Unlike 0, which is a real similarity, NaN makes every ordered comparison false, so an absent
// pair reaches no threshold.
constexpr float kNoEntry = std::numeric_limits<float>::quiet_NaN();

// Calls `f(i, j)` for every i in [row_begin, row_end) and j in [col_begin, col_end) with
// i < j and both prototypes present, tile by tile.
template <typename F>
void for_each_present_pair(std::span<const Prototype> prototypes, std::size_t row_begin,
                           std::size_t row_end, std::size_t col_begin, std::size_t col_end, F&& f) {
    for (std::size_t ib = row_begin; ib < row_end; ib += kTile) {
        const std::size_t ie = std::min(ib + kTile, row_end);
        // Tiles wholly left of the diagonal are skipped: rows 32 to 63 start at column 32, since j
        // < 32 could not exceed i.
        for (std::size_t jb = std::max(col_begin, ib); jb < col_end; jb += kTile) {
            const std::size_t je = std::min(jb + kTile, col_end);
            for (std::size_t i = ib; i < ie; ++i) {
                if (!prototypes[i]) continue;
                // In a tile that crosses the diagonal, i + 1 keeps out the pair of a slot with
                // itself and mirrored pairs.
                for (std::size_t j = std::max(jb, i + 1); j < je; ++j) {
                    if (prototypes[j]) f(i, j);
                }
            }
        }
    }
}

}  // namespace

PrototypeSimilarities::PrototypeSimilarities(std::span<const Prototype> prototypes)
    : size_(prototypes.size()), values_(size_ < 2 ? 0 : size_ * (size_ - 1) / 2, kNoEntry) {
    for_each_present_pair(prototypes, 0, size_, 0, size_, [&](std::size_t i, std::size_t j) {
        values_[index(i, j)] = dot_product(*prototypes[i], *prototypes[j]);
    });
}

PrototypeSimilarities PrototypeSimilarities::joined(const PrototypeSimilarities& first,
                                                    const PrototypeSimilarities& second,
                                                    std::span<const Prototype> prototypes) {
    PrototypeSimilarities out;
    const std::size_t f = first.size();
    out.size_ = prototypes.size();
    out.values_.assign(out.size_ < 2 ? 0 : out.size_ * (out.size_ - 1) / 2, kNoEntry);
    // Entries move one by one because the row offsets change with the size: pair (1, 2) lies at 2
    // in a list of 3 but at 4 in a list of 5.
    for (std::size_t i = 0; i < f; ++i) {
        for (std::size_t j = i + 1; j < f; ++j) out.at(i, j) = first(i, j);
    }
    for (std::size_t i = 0; i < second.size(); ++i) {
        for (std::size_t j = i + 1; j < second.size(); ++j) out.at(f + i, f + j) = second(i, j);
    }
    for_each_present_pair(prototypes, 0, f, f, out.size_, [&](std::size_t i, std::size_t j) {
        out.values_[out.index(i, j)] = dot_product(*prototypes[i], *prototypes[j]);
    });
    return out;
}

void PrototypeSimilarities::reorder(std::span<const std::size_t> kept,
                                    std::span<const Prototype> prototypes) {
    // A separate table is needed because the old entries are still read through the old size.
    // `kept` may be in any order but must not repeat a position, as no entry exists for a slot
    // with itself.
    PrototypeSimilarities out;
    out.size_ = prototypes.size();
    out.values_.assign(out.size_ < 2 ? 0 : out.size_ * (out.size_ - 1) / 2, kNoEntry);
    const std::size_t k = kept.size();
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i + 1; j < k; ++j) out.at(i, j) = (*this)(kept[i], kept[j]);
    }
    // Columns from k on cover kept slots against new ones and new slots among themselves.
    for_each_present_pair(
        prototypes, 0, out.size_, k, out.size_, [&](std::size_t i, std::size_t j) {
            out.values_[out.index(i, j)] = dot_product(*prototypes[i], *prototypes[j]);
        });
    *this = std::move(out);
}

void PrototypeSimilarities::refresh(std::size_t position, std::span<const Prototype> prototypes) {
    for (std::size_t j = 0; j < size_; ++j) {
        if (j == position) continue;
        // Writing NaN when either prototype is absent also clears the similarity left from before
        // the change.
        at(position, j) = prototypes[position] && prototypes[j]
                              ? dot_product(*prototypes[position], *prototypes[j])
                              : kNoEntry;
    }
}

}  // namespace tavo::people::detail
