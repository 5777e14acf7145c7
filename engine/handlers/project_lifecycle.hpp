#pragma once
// The handlers of the projects route set that create, change, rescan, archive and delete
// a project, set its shoot type, serve its cover and hand its AI metadata to the cloud.
// Each checks its request, hands the work to the projects operator on the blocking pool,
// and answers 201, 204, 200 "{}" or the cover's bytes.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/resource_error.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/http/error.hpp"

namespace tavo::os {
class DiskDescriber;
}

namespace tavo::engine::handlers::projects {

// Fills the routes below into the route set's table. `disks` is where the creation's
// memory-card test lists the mounted drives; null means this machine's.
void add_lifecycle_handlers(filters::ProjectsHandlers& table,
                            std::shared_ptr<os::DiskDescriber> disks = nullptr);

// POST /projects: 201 with the stored project and its `Location`. In this order: 400 for a
// Host header that makes no URL, 400 for a document without one resource, 400 "Failed to
// parse project resource", and, when `_skip_disk_detect` is "false", 409 "Destination is
// considered a digital card" (a drive test that fails is only logged).
filters::Task create(const filters::ProjectsContext& context, http::JsonApiDocument document,
                     std::string host, filters::CreateQuery query,
                     std::shared_ptr<os::DiskDescriber> disks);
// PATCH /projects/{id}: 204.
filters::Task update(const filters::ProjectsContext& context, base::Uuid id,
                     http::JsonApiDocument document);
// PUT /projects/{id}/shoot_type: 204.
filters::Task set_shoot_type(const filters::ProjectsContext& context, base::Uuid id,
                             http::JsonApiDocument document);
// PATCH /projects/{id}/rescan: 204 once the scan is queued. `mode` wins over `shortcut`;
// without either the rescan is forced.
filters::Task rescan(const filters::ProjectsContext& context, base::Uuid id,
                     filters::RescanQuery query);
// DELETE /projects/{id}: 204.
filters::Task delete_project(const filters::ProjectsContext& context, base::Uuid id);
// GET /projects/{id}/cover: 200 "image/jpeg".
filters::Task cover(const filters::ProjectsContext& context, base::Uuid id);
// POST /projects/{id}/archive: 200 with the empty document "{}".
filters::Task archive(const filters::ProjectsContext& context, base::Uuid id);
// POST /projects/{id}/ai_metadata: 204 once the upload of the resource's attributes is
// started; it is not waited for. 400 "Expected an auth token to be available" when nobody
// is signed in (checked first), 400 "Expected a single data value in JSON:API request"
// unless the document holds one resource.
filters::Task log_ai_metadata(const filters::ProjectsContext& context, base::Uuid id,
                              std::string user_agent, http::JsonApiDocument document);

// ---- error values of bad requests

// The project resource of a request could not be read: "Failed to parse project resource"
// over the reader's complaint, 409 when the resource is not of type "project", else 400.
http::RouteError project_resource_error(const data::ResourceError& cause);

// The Host header does not make a URL: 400 "Failed to parse host from Host header '{}',
// project not created" over the URL parser's complaint.
http::RouteError host_header_error(std::string_view host, base::Error cause);

}  // namespace tavo::engine::handlers::projects
