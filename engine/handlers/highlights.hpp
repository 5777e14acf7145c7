#pragma once
// The highlights route: a project's highlight groups and scene counts for a score floor,
// computed on the blocking pool from what the project's scans stored.

#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/operators/highlights.hpp"

namespace tavo::engine::handlers::highlights {

// The floor applied when the query names none.
inline constexpr float kDefaultUndesirableFloor = -2.25F;

// The route's handler table, every handler filled in.
filters::HighlightsHandlers handlers();

// GET /projects/{project_id}/highlights?undesirable_floor=F: 200 with the project and its
// highlight groups; 400 "undesirable_floor must be a finite number"; 404 "Project not
// found"; 409 while the scans it needs have not run.
filters::Task get(const filters::HighlightsContext& context, base::Uuid project_id,
                  filters::HighlightsQuery query);

// The reply document: the project (32 hex digits) with the floor as the shortest decimal of
// its single-precision value, `enabled` and the four scene counts, and one
// "highlight_group" per group in `included` (no `included` member without groups). With
// `missing_model`, the feature is switched on but cannot run: the model it lacks is named
// in "missing_model".
std::string highlights_document(const base::Uuid& project_id, float undesirable_floor, bool enabled,
                                const operators::highlights::HighlightsResult& result,
                                std::optional<std::string_view> missing_model = std::nullopt);

}  // namespace tavo::engine::handlers::highlights
