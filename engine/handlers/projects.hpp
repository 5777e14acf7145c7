#pragma once
// The handlers of the projects route set: the list and read of projects, and the error
// values the projects handlers raise for a bad request. Each handler takes its clone of the
// route set's handles and does its database work through the projects operator, on the
// blocking pool.

#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/resource_error.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/http/error.hpp"

namespace tavo::engine::handlers::projects {

// The route set's handler table with the handlers built so far filled in.
filters::ProjectsHandlers handlers();

// GET /projects: every project, those of the main database first, then those of each
// open package; 200 with `data` an array of "project" resources (empty when none).
filters::Task all(const filters::ProjectsContext& context);
// GET /projects/{id}: the project with its photo count; 404 "Project not found".
filters::Task get(const filters::ProjectsContext& context, base::Uuid id);

// ---- error values of bad requests

// The project resource of a request could not be read: "Failed to parse project resource"
// over the reader's complaint, 409 when the resource is not of type "project", else 400.
http::RouteError project_resource_error(const data::ResourceError& cause);

// The Host header does not make a URL: 400 "Failed to parse host from Host header '{}',
// project not created" over the URL parser's complaint.
http::RouteError host_header_error(std::string_view host, base::Error cause);

// How much of a project a rescan redoes, in the order of its codes.
enum class RescanMode { Force = 0, Update = 1, Rederive = 2 };
// "force", "update", "rederive", matched exactly; anything else is "unknown variant `{}`,
// expected one of `force`, `update`, `rederive`", which rejects the query.
base::Result<RescanMode> parse_rescan_mode(std::string_view text);
std::string_view to_text(RescanMode mode);

}  // namespace tavo::engine::handlers::projects
