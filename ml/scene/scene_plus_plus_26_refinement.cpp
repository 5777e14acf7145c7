// The refinement passes of Dodid++26: the divergence split of large clusters, the pair
// check and the context-dependent splits, then drift detection and the noise merge.

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.hpp"
#include "ml/scene/scene_plus_plus_26_passes.hpp"

namespace tavo::ml::scene::scene_plus_plus_26 {
namespace {

// Relabels the whole tail, not just the next segment. A later cut further along overwrites its
// part again, so each photo ends with the label of the last cut at or before it.
void relabel_from(Run& run, std::span<const std::size_t> members, std::size_t from,
                  const std::string& label) {
    for (std::size_t k = from; k < members.size(); ++k) run.members[members[k]].label = label;
}

void mark_noise_candidate(Run& run, std::size_t photo, std::size_t target, double divergence) {
    MemberState& m = run.members[photo];
    m.noise_candidate = true;
    // The target is remembered by asset id rather than by label, since later passes may still
    // change the target's label.
    m.merge_target = run.members[target].asset_id;
    m.divergence = divergence;
}

// Whether `members` all carry one label and already stand in member order: then every cut
// of the regrouping rule lies in one run of photos, and each cut's tail is the next group
// walked, so one pass from the front gives the same labels.
bool single_sorted_run(const Run& run, std::span<const std::size_t> members) {
    // Comparing neighbours is enough, as equality and order carry along the list. Lists of zero or
    // one photo pass.
    for (std::size_t k = 1; k < members.size(); ++k) {
        const MemberState& prev = run.members[members[k - 1]];
        const MemberState& cur = run.members[members[k]];
        if (cur.label != prev.label || member_order_is_less(cur, prev)) return false;
    }
    return true;
}

// Sequential then divergence split of one cluster of three or more photos.
void split_cluster(Run& run, std::vector<std::size_t>& sorted, std::string_view sequential_suffix,
                   double sequential_threshold, std::string_view divergence_suffix,
                   double divergence_threshold) {
    split_sequential(run, sorted, sequential_suffix, sequential_threshold);
    // The groups are read again because the sequential split has just changed the labels. Each
    // piece is then judged by itself, so a divergence is never measured across a sequential cut.
    // Pieces of one or two photos come back unchanged.
    for (auto& sub : regroup(run, sorted)) {
        sort_members(run, sub.members);
        split_divergent(run, sub.members, divergence_suffix, true, divergence_threshold);
    }
}

}  // namespace

const SceneContextOverride* find_override(std::span<const SceneContextOverride> table,
                                          const ContextEntry& entry) {
    // Table order is precedence: a scene with context "group" and semantic tag "party" takes the
    // "group" row when that row comes first. A row whose field is missing from the entry is passed
    // over.
    for (const auto& row : table) {
        const auto& value = row.match_semantic_tag ? entry.semantic_tag : entry.context;
        if (!value) continue;
        if (base::trim_unicode_white_space(*value) == base::trim_unicode_white_space(row.label)) {
            return &row;
        }
    }
    return nullptr;
}

void split_divergent(Run& run, std::span<const std::size_t> members, std::string_view suffix,
                     bool mark_noise, double threshold) {
    const std::size_t n = members.size();
    // The test needs a photo with a neighbour on each side.
    if (n <= 2) return;
    // Taken once, from a photo that no cut relabels, so the labels do not nest: with "a", "_div_"
    // and the counter at 3, two cuts give "a_div_3" and "a_div_4".
    const std::string prefix = run.members[members[0]].label + std::string(suffix);
    std::size_t i = 1;
    std::size_t segment_start = 0;
    // With similarities 0.9, 0.5, 0.9 between four photos and a threshold of 0.2, photo 1 sees 0.9
    // and 0.5, a divergence of 0.4, and the cut falls after it. The index then moves to 3, the
    // last photo, and the loop ends with {0, 1} and {2, 3}.
    while (i < n - 1) {
        const double m = similarity(run, members[i - 1], members[i]);
        const double o = similarity(run, members[i], members[i + 1]);
        const double t = std::fabs(m - o);
        // Written as a negation so that a NaN divergence also means no cut.
        if (!(t > threshold)) {
            ++i;
            continue;
        }
        const std::string label = run.numbered_label(prefix);
        if (m > o) {
            // Closer to the photo before: cut after it.
            relabel_from(run, members, i + 1, label);
            // The part cut off is a single photo only when the cut falls just before the last one.
            if (mark_noise && i + 1 == n - 1)
                mark_noise_candidate(run, members[i + 1], members[i], t);
            segment_start = i + 1;
            // Photo i + 1 now opens a segment and its left neighbour belongs to another, so it is
            // not tested as a middle photo.
            i += 2;
        } else {
            relabel_from(run, members, i, label);
            // The photo before the cut is alone if its segment also began with it. With
            // similarities 0.5 and 0.9, the cut falls before photo 1, and photo 0 is marked with
            // photo 1 as its target and a divergence of 0.4.
            if (mark_noise && i - 1 == segment_start) {
                mark_noise_candidate(run, members[i - 1], members[i], t);
            }
            segment_start = i;
            i += 1;
        }
    }
}

void split_sequential_by_regrouping(Run& run, std::span<const std::size_t> members,
                                    std::string_view suffix, double threshold) {
    // Every cut divides a group of at least two photos into two non-empty parts, so the loop must
    // end.
    for (;;) {
        bool cut = false;
        for (auto& group : regroup(run, members)) {
            if (group.members.size() < 2) continue;
            sort_members(run, group.members);
            for (std::size_t i = 1; i < group.members.size(); ++i) {
                if (similarity(run, group.members[i - 1], group.members[i]) < threshold) {
                    const std::string label = run.numbered_label(group.label + std::string(suffix));
                    relabel_from(run, group.members, i, label);
                    cut = true;
                    break;
                }
            }
            // The group list was built before the cut and no longer matches the labels, so the
            // walk starts over with a fresh one.
            if (cut) break;
        }
        if (!cut) return;
    }
}

void split_sequential(Run& run, std::span<const std::size_t> members, std::string_view suffix,
                      double threshold) {
    if (!single_sorted_run(run, members)) {
        split_sequential_by_regrouping(run, members, suffix, threshold);
        return;
    }
    // An empty list passes the check above, so it has to be caught before the first member is
    // read.
    if (members.empty()) return;
    // Each cut's label nests on the label of the part it was cut from.
    std::string current = run.members[members[0]].label;
    for (std::size_t k = 1; k < members.size(); ++k) {
        if (similarity(run, members[k - 1], members[k]) < threshold) {
            // With label "a", suffix "_seq_", the counter at 0, a threshold of 0.7 and
            // similarities 0.9, 0.6, 0.5, the four photos end as "a", "a", "a_seq_0" and
            // "a_seq_0_seq_1".
            current = run.numbered_label(current + std::string(suffix));
        }
        run.members[members[k]].label = current;
    }
}

ContextTable divergence_of_large_clusters(Run& run, double initial_divergence_threshold) {
    for (auto& group : group_all_by_label(run, &MemberState::label)) {
        if (group.members.size() <= 2) continue;
        sort_members(run, group.members);
        // Noise marking is off, so a photo left alone at this stage does not become a merge
        // candidate.
        split_divergent(run, group.members, "_div_", false, initial_divergence_threshold);
    }
    // Set for every photo, including those in clusters too small to split, and only after all
    // splits of this pass are done. The table below and the lookups of the later passes depend on
    // it.
    for (auto& m : run.members) m.base_label = m.label;

    std::vector<std::size_t> with_meta;
    for (std::size_t i = 0; i < run.members.size(); ++i) {
        // A base scene in which no photo has metadata gets no table entry, and later passes then
        // use the thresholds from the settings.
        if (run.members[i].scene_meta) with_meta.push_back(i);
    }
    ContextTable table;
    for (const auto& group : group_by_label(run, with_meta, &MemberState::base_label)) {
        std::vector<const SceneMemberMeta*> metas;
        std::vector<std::string_view> tags;
        for (std::size_t i : group.members) {
            const SceneMemberMeta& meta = *run.members[i].scene_meta;
            metas.push_back(&meta);
            // The context is worked out from all the metadata of the scene, the tag only from
            // photos that carry one. The views and pointers refer to the run's own members, which
            // stay unchanged here.
            if (meta.semantic_tag) tags.emplace_back(*meta.semantic_tag);
        }
        table[group.label] =
            ContextEntry{scene_context(std::span<const SceneMemberMeta* const>(metas)),
                         most_frequent_label(std::span<const std::string_view>(tags))};
    }
    return table;
}

namespace {

const SceneContextOverride* override_for(const Run& run, std::size_t first,
                                         const ContextTable& table,
                                         std::span<const SceneContextOverride> rows) {
    // Looked up by base label, because the current label may have been rewritten since the table
    // was built. The first photo can speak for its group, since the splits up to here only
    // subdivide base scenes.
    const auto entry = table.find(run.members[first].base_label);
    return entry == table.end() ? nullptr : find_override(rows, entry->second);
}

}  // namespace

void pair_check(Run& run, const ContextTable& table, const ScenePlusPlus26Config& config) {
    for (auto& group : group_all_by_label(run, &MemberState::label)) {
        if (group.members.size() != 2) continue;
        sort_members(run, group.members);
        const std::size_t first = group.members[0];
        const std::size_t second = group.members[1];
        const auto* row = override_for(run, first, table, config.pair_overrides);
        // A matching row replaces the setting altogether. A pair at 0.8 is cut under a row of
        // 0.83, but kept without a row if the setting is 0.75.
        const double threshold = row != nullptr ? row->sequential_threshold
                                                : config.settings.base_2img_sequential_threshold;
        if (similarity(run, first, second) < threshold) {
            // Only the later photo gets a new label. Neither is marked as noise here, so the noise
            // merge does not rejoin a pair cut by this check.
            run.members[second].label = run.numbered_label("phase4_");
        }
    }
}

void context_split(Run& run, const ContextTable& table, const ScenePlusPlus26Config& config) {
    std::unordered_set<std::string> without_row;
    for (auto& group : group_all_by_label(run, &MemberState::label)) {
        if (group.members.size() <= 2) continue;
        sort_members(run, group.members);
        const auto* row = override_for(run, group.members[0], table, config.multi_overrides);
        if (row == nullptr) {
            // Clusters without a row wait for the second loop, so those with a row draw their
            // counter numbers first.
            without_row.insert(group.label);
            continue;
        }
        split_cluster(run, group.members, "_seq_", row->sequential_threshold, "_div_",
                      row->divergence_threshold);
    }
    if (without_row.empty()) return;
    const auto& s = config.settings;
    for (auto& group : group_all_by_label(run, &MemberState::label)) {
        // Pieces cut in the first loop carry labels that are not in this set, so no cluster is
        // split under both rules. The waiting clusters have not been touched and still hold three
        // or more photos.
        if (!without_row.contains(group.label)) continue;
        sort_members(run, group.members);
        split_cluster(run, group.members, "_base_seq_", s.base_3plus_sequential_threshold,
                      "_base_div_", s.base_3plus_divergence_threshold);
    }
}

void drift_detection(Run& run, const feature_flags::ScenePlusPlus26Settings& settings) {
    const double threshold = settings.drift_reference_threshold;
    for (auto& group : group_all_by_label(run, &MemberState::label)) {
        const std::size_t n = group.members.size();
        if (n < settings.drift_min_scene_size) continue;
        sort_members(run, group.members);
        const auto& p = group.members;
        const std::string base = group.label + "_drift_";
        std::size_t r = 0;
        // Photos are compared with a fixed reference, not with their neighbour, which catches slow
        // change that neighbour checks let through. With a threshold of 0.7 and similarities to
        // the reference of 0.9, 0.6, 0.8, 0.6, 0.5, photo 2 is a lone outlier because photo 3 is
        // similar again, and the drift starts at photo 4.
        while (r + 1 < n) {
            std::optional<std::size_t> drift;
            for (std::size_t c = r + 1; c < n; ++c) {
                if (similarity(run, p[r], p[c]) >= threshold) continue;
                // A single dissimilar photo right after the reference or at the end is left
                // to the noise merge.
                if (settings.merge_noise && (c == r + 1 || c == n - 1)) continue;
                // A drift needs two dissimilar photos in a row. The last photo has no successor to
                // confirm it and counts by itself, a case reached only with the noise merge off.
                if (c == n - 1 || similarity(run, p[r], p[c + 1]) < threshold) {
                    drift = c;
                    break;
                }
                // A lone outlier: the photo after it is like the reference again.
            }
            if (!drift) break;
            relabel_from(run, p, *drift, run.numbered_label(base));
            // The first drifted photo becomes the reference for the rest. It lies beyond the old
            // one, so the loop advances every time.
            r = *drift;
        }
    }
}

void noise_merge(Run& run, double noise_merge_max_divergence) {
    std::unordered_map<std::string_view, std::size_t> holders;
    for (const auto& m : run.members) ++holders[m.label];
    std::vector<std::size_t> noise;
    for (std::size_t i = 0; i < run.members.size(); ++i) {
        const MemberState& m = run.members[i];
        // A marked photo may have gained company or lost it in later passes, so what counts is
        // whether it is alone now.
        if (!m.noise_candidate || holders[m.label] != 1) continue;
        // With a limit of 0.3, a photo cut off at a divergence of 0.4 stays a scene of its own, as
        // does one whose divergence is NaN.
        if (m.divergence && !(std::fabs(*m.divergence) <= noise_merge_max_divergence)) continue;
        noise.push_back(i);
    }
    holders.clear();  // its keys view labels that the merge rewrites
    if (noise.empty()) return;
    std::unordered_map<std::string_view, std::size_t> by_id;
    for (std::size_t i = 0; i < run.members.size(); ++i) {
        // If an asset id occurs more than once, the last photo with it is the one found. The keys
        // view the asset ids, which the merge does not change.
        by_id.insert_or_assign(run.members[i].asset_id, i);
    }
    for (std::size_t i : noise) {
        const auto& target = run.members[i].merge_target;
        if (!target) continue;
        const auto found = by_id.find(*target);
        if (found == by_id.end()) continue;
        // A copy: merging into a photo merged earlier in this step takes its new label.
        run.members[i].label = std::string(run.members[found->second].label);
    }
}

}  // namespace tavo::ml::scene::scene_plus_plus_26
