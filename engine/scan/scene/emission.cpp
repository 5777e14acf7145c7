#include "engine/scan/scene/emission.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "engine/scan/asset/context_face.hpp"
#include "engine/scan/scene/member_scores.hpp"
#include "ml/context/scene_context.hpp"
#include "query/faces.hpp"

namespace tavo::engine::scan::scene {
namespace {

constexpr const char* kTarget =
    "tavo_revera_engin::scan::scene::accumulator::scenes_plus_plus::generator";

// A photo of a cluster once its id is read and its scene meta found.
struct ClusterPhoto {
    base::Uuid asset_id;
    const query::faces::SceneMeta* meta = nullptr;
};

ml::context::ContextImage context_image(const query::faces::SceneMeta& meta) {
    ml::context::ContextImage image;
    image.name = "context";
    image.faces.reserve(meta.faces.size());
    for (const auto& f : meta.faces) {
        query::faces::FaceAssessmentSet set;
        set.eye = f.eye;
        set.focus = f.focus;
        set.mouth = f.mouth;
        set.head_direction = f.head_direction;
        set.looking_down = f.looking_down;
        set.main_subject = f.main_subject;
        image.faces.push_back(asset::build_context_face(f.face, set));
    }
    return image;
}

std::vector<SceneContext> contexts_of(std::span<const ClusterPhoto> photos) {
    std::vector<const query::faces::SceneMeta*> metas;
    metas.reserve(photos.size());
    for (const auto& photo : photos) metas.push_back(photo.meta);
    return build_scene_context(metas);
}

// The photos' places in `photos`, in the order of their ranks. The rules rank every photo
// of a group at its own place; were two ever to share a rank, the last of them stands for
// it, and the others are reported since they would be left out of every scene.
std::vector<std::size_t> in_rank_order(std::span<const ClusterPhoto> photos,
                                       std::span<const SceneContext> contexts) {
    std::vector<std::size_t> order(photos.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return contexts[a].rank < contexts[b].rank;
    });
    std::vector<std::size_t> out;
    out.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && contexts[order[i]].rank == contexts[order[i + 1]].rank) {
            TAVO_ERROR(kTarget, "Scene rules gave asset {} the rank {} of another photo",
                       photos[order[i]].asset_id.to_hyphenated(), contexts[order[i]].rank.first);
            continue;
        }
        out.push_back(order[i]);
    }
    return out;
}

// The rows of one scene, its photos in rank order; the scene id is set later.
std::vector<data::Scene> rows_of_scene(const SceneGenerator& generator,
                                       std::span<const ClusterPhoto> scene) {
    const std::vector<SceneContext> contexts = contexts_of(scene);
    const std::vector<std::size_t> order = in_rank_order(scene, contexts);

    std::vector<base::Uuid> ids;
    ids.reserve(order.size());
    for (const std::size_t at : order) ids.push_back(scene[at].asset_id);
    const SceneMemberScores scores = member_scores(generator, ids);

    std::vector<data::Scene> rows;
    rows.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const SceneContext& context = contexts[order[i]];
        data::Scene row;
        row.asset_id = ids[i];
        row.distill_result = distill_result_of(context.distill_class);
        row.distill_rank = static_cast<std::int32_t>(i);
        row.focus_score_calculation = context.focus_score_calculation;
        row.focus_score = context.focus_score;
        row.context_type = context.context_type;
        row.image_assessment_score_red = context.image_assessment_score_red;
        row.image_assessment_score_grey = context.image_assessment_score_grey;
        if (scores.relative_sharpness)
            row.relative_sharpness_score = (*scores.relative_sharpness)[i];
        if (scores.scene_ranking) row.scene_ranking_score = (*scores.scene_ranking)[i];
        if (const auto key = generator.order_keys().find(row.asset_id);
            key != generator.order_keys().end()) {
            row.orientation = key->second.orientation;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The rows of one scene: those the last written emission made of the same photos at the
// same revisions, else made now. Either way they go into `made` for the next emission.
std::vector<data::Scene> rows_of_scene_again(const SceneGenerator& generator,
                                             std::span<const ClusterPhoto> scene,
                                             SceneRowsMemo& made) {
    SceneRowsMade entry;
    entry.photos.reserve(scene.size());
    for (const auto& photo : scene) {
        entry.photos.emplace_back(photo.asset_id, generator.revision(photo.asset_id));
    }
    const auto& before = generator.scene_rows_memo();
    const auto found = before.find(scene.front().asset_id);
    if (found != before.end() && found->second.photos == entry.photos) {
        entry.rows = found->second.rows;
    } else {
        entry.rows = rows_of_scene(generator, scene);
    }
    std::vector<data::Scene> rows = entry.rows;
    made.insert_or_assign(scene.front().asset_id, std::move(entry));
    return rows;
}

// The scenes of one cluster: one, or with face refinement off and enough photos on both
// sides, the posed group shots and the rest apart.
std::vector<std::vector<ClusterPhoto>> scenes_of_cluster(const SceneGenerator& generator,
                                                         std::vector<ClusterPhoto> photos) {
    std::vector<std::vector<ClusterPhoto>> scenes;
    if (generator.params().enable_face_refinement) {
        scenes.push_back(std::move(photos));
        return scenes;
    }
    const std::vector<SceneContext> contexts = contexts_of(photos);
    std::vector<ClusterPhoto> posed;
    std::vector<ClusterPhoto> other;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        (contexts[i].context_type == data::ContextType::PosedGroupShot ? posed : other)
            .push_back(photos[i]);
    }
    constexpr std::size_t kSceneOfItsOwn = 4;
    if (posed.size() >= kSceneOfItsOwn || other.size() >= kSceneOfItsOwn) {
        scenes.push_back(std::move(posed));
        scenes.push_back(std::move(other));
        return scenes;
    }
    if (!posed.empty() && !other.empty()) {
        TAVO_DEBUG(kTarget, "merging a posed group shot scene");
    }
    posed.insert(posed.end(), other.begin(), other.end());
    scenes.push_back(std::move(posed));
    return scenes;
}

struct NewScene {
    std::vector<data::Scene> rows;
    std::optional<std::int32_t> candidate;  // the old id most of its photos had
    std::size_t candidate_count = 0;
    // The same among the ids the photos had when the scan started.
    std::optional<std::int32_t> stored_candidate;
    std::size_t stored_candidate_count = 0;
};

// The id most of `rows` have in `id_of` (the smallest among equals), with its count.
template <typename IdOf>
std::pair<std::optional<std::int32_t>, std::size_t> most_common_id(
    const std::vector<data::Scene>& rows, IdOf id_of) {
    std::map<std::int32_t, std::size_t> counts;
    for (const auto& row : rows) {
        if (const auto id = id_of(row.asset_id)) ++counts[*id];
    }
    std::pair<std::optional<std::int32_t>, std::size_t> best{std::nullopt, 0};
    // Ascending ids with a strict comparison: among equal counts the smallest id wins.
    for (const auto& [id, count] : counts) {
        if (count > best.second) best = {id, count};
    }
    return best;
}

void find_candidate(const SceneGenerator& generator, NewScene& scene) {
    std::tie(scene.candidate, scene.candidate_count) =
        most_common_id(scene.rows, [&](const base::Uuid& id) -> std::optional<std::int32_t> {
            const auto row = generator.rows().find(id);
            if (row == generator.rows().end()) return std::nullopt;
            return row->second.scene_id;
        });
    std::tie(scene.stored_candidate, scene.stored_candidate_count) =
        most_common_id(scene.rows, [&](const base::Uuid& id) -> std::optional<std::int32_t> {
            const auto stored = generator.stored_scene_ids().find(id);
            if (stored == generator.stored_scene_ids().end()) return std::nullopt;
            return stored->second;
        });
}

// The scene of `scenes` each candidate id goes to: the one holding most of its photos (the
// scene built first among equals), among the scenes `wants` names an id for.
template <typename Wants>
std::map<std::int32_t, std::size_t> award(const std::vector<NewScene>& scenes, Wants wants) {
    std::map<std::int32_t, std::size_t> winner;  // id -> scene index
    for (std::size_t s = 0; s < scenes.size(); ++s) {
        const auto [id, count] = wants(s);
        if (!id) continue;
        const auto [at, inserted] = winner.try_emplace(*id, s);
        if (!inserted && count > wants(at->second).second) at->second = s;
    }
    return winner;
}

// Gives every new scene its id: an old id goes to the scene that holds most of its photos
// (the scene built first among equals). A scene left without one takes back the id most of
// its photos had when the scan started, when no scene holds that id now, so that a scan
// renumbers no unchanged scene, whatever order its photos came in. Every other scene takes
// the next free id.
std::int32_t assign_scene_ids(std::vector<NewScene>& scenes, std::int32_t next_scene_id) {
    const auto current = award(scenes, [&](std::size_t s) {
        return std::pair{scenes[s].candidate, scenes[s].candidate_count};
    });
    std::vector<std::optional<std::int32_t>> ids(scenes.size());
    std::set<std::int32_t> taken;
    for (const auto& [id, s] : current) {
        ids[s] = id;
        taken.insert(id);
    }
    const auto stored = award(scenes, [&](std::size_t s) {
        const bool open =
            !ids[s] && scenes[s].stored_candidate && !taken.contains(*scenes[s].stored_candidate);
        return open ? std::pair{scenes[s].stored_candidate, scenes[s].stored_candidate_count}
                    : std::pair{std::optional<std::int32_t>{}, std::size_t{0}};
    });
    for (const auto& [id, s] : stored) ids[s] = id;
    std::int32_t counter = next_scene_id;
    for (std::size_t s = 0; s < scenes.size(); ++s) {
        const std::int32_t id = ids[s] ? *ids[s] : counter++;
        for (auto& row : scenes[s].rows) row.scene_id = id;
    }
    return counter;
}

}  // namespace

data::DistillFilter distill_result_of(std::uint8_t distill_class) {
    switch (distill_class) {
        case 1:
            return data::DistillFilter::Unlikely;
        case 2:
            return data::DistillFilter::Undesirable;
        default:  // 0, and 3 (no verdict)
            return data::DistillFilter::Potential;
    }
}

std::vector<SceneContext> build_scene_context(
    std::span<const query::faces::SceneMeta* const> metas) {
    std::vector<ml::context::ContextImage> images;
    images.reserve(metas.size());
    for (const auto* meta : metas) images.push_back(context_image(*meta));
    ml::context::apply_scene_context(images);

    std::vector<SceneContext> out;
    out.reserve(images.size());
    for (const auto& image : images) {
        SceneContext context;
        context.focus_score = image.focus_score;
        context.image_assessment_score_grey = image.image_assessment_score_grey;
        context.image_assessment_score_red = image.image_assessment_score_red;
        context.context_type = image.context_type;
        context.focus_score_calculation = image.focus_score_calculation;
        context.distill_class = image.verdict.value_or(3);
        context.rank = {static_cast<std::int32_t>(image.rank),
                        static_cast<std::int32_t>(image.base_rank)};
        out.push_back(context);
    }
    return out;
}

base::Result<SceneEmission> emit_new_scenes(const SceneGenerator& generator,
                                            std::vector<SceneMember> members) {
    const base::log::Span span(base::log::Level::Info, kTarget, "emit_new_scenes");

    std::map<std::uint64_t, std::vector<const SceneMember*>> clusters;
    for (const auto& member : members) clusters[member.cluster_id].push_back(&member);

    const auto& metas = generator.scene_meta_by_asset();
    SceneEmission emission;
    std::vector<NewScene> scenes;
    for (const auto& [cluster_id, cluster] : clusters) {
        std::vector<ClusterPhoto> photos;
        photos.reserve(cluster.size());
        for (const SceneMember* member : cluster) {
            auto id = base::Uuid::parse(member->item.asset_id);
            if (!id.ok()) return std::move(id).error().context("Invalid asset ID");
            const auto meta = metas.find(*id);
            if (meta == metas.end()) return base::Error("missing scene meta");
            photos.push_back({*id, &meta->second});
        }
        for (auto& scene : scenes_of_cluster(generator, std::move(photos))) {
            if (scene.empty()) continue;
            NewScene fresh;
            fresh.rows = rows_of_scene_again(generator, scene, emission.scene_rows);
            scenes.push_back(std::move(fresh));
        }
    }

    for (auto& scene : scenes) find_candidate(generator, scene);
    emission.next_scene_id = assign_scene_ids(scenes, generator.next_scene_id());

    const auto& stored_rows = generator.rows();
    for (auto& scene : scenes) {
        for (auto& row : scene.rows) {
            // Floats compare exactly, so a NaN score always counts as a change.
            const auto stored = stored_rows.find(row.asset_id);
            if (stored == stored_rows.end() || !(stored->second == row)) {
                emission.changed_rows.push_back(row);
            }
            emission.rows_of_run.insert_or_assign(row.asset_id, std::move(row));
        }
    }

    // Every photo's current row: this run's where it built one, else the one last written.
    std::map<std::int32_t, std::vector<const data::Scene*>> by_scene;
    {
        auto run = emission.rows_of_run.begin();
        const auto run_end = emission.rows_of_run.end();
        auto stored = stored_rows.begin();
        // Both maps are in ascending asset id; walk them together.
        while (run != run_end || stored != stored_rows.end()) {
            const data::Scene* row = nullptr;
            if (stored == stored_rows.end() || (run != run_end && run->first < stored->first)) {
                row = &(run++)->second;
            } else if (run == run_end || stored->first < run->first) {
                row = &(stored++)->second;
            } else {
                row = &(run++)->second;
                ++stored;
            }
            by_scene[row->scene_id].push_back(row);
        }
    }
    const auto& previous = generator.memberships();
    for (const auto& [scene_id, rows] : by_scene) {
        std::vector<base::Uuid> ids;
        ids.reserve(rows.size());
        for (const auto* row : rows) ids.push_back(row->asset_id);
        const auto before = previous.find(scene_id);
        if (before == previous.end() || before->second != ids) {
            auto& changed = emission.changed_scenes[scene_id];
            changed.reserve(rows.size());
            for (const auto* row : rows) changed.push_back(*row);
        }
        emission.memberships.emplace(scene_id, std::move(ids));
    }
    return emission;
}

}  // namespace tavo::engine::scan::scene
