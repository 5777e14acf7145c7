/*
 * Marks doubtful tone values photo by photo, then overwrites just those values from the nearest
 * photo that has none. Flags and donor copies for the whole batch are settled before the first
 * write, so one repair cannot influence another. The batch is edited in place through its
 * pointers, which must not be null.
 */
#include "engine/edit_inference/repair.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tavo::engine::edit_inference {

namespace {

using ml::EditInferenceOutput;

// Parameter order of the flags: blacks, whites, contrast, shadows, highlights.
constexpr std::size_t kParams = 5;
using Flags = std::array<bool, kParams>;

// Member pointers let the loops treat the five fields as an array. The order must match the lists
// in flags_of, or a value would be looked up in another parameter's list.
std::array<std::int64_t EditInferenceOutput::*, kParams> param_members() {
    return {&EditInferenceOutput::blacks, &EditInferenceOutput::whites,
            &EditInferenceOutput::contrast, &EditInferenceOutput::shadows,
            &EditInferenceOutput::highlights};
}

Flags flags_of(const EditInferenceOutput& out, const FlaggedValueLists& lists) {
    const std::array<const std::vector<std::int64_t>*, kParams> list_of = {
        &lists.blacks, &lists.whites, &lists.contrast, &lists.shadows, &lists.highlights};
    const auto members = param_members();
    int floored = 0;
    // For -100, -100, -100, 0 and 12 the count is 3 and the first three are flagged. With only two
    // at -100 the lists alone decide, and they may hold -100 themselves.
    for (auto m : members) floored += out.*m == -100 ? 1 : 0;
    Flags flags{};
    for (std::size_t i = 0; i < kParams; ++i) {
        const std::int64_t v = out.*members[i];
        if (floored >= 3 && v == -100) {
            flags[i] = true;
        } else {
            const auto& list = *list_of[i];
            flags[i] = std::find(list.begin(), list.end(), v) != list.end();
        }
    }
    return flags;
}

// Keeps the candidates at the smallest distance (NaN distances never win).
template <typename Distance>
void keep_closest(std::vector<const EditInferenceOutput*>& candidates, Distance distance) {
    float best = std::numeric_limits<float>::infinity();
    for (const auto* c : candidates) {
        const float d = distance(*c);
        if (d < best) best = d;
    }
    // A NaN distance equals nothing, so its candidate is erased. The remaining candidates keep
    // their order.
    std::erase_if(candidates,
                  [&](const EditInferenceOutput* c) { return !(distance(*c) == best); });
}

}  // namespace

void replace_flagged_edit_params(std::span<EditInferenceOutput* const> batch,
                                 const FlaggedValueLists& lists) {
    std::vector<Flags> flags;
    flags.reserve(batch.size());
    std::vector<EditInferenceOutput> donors;
    for (auto* out : batch) {
        flags.push_back(flags_of(*out, lists));
        if (std::none_of(flags.back().begin(), flags.back().end(), [](bool f) { return f; }))
            donors.push_back(*out);  // a copy: repairs below never feed other repairs
    }
    if (donors.empty()) return;

    const auto members = param_members();
    std::vector<const EditInferenceOutput*> candidates;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Flags& f = flags[i];
        if (std::none_of(f.begin(), f.end(), [](bool x) { return x; })) continue;
        EditInferenceOutput& photo = *batch[i];
        // The closest exposures first, in one pass over the donors: the candidates of the
        // tie-breaks below are few.
        float best = std::numeric_limits<float>::infinity();
        // std::min keeps the old best when the new distance is NaN, so a donor with a NaN exposure
        // is passed over.
        for (const auto& d : donors) best = std::min(best, std::fabs(d.exposure - photo.exposure));
        // The pointers aim into donors, which no longer grows at this point.
        candidates.clear();
        for (const auto& d : donors)
            if (std::fabs(d.exposure - photo.exposure) == best) candidates.push_back(&d);
        // Say the photo has exposure 0.5 and temperature 5000: donors at 0.25 and 0.75 tie on
        // exposure, and of their temperatures 5200 and 4900 the second wins by 100 to 200.
        if (candidates.size() > 1)
            keep_closest(candidates, [&](const EditInferenceOutput& d) {
                return std::fabs(static_cast<float>(d.color_temp) -
                                 static_cast<float>(photo.color_temp));
            });
        if (candidates.size() > 1)
            keep_closest(candidates, [&](const EditInferenceOutput& d) {
                return std::fabs(static_cast<float>(d.tint) - static_cast<float>(photo.tint));
            });
        // Reached empty when the photo's own exposure is NaN, as no distance can then match; the
        // photo keeps its values.
        if (candidates.empty()) continue;
        // With a full tie the front is the earliest donor in batch order.
        const EditInferenceOutput& donor = *candidates.front();
        for (std::size_t p = 0; p < kParams; ++p)
            if (f[p]) photo.*members[p] = donor.*members[p];
    }
}

}  // namespace tavo::engine::edit_inference
