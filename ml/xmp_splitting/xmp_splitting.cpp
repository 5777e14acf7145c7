/*
 * Turns each record into a key of its exact settings plus the similarity groups of its tone
 * curves, and collects the positions that share a key. Curve groups are computed over the whole
 * input before any key is built, since a curve's group depends on the other records. An ordered
 * map gathers the positions, and a final sort puts the largest groups first.
 */
#include "ml/xmp_splitting/xmp_splitting.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "ml/xmp_splitting/tone_curves.hpp"

namespace tavo::ml {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::xmp_splitting";

// A number as its key: absent below every value, all NaNs alike, -0 as +0.
std::uint64_t number_key(const std::optional<float>& v) {
    if (!v) return 0;
    float f = *v;
    if (std::isnan(f)) return 1;
    // Comparison ignores the sign of zero but the copied bits would not, so -0 is overwritten
    // first.
    if (f == 0.0f) f = 0.0f;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    // Bit 32 keeps present values clear of the codes 0 and 1: 0.5 has the bits 0x3F000000 and
    // becomes 0x13F000000.
    return (std::uint64_t{1} << 32) | bits;
}

// The settings and the combo of a record, compared as one key: the profile (absent or
// text), the 59 numbers, the profile part ("unknown" when absent) and each kind's group.
struct ComboKey {
    std::optional<std::string> camera_profile;
    std::vector<std::uint64_t> numbers;
    std::string profile_part;
    std::vector<std::pair<std::size_t, std::int32_t>> curve_parts;  // by kind

    friend bool operator<(const ComboKey& a, const ComboKey& b) {
        return std::tie(a.camera_profile, a.numbers, a.profile_part, a.curve_parts) <
               std::tie(b.camera_profile, b.numbers, b.profile_part, b.curve_parts);
    }
};

}  // namespace

std::vector<XmpGroup> cluster_xmps(std::span<const xmp::ClusteringRecord> records) {
    TAVO_INFO(kTarget, "Clustering Xmps");
    const ToneCurveGroups curves = group_similar_tone_curves(records);
    std::map<ComboKey, std::vector<std::size_t>> members;
    for (std::size_t p = 0; p < records.size(); ++p) {
        const xmp::ClusteringRecord& r = records[p];
        ComboKey key;
        key.camera_profile = r.camera_profile;
        key.profile_part = r.camera_profile.value_or("unknown");
        key.numbers.reserve(r.numbers.size());
        for (const auto& n : r.numbers) key.numbers.push_back(number_key(n));
        for (std::size_t kind = 0; kind < r.curves.size(); ++kind) {
            if (!r.curves[kind]) continue;
            const auto groups = curves.find(kind);
            if (groups == curves.end()) continue;
            const auto group = groups->second.find(*r.curves[kind]);
            // A curve without a group adds nothing, so it keys like an absent curve. Kinds are
            // visited in ascending order, so equal assignments give equal lists.
            if (group != groups->second.end()) key.curve_parts.emplace_back(kind, group->second);
        }
        members[std::move(key)].push_back(p);
    }
    TAVO_INFO(kTarget, "number of unique combos: {}", members.size());
    std::vector<XmpGroup> groups;
    groups.reserve(members.size());
    for (auto& [key, list] : members) {
        // Read before the list is moved from; positions were appended in ascending order, so the
        // front is the smallest.
        const std::size_t first = list.front();
        groups.push_back(XmpGroup{std::move(list), first});
    }
    std::sort(groups.begin(), groups.end(), [](const XmpGroup& a, const XmpGroup& b) {
        if (a.members.size() != b.members.size()) return a.members.size() > b.members.size();
        // Groups share no position, so the first member decides: {0, 1, 6} precedes {2, 3, 5}.
        return a.members < b.members;
    });
    return groups;
}

}  // namespace tavo::ml
