#include "engine/duplicates/groups.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavo::engine::duplicates {
namespace {

using base::Uuid;
using ScoreTable = std::unordered_map<Uuid, float>;

// Disjoint sets keyed by photo id; a photo seen for the first time is its own root.
class DisjointSets {
  public:
    Uuid find(const Uuid& id) {
        auto [it, inserted] = parent_.try_emplace(id, id);
        if (inserted) order_.push_back(id);
        Uuid root = id;
        while (true) {
            const Uuid& up = parent_.at(root);
            if (up == root) break;
            root = up;
        }
        // Point every node of the walked path straight at the root.
        Uuid node = id;
        while (node != root) {
            Uuid& up = parent_.at(node);
            const Uuid next = up;
            up = root;
            node = next;
        }
        return root;
    }

    void join(const Uuid& x, const Uuid& y) {
        const Uuid rx = find(x);
        const Uuid ry = find(y);
        if (rx != ry) parent_.at(rx) = ry;
    }

    // Every photo under its root, sets in the order their first photo was seen.
    std::vector<std::vector<Uuid>> sets() {
        std::unordered_map<Uuid, std::size_t> index;
        std::vector<std::vector<Uuid>> out;
        for (const Uuid& id : order_) {
            const Uuid root = find(id);
            auto [it, inserted] = index.try_emplace(root, out.size());
            if (inserted) out.emplace_back();
            out[it->second].push_back(id);
        }
        return out;
    }

  private:
    std::unordered_map<Uuid, Uuid> parent_;
    std::vector<Uuid> order_;
};

std::optional<float> score_of(const ScoreTable& table, const Uuid& id) {
    const auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Whether `challenger` takes the place of the current choice `current`.
bool beats(const Uuid& challenger, const Uuid& current, const ScoreTable& table) {
    const auto a = score_of(table, challenger);
    const auto b = score_of(table, current);
    if (a && !b) return true;
    if (!a && b) return false;
    if (a && b) {
        if (*a > *b) return true;
        if (*a < *b) return false;
        // Equal, or a NaN on either side: the tie rule decides.
    }
    return challenger < current;
}

}  // namespace

std::vector<DuplicateGroup> form_duplicate_groups(
    std::span<const std::pair<base::Uuid, base::Uuid>> surviving_pairs,
    const CascadeLookups& lookups) {
    DisjointSets sets;
    for (const auto& [first, second] : surviving_pairs) sets.join(first, second);

    std::vector<DuplicateGroup> groups;
    for (auto& members : sets.sets()) {
        if (members.size() < 2) continue;
        std::sort(members.begin(), members.end());
        auto primary = select_primary(members, lookups);
        if (!primary.ok()) continue;  // only an empty set fails, and none is kept
        groups.push_back(DuplicateGroup{Uuid::new_v4(), std::move(members), *primary});
    }
    return groups;
}

base::Result<base::Uuid> select_primary(std::span<const base::Uuid> members,
                                        const CascadeLookups& lookups) {
    if (members.empty()) return base::Error(std::string(kEmptyGroup));

    const auto scored =
        static_cast<std::size_t>(std::count_if(members.begin(), members.end(), [&](const Uuid& id) {
            return lookups.scene_ranking_scores.contains(id);
        }));
    const bool on_ranking = scored == members.size();
    const ScoreTable& table = on_ranking ? lookups.scene_ranking_scores : lookups.grey_scores;

    // Ids as 32 hex digits, as the group events print them.
    TAVO_DEBUG(kCascadeTarget,
               "select_primary: ranking on {} ({} of {} member(s) scored); members [{}]",
               on_ranking ? "scene_ranking_score" : "grey", scored, members.size(),
               fmt::join(members.begin(), members.end(), ", "));

    if (members.size() == 1 || table.empty())
        return *std::min_element(members.begin(), members.end());
    Uuid choice = members.front();
    for (const Uuid& id : members.subspan(1)) {
        if (beats(id, choice, table)) choice = id;
    }
    return choice;
}

}  // namespace tavo::engine::duplicates
