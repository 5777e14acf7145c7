#pragma once
// The handlers of the projects route set: the list and read of projects, and the error
// values the projects handlers raise for a bad request. Each handler takes its clone of the
// route set's handles and does its database work through the projects operator, on the
// blocking pool.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/jsonapi_resource.hpp"
#include "data/resource_error.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/http/error.hpp"
#include "engine/operators/project_rules.hpp"

namespace tavo::os {
class DiskDescriber;
}

namespace tavo::data {
struct Scene;
}

namespace tavo::query::duplicates {
struct DuplicateGroupSummary;
}

namespace tavo::engine::handlers {
class ResourceWriter;
}  // namespace tavo::engine::handlers

namespace tavo::engine::handlers::projects {

// The route set's handler table with the handlers built so far filled in. `disks` is where
// the creation's memory-card test lists the mounted drives; null means this machine's.
filters::ProjectsHandlers handlers(std::shared_ptr<os::DiskDescriber> disks = nullptr);

// GET /projects: every project, those of the main database first, then those of each
// open package; 200 with `data` an array of "project" resources (empty when none).
filters::Task all(const filters::ProjectsContext& context);
// GET /projects/{id}: the project with its photo count; 404 "Project not found".
filters::Task get(const filters::ProjectsContext& context, base::Uuid id);

// GET /projects/{id}/assets: every photo of the project as `data` (each with the attribute
// "file_types"), and in `included`, always present: the scenes of the listing, the
// project's duplicate groups, then, only when the query has `include` (even empty), each
// photo's faces followed by the resources get_face_includes gives for them. The query is
// the raw text after "?"; `sort` takes its first key ("filename", "capture_time", "color",
// "rating", "camera_serial", "-" for descending); a query that does not read counts as
// none. A failing last-access stamp or duplicate-group load is only a warning; a failing
// faces lookup fails the request; an empty listing of an unknown project is 404 "Found no
// project matching the given id".
filters::Task assets(const filters::ProjectsContext& context, base::Uuid id, std::string query);
// PUT /projects/{id}/active-asset: the photo the user is looking at, checked as
// ActiveAssetReport::from_document says and handed to the assets operator; 204.
filters::Task active_asset(const filters::ProjectsContext& context, base::Uuid id,
                           http::JsonApiDocument document);

// The resource of one photo: the asset resource with "file_types", the extensions (case
// kept, duplicates kept) of the photo's files whose file stem equals that of the photo's
// path, in file order; a file without an extension adds nothing.
data::Resource asset_resource_with_file_types(const data::AssetGroup& group);
// The text of that resource, written straight into `writer`'s reply.
void write_asset_with_file_types(ResourceWriter& writer, const data::AssetGroup& group);
// The text of a scene's resource and of a duplicate group's resource, as their resources
// give it, written straight into `writer`'s reply.
void write_scene(ResourceWriter& writer, const data::Scene& scene);
void write_duplicate_group(ResourceWriter& writer,
                           const query::duplicates::DuplicateGroupSummary& group);

// How much of a project a rescan redoes; the query reads it, the operator acts on it.
using RescanMode = operators::RescanKind;
using operators::parse_rescan_mode;
using operators::to_text;

}  // namespace tavo::engine::handlers::projects
