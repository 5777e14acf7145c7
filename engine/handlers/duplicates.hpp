#pragma once
// The handlers of the duplicates route set: choosing a group's primary photo, deleting a
// group, and reading and changing the duplicate-detection thresholds kept in
// `config.yml`. Database and file work runs on the blocking pool; events go out only
// after a change has been stored.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/jsonapi_resource.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/http/jsonapi.hpp"
#include "feature-flags/feature_flags.hpp"
#include "features/effective_values.hpp"

namespace tavo::engine::handlers::duplicates {

// The route set's handler table, every handler filled in.
filters::DuplicatesHandlers handlers();

// PUT /projects/{project_id}/duplicates/{group_id}/primary with {"asset_id": <UUID in any
// form>}: 200 with the group ("project_id", "primary_asset_id"), and the event
// "duplicate_primary_changed" when the group had a primary before (also when it was the
// same photo). 400 "Expected a single resource with asset_id attribute", 400 "Missing or
// invalid asset_id attribute", and the errors of the change itself.
filters::Task change_primary(const filters::DuplicatesContext& context, base::Uuid project_id,
                             base::Uuid group_id, http::JsonApiDocument document);
// DELETE /projects/{project_id}/duplicates/{group_id}: 204 with no body, and the event
// "duplicate_group_deleted" listing the photos the group held.
filters::Task delete_group(const filters::DuplicatesContext& context, base::Uuid project_id,
                           base::Uuid group_id);
// GET /config/duplicate-detection: the effective thresholds.
filters::Task config_get(const filters::DuplicatesContext& context);
// PATCH /config/duplicate-detection: merges the resource's attribute groups into the
// overrides of `config.yml` and answers the new effective thresholds.
filters::Task config_patch(const filters::DuplicatesContext& context,
                           http::JsonApiDocument document);

// The resource "duplicate-detection-config" / "current": the five groups with all 22
// thresholds, each as a double (single-precision values widened exactly), a value that
// is not finite as null.
data::Resource duplicate_detection_config_resource(const features::DuplicateThresholds& config);

// The patch a PATCH request carries: the attributes of its one resource, which must be a
// JSON object. 400 "PATCH /config/duplicate-detection requires a single resource with
// attributes" or 400 "config attributes must be an object".
base::Result<nlohmann::json> extract_config_patch(const http::JsonApiDocument& document);

// Applies the patch to the file at `path` and returns the effective thresholds read back
// from it with the given flags.
base::Result<features::DuplicateThresholds> apply_duplicate_thresholds_patch(
    const std::filesystem::path& path, const feature_flags::FeatureFlags& flags,
    const nlohmann::json& patch);

}  // namespace tavo::engine::handlers::duplicates
