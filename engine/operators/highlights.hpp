#pragma once
// A project's highlights: the best photos of its well-ranked scenes, grouped where they
// look alike and were taken close together, each group with one primary photo. Computed on
// request from the stored scenes, duplicate groups, faces and scene identities, and never
// stored. Blocking: callers run it on the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/metadata.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/operators/highlights_inputs.hpp"
#include "feature-flags/feature_flags.hpp"
#include "feature-flags/settings.hpp"
#include "ml/scene/highlights.hpp"

namespace tavo::engine::operators::highlights {

struct HighlightGroup {
    // The photos of every scene the group stands for, in capture order scene by scene,
    // then the group's own photos that those scenes do not hold.
    std::vector<base::Uuid> member_asset_ids;
    base::Uuid id;  // derived from the primary: the same primary always gives the same id
    base::Uuid primary_asset_id;

    friend bool operator==(const HighlightGroup&, const HighlightGroup&) = default;
};

struct HighlightsResult {
    std::vector<HighlightGroup> groups;  // in the model's order
    std::uint64_t total_scene_count = 0;
    std::uint64_t scored_scene_count = 0;    // with a finite ranking score
    std::uint64_t eligible_scene_count = 0;  // whose best score reaches the floor
    std::uint64_t dropped_scene_count = 0;   // eligible but in no group

    friend bool operator==(const HighlightsResult&, const HighlightsResult&) = default;
};

// Reads a photo's metadata record from its files; never fails.
using MetadataReader =
    std::function<data::Metadata(const data::Asset&, std::span<const data::File>)>;

// The highlights feature is on when the flag set holds `shootHighlights` with a
// configuration.
bool highlights_enabled(const feature_flags::FlagSet& flags);

// The model's settings from the first configured `shootHighlights` entry, each value
// outside its range (or absent) replaced by its default.
feature_flags::ShootHighlightsSettings highlights_model_settings(
    const feature_flags::FlagSet& flags);

// The group id of a primary photo: the name-based (SHA-1) UUID in the URL namespace over
// "highlight:" and the hyphenated primary.
base::Uuid highlight_group_id(const base::Uuid& primary_asset_id);

// The model's inputs, in the candidates' order: one per candidate that has an asset row,
// a scene identity and a capture time (the others are logged at debug level and left out).
// A candidate without an orientation takes the label of its files' metadata, none when
// the metadata gives no size.
std::vector<ml::scene::HighlightCandidate> highlight_model_inputs(
    const HighlightInputs& inputs, const MetadataReader& read_metadata);

// The result of the model's groups: each widened to the photos of the scenes its members
// stand for, given its id, and the scene counts.
HighlightsResult build_highlights_result(const HighlightInputs& inputs,
                                         const std::vector<ml::scene::HighlightGroup>& groups);

// The whole request, inside one read transaction on a connection of the database that
// holds the project. `undesirable_floor` is finite; `enabled` is highlights_enabled of the
// same snapshot as `flags`. None when not enabled (the scan state is then not looked at).
// Errors: those of db_conn_for_project and of BEGIN/COMMIT; 404 "Project not found";
// "failed to load project {}"; 409 "highlights are not available: {}" naming the scan
// stages that have not run; the read phase's errors. A candidate whose scene row has no
// orientation gets one from its files' metadata, read through `read_metadata`.
base::Result<std::optional<HighlightsResult>> compute_highlights(
    const engine::db::EngineDatabase& database, const base::Uuid& project_id,
    float undesirable_floor, bool enabled, const feature_flags::FlagSet& flags,
    const MetadataReader& read_metadata);

// The same, reading metadata from disk with the engine's metadata reader.
base::Result<std::optional<HighlightsResult>> compute_highlights(
    const engine::db::EngineDatabase& database, const base::Uuid& project_id,
    float undesirable_floor, bool enabled, const feature_flags::FlagSet& flags);

}  // namespace tavo::engine::operators::highlights
