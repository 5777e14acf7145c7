#pragma once
// Scene emission: the clusters of a scene generation become scene rows (each photo's
// scene, its place in it, the context and focus results of the scene rules, and the two
// per-scene scores). Scene ids carry over from the scenes written before wherever most of
// a scene's photos came from, and only what differs from the last write is returned for
// writing and announcing. The generator is only read: the caller takes over the result's
// bookkeeping once the rows are written.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/scene.hpp"
#include "engine/scan/scene/generation.hpp"
#include "engine/scan/scene/generator.hpp"
#include "query/scene_meta.hpp"

namespace tavo::engine::scan::scene {

// What the scene rules decided for one photo of a group.
struct SceneContext {
    std::optional<float> focus_score;
    std::optional<float> image_assessment_score_grey;
    std::optional<float> image_assessment_score_red;
    data::ContextType context_type = data::ContextType::Unknown;
    data::FocusScoreCalculation focus_score_calculation = data::FocusScoreCalculation::None;
    // 0 kept, 1 a second-stage outlier, 2 a first-stage outlier; 3 when the rules gave no
    // verdict.
    std::uint8_t distill_class = 3;
    // The photo's 0-based place in the rules' ordering of the group, twice.
    std::pair<std::int32_t, std::int32_t> rank{0, 0};
};

// 0 and 3 are "potential", 1 "unlikely", 2 "undesirable".
data::DistillFilter distill_result_of(std::uint8_t distill_class);

// Runs the scene rules once over the whole group (one photo's result depends on the
// others), each photo given by its faces and their assessments. One result per photo, in
// the given order.
std::vector<SceneContext> build_scene_context(
    std::span<const query::faces::SceneMeta* const> metas);

struct SceneEmission {
    // The rows that differ from those last written, in emission order.
    std::vector<data::Scene> changed_rows;
    // Each scene whose members changed, with all its current rows in ascending asset id.
    std::map<std::int32_t, std::vector<data::Scene>> changed_scenes;
    // Every scene that has members after this run: its asset ids, ascending.
    std::unordered_map<std::int32_t, std::vector<base::Uuid>> memberships;
    // Every row this run built.
    std::map<base::Uuid, data::Scene> rows_of_run;
    std::int32_t next_scene_id = 0;
    // The rows of every scene of this run, for the generator to keep once they are written.
    SceneRowsMemo scene_rows;
};

// The rows of every cluster. Errors, which end the call with nothing returned: a member
// whose asset id is not a UUID (the parse error under "Invalid asset ID"), and a member
// the generator holds no scene meta for ("missing scene meta").
base::Result<SceneEmission> emit_new_scenes(const SceneGenerator& generator,
                                            std::vector<SceneMember> members);

}  // namespace tavo::engine::scan::scene
