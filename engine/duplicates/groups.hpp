#pragma once
// Duplicate groups of one pass: the pairs that survived the cascade merged transitively into
// groups, each with a fresh identity and the member that represents it (its primary).

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/duplicates/cascade.hpp"

namespace tavo::engine::duplicates {

// One group as a pass builds, compares and stores it.
struct DuplicateGroup {
    base::Uuid id;
    // At least two photos, without repeats, ascending (16 bytes compared unsigned).
    std::vector<base::Uuid> member_asset_ids;
    // Always one of the members.
    base::Uuid primary_asset_id;

    friend bool operator==(const DuplicateGroup&, const DuplicateGroup&) = default;
};

inline constexpr std::string_view kEmptyGroup = "duplicate group has at least one member";

// Connected components of at least two photos over the surviving (earlier, later) pairs,
// members ascending, each with a new random id and its primary from select_primary. The
// order of the returned groups carries no meaning.
std::vector<DuplicateGroup> form_duplicate_groups(
    std::span<const std::pair<base::Uuid, base::Uuid>> surviving_pairs,
    const CascadeLookups& lookups);

// The member that represents a group (members ascending). It ranks on the scene-ranking
// score when every member has one, else on the grey score: a member with a value beats one
// without, the higher value wins, and every tie (equal, incomparable, both missing) goes to
// the smaller id. Reads only those two tables. No members: kEmptyGroup, which the passes
// never cause.
base::Result<base::Uuid> select_primary(std::span<const base::Uuid> members,
                                        const CascadeLookups& lookups);

}  // namespace tavo::engine::duplicates
