#pragma once
// The learn-to-rank settings route: reading the effective primary-subject mid-blink
// penalty and changing its `config.yml` override, which the next project scan picks up.
// File work runs on the blocking pool; a rejected change leaves the file as it was.

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "data/jsonapi_resource.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/http/jsonapi.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::engine::handlers::learn2rank {

// The route set's handler table, every handler filled in.
filters::Learn2rankHandlers handlers();

// GET /config/learn2rank: the effective penalty.
filters::Task config_get(const filters::Learn2rankContext& context);
// PATCH /config/learn2rank: merges the resource's attributes into the override (a number
// sets it, null removes it, a missing member keeps it) and answers the new effective value.
filters::Task config_patch(const filters::Learn2rankContext& context,
                           http::JsonApiDocument document);

// The resource "learn2rank-config" / "current" with the penalty widened to a double.
data::Resource learn2rank_config_resource(float penalty);

// The attributes of the document's one resource, which must be a JSON object: 400 "PATCH
// /config/learn2rank requires a single resource with attributes" or 400 "config
// attributes must be an object".
base::Result<nlohmann::json> extract_learn2rank_patch(const http::JsonApiDocument& document);

// Merges the patch into the override the file at `path` holds now, checks the result
// (400 "invalid config: {}" naming an unknown member or a value that is not a number; 400
// for a penalty that is not finite or above 0), rewrites the section under the file's
// lock (500 "persisting learn2rank config" when the file cannot be read or written, which
// leaves it unchanged) and returns the effective penalty read with the given flags.
base::Result<float> apply_learn2rank_patch(const std::filesystem::path& path,
                                           const feature_flags::FeatureFlags& flags,
                                           const nlohmann::json& patch);

}  // namespace tavo::engine::handlers::learn2rank
