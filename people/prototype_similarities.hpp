#pragma once
// The similarities between the prototypes of a slot list, kept beside the list while global
// matching runs. A threshold pass changes a few slots and keeps the rest with their
// prototypes, so only the rows of the changed slots are computed again: at the size of a
// large wedding (thousands of tracks) computing every pair for every pass of every
// threshold would dominate the run. A kept entry is the same dot product of the same two
// vectors, so the results do not depend on whether an entry was kept or computed anew.
// Internal to people matching.

#include <cstddef>
#include <span>
#include <vector>

#include "people/embedding_math.hpp"

namespace tavo::people {
struct GlobalMatchingConfig;
struct IdentitySlot;
class FaceCatalog;
}  // namespace tavo::people

namespace tavo::people::detail {

// The dot products of every two present prototypes of a list, over the shorter length, in
// 32-bit arithmetic; a pair with an absent prototype has no entry worth reading. Stored as
// the upper triangle.
class PrototypeSimilarities {
  public:
    PrototypeSimilarities() = default;
    explicit PrototypeSimilarities(std::span<const Prototype> prototypes);

    // The list `first` followed by `second`, `prototypes` being the joined list: pairs
    // inside either list are copied, pairs across them computed.
    static PrototypeSimilarities joined(const PrototypeSimilarities& first,
                                        const PrototypeSimilarities& second,
                                        std::span<const Prototype> prototypes);

    [[nodiscard]] std::size_t size() const { return size_; }
    // The similarity of positions i and j, i != j.
    [[nodiscard]] float operator()(std::size_t i, std::size_t j) const {
        return i < j ? values_[index(i, j)] : values_[index(j, i)];
    }

    // The list becomes the old positions `kept`, in that order, followed by new slots;
    // `prototypes` is the whole new list. Pairs of kept slots are copied.
    void reorder(std::span<const std::size_t> kept, std::span<const Prototype> prototypes);
    // Computes the pairs of `position` with every other position again, after its prototype
    // changed.
    void refresh(std::size_t position, std::span<const Prototype> prototypes);

  private:
    [[nodiscard]] std::size_t index(std::size_t i, std::size_t j) const {
        return i * size_ - i * (i + 1) / 2 + (j - i - 1);
    }
    float& at(std::size_t i, std::size_t j) {
        return i < j ? values_[index(i, j)] : values_[index(j, i)];
    }

    std::size_t size_ = 0;
    std::vector<float> values_;
};

// `merge_at_threshold` with the similarities of the list kept in `similarities`, which must
// match `prototypes` on entry and matches the rewritten list on return.
void merge_at_threshold(const GlobalMatchingConfig& config, std::vector<IdentitySlot>& slots,
                        std::vector<Prototype>& prototypes, const FaceCatalog& catalog,
                        float threshold, PrototypeSimilarities& similarities);

}  // namespace tavo::people::detail
