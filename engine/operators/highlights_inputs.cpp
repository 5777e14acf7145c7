/*
 * Reduces a project's scene rows to one candidate per photo, then loads what the model needs to
 * know about those photos. The order of the steps matters: the best row of each scene is chosen
 * first, the floor is applied, top photos are swapped for the primaries of their duplicate groups,
 * and scenes that end at the same photo are merged. Identities, assets and files are queried last,
 * because only then are the final photo ids known. The first query that fails ends the load with
 * its context added.
 */
#include "engine/operators/highlights_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "data/face.hpp"
#include "data/scene.hpp"
#include "query/assets.hpp"
#include "query/duplicates.hpp"
#include "query/faces.hpp"
#include "query/scenes.hpp"

namespace tavo::engine::operators::highlights {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::highlights";

using base::Uuid;

// The context of a failed load, naming what could not be read.
std::string failed(std::string_view what, const Uuid& project_id) {
    return fmt::format("failed to load {} for project {}", what, project_id.to_hyphenated());
}

bool is_group_shot(data::ContextType type) {
    return type == data::ContextType::PosedGroupShot || type == data::ContextType::CandidGroupShot;
}

// Per scene, the row with the highest finite ranking score; equal scores go to the smaller
// asset id. Returned by scene id.
std::vector<const data::Scene*> best_rows(const std::vector<data::Scene>& rows) {
    // The map holds pointers into the caller's rows, so the rows must outlive the returned list
    // and must not be moved or resized meanwhile.
    std::unordered_map<std::int32_t, const data::Scene*> best;
    for (const auto& row : rows) {
        // Rows without a score, or with NaN or infinity, never enter the map. The comparisons
        // below can therefore read the held score without a check, and a scene with no usable
        // score is missing from the result.
        if (!row.scene_ranking_score || !std::isfinite(*row.scene_ranking_score)) continue;
        auto [it, inserted] = best.try_emplace(row.scene_id, &row);
        if (inserted) continue;
        const float score = *row.scene_ranking_score;
        const float held = *it->second->scene_ranking_score;
        if (score > held || (score == held && row.asset_id < it->second->asset_id))
            it->second = &row;
    }
    std::vector<const data::Scene*> out;
    out.reserve(best.size());
    for (const auto& [scene_id, row] : best) out.push_back(row);
    // The map has no defined order. Sorting by scene id makes the result repeatable and is also
    // what leaves each candidate's scene_ids ascending later on.
    std::sort(out.begin(), out.end(),
              [](const data::Scene* a, const data::Scene* b) { return a->scene_id < b->scene_id; });
    return out;
}

// std::unique removes only neighbours that are equal, so the sort has to come first. The ids come
// back in ascending order, not in the order given.
std::vector<Uuid> distinct(std::vector<Uuid> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

base::Result<HighlightInputs> load_highlight_inputs(::tavo::db::Connection& conn,
                                                    const Uuid& project_id, float floor) {
    HighlightInputs out;

    auto scene_rows = query::scenes::for_project(conn, project_id);
    if (!scene_rows.ok())
        return std::move(scene_rows).error().context(failed("scenes", project_id));
    const std::vector<data::Scene>& rows = *scene_rows;

    {
        // Counts scenes over all rows, including those without a usable score, so this total can
        // be larger than the scored count.
        std::unordered_set<std::int32_t> scene_ids;
        for (const auto& row : rows) scene_ids.insert(row.scene_id);
        out.total_scene_count = scene_ids.size();
    }

    const std::vector<const data::Scene*> best = best_rows(rows);
    out.scored_scene_count = best.size();
    std::vector<const data::Scene*> eligible;
    for (const auto* row : best)
        if (*row->scene_ranking_score >= floor) eligible.push_back(row);

    auto assignments = query::scenes::scene_assignments_for_project(conn, project_id);
    if (!assignments.ok())
        return std::move(assignments).error().context(failed("scene membership", project_id));
    // Every eligible scene gets an entry, an empty one if no assignments are stored. The list can
    // be moved out because each scene id occurs only once in eligible.
    for (const auto* row : eligible) {
        auto it = assignments->find(row->scene_id);
        out.membership[row->scene_id] =
            it == assignments->end() ? std::vector<Uuid>{} : std::move(it->second);
    }

    // One photo can be the best of several scenes, so the ids are made distinct before they are
    // used in queries.
    std::vector<Uuid> tops;
    tops.reserve(eligible.size());
    for (const auto* row : eligible) tops.push_back(row->asset_id);
    const std::vector<Uuid> top_ids = distinct(tops);

    auto faces = query::faces::faces_for_assets(conn, top_ids);
    if (!faces.ok()) return std::move(faces).error().context(failed("faces", project_id));
    // Looks at the faces of the top photo itself, not of the primary that may replace it; the flag
    // then passes to the candidate.
    std::unordered_set<Uuid> kissing;
    for (const auto& face : *faces)
        if (face.context == data::FaceContext::Kissing) kissing.insert(face.asset_id);

    auto memberships =
        query::duplicates::duplicate_group_assets_for_assets(conn, project_id, top_ids);
    if (!memberships.ok())
        return std::move(memberships).error().context(failed("duplicate groups", project_id));
    std::vector<Uuid> group_ids;
    group_ids.reserve(memberships->size());
    for (const auto& m : *memberships) group_ids.push_back(m.duplicate_group_id);
    group_ids = distinct(std::move(group_ids));

    auto primary_rows = query::duplicates::duplicate_group_primaries(conn, project_id, group_ids);
    if (!primary_rows.ok())
        return std::move(primary_rows)
            .error()
            .context(failed("duplicate group primaries", project_id));
    // A group with several flagged members takes the last one, as the group summaries do.
    std::unordered_map<Uuid, Uuid> primary_of_group;
    for (const auto& [group_id, primary] : *primary_rows)
        primary_of_group.insert_or_assign(group_id, primary);

    // Maps a top photo to its group's primary. A photo without an entry stands for itself, and one
    // listed in several groups takes the last one that has a primary.
    std::unordered_map<Uuid, Uuid> substitute;
    for (const auto& m : *memberships) {
        auto it = primary_of_group.find(m.duplicate_group_id);
        if (it == primary_of_group.end()) {
            TAVO_WARN(kTarget,
                      "highlights: duplicate group {} has no primary; {} stays unsubstituted",
                      m.duplicate_group_id.to_hyphenated(), m.asset_id.to_hyphenated());
            continue;
        }
        substitute.insert_or_assign(m.asset_id, it->second);
    }

    std::unordered_set<Uuid> needed(top_ids.begin(), top_ids.end());
    for (const auto& [asset, primary] : substitute) needed.insert(primary);
    // Goes through all rows and not just the best ones, because a primary need not be the top
    // photo of a scene. If a photo has several rows, the last one decides, even when its
    // orientation is empty.
    std::unordered_map<Uuid, std::optional<std::string>> orientation_of;
    for (const auto& row : rows)
        if (needed.count(row.asset_id) != 0)
            orientation_of.insert_or_assign(row.asset_id, row.orientation);

    // Maps a photo id to its index in out.candidates. Indexes stay valid while the vector grows,
    // where pointers would not, but they hold only until the sort below.
    std::unordered_map<Uuid, std::size_t> position;
    for (const auto* row : eligible) {
        const float score = *row->scene_ranking_score;
        const bool flag = is_group_shot(row->context_type) || kissing.count(row->asset_id) != 0;
        auto sub = substitute.find(row->asset_id);
        const Uuid key = sub == substitute.end() ? row->asset_id : sub->second;
        auto [it, inserted] = position.try_emplace(key, out.candidates.size());
        if (!inserted) {
            // Merges a further scene into the candidate. If the top photos of scenes 2 and 7,
            // scored 0.6 and 0.8, share the primary P, the result is one candidate P with scenes
            // {2, 7} and score 0.8, flagged if either photo was.
            auto& c = out.candidates[it->second];
            c.scene_ids.push_back(row->scene_id);
            c.ranking_score = std::max(c.ranking_score, score);
            c.group_or_kiss = c.group_or_kiss || flag;
            continue;
        }
        HighlightCandidate c;
        c.scene_ids.push_back(row->scene_id);
        if (auto o = orientation_of.find(key); o != orientation_of.end()) c.orientation = o->second;
        c.asset_id = key;
        c.ranking_score = score;
        c.group_or_kiss = flag;
        out.candidates.push_back(std::move(c));
    }
    // Reorders the candidates, after which the indexes in position no longer apply. The fixed
    // order gives the model the same input order on each run.
    std::sort(out.candidates.begin(), out.candidates.end(),
              [](const HighlightCandidate& a, const HighlightCandidate& b) {
                  return a.asset_id < b.asset_id;
              });

    // These are the ids after substitution. Using the top ids here would load data for photos that
    // were replaced and miss their primaries.
    std::vector<Uuid> candidate_ids;
    candidate_ids.reserve(out.candidates.size());
    for (const auto& c : out.candidates) candidate_ids.push_back(c.asset_id);

    auto identities = query::scenes::scene_identities_for_assets(conn, candidate_ids);
    if (!identities.ok())
        return std::move(identities).error().context(failed("scene identities", project_id));
    out.identities = std::move(*identities);

    auto assets = query::assets::assets_by_ids_chunked(conn, candidate_ids);
    if (!assets.ok()) return std::move(assets).error().context(failed("assets", project_id));
    auto files = query::assets::files_for_asset_ids_chunked(conn, candidate_ids);
    if (!files.ok()) return std::move(files).error().context(failed("files", project_id));
    for (auto& asset : *assets) {
        // The id is copied out first, because the next line moves the asset away.
        const Uuid id = asset.id;
        out.assets.insert_or_assign(id, HighlightAsset{std::move(asset), {}});
    }
    for (auto& file : *files) {
        // Files are attached only where an asset row was found; the assets have to be in the map
        // before this loop.
        auto it = out.assets.find(file.asset_id);
        if (it != out.assets.end()) it->second.files.push_back(std::move(file));
    }
    return out;
}

}  // namespace tavo::engine::operators::highlights
