#pragma once
// The handlers of the people route set: the persons of a project with their face counts,
// one person with its faces on request, a person's faces with their assessments on
// request, and renaming a person (announced as "person_updated"). The database work runs
// on the blocking pool.

#include <string>

#include "base/uuid.hpp"
#include "engine/filters/route_groups.hpp"

namespace tavo::engine::handlers::people {

// The route set's handler table.
filters::PeopleHandlers handlers();

// GET /projects/{p}/people: every person with a face in the project; the query is unused.
filters::Task all(const filters::PeopleContext& context, base::Uuid project_id, std::string query);
// GET /projects/{p}/people/{x}: the person; `include` naming "faces" adds its faces.
filters::Task get(const filters::PeopleContext& context, base::Uuid project_id,
                  base::Uuid person_id, std::string query);
// GET /projects/{p}/people/{x}/faces: the person's faces in the project, with the
// assessments and bodies `include` asks for.
filters::Task faces(const filters::PeopleContext& context, base::Uuid project_id,
                    base::Uuid person_id, std::string query);
// PATCH /projects/{p}/people/{x}: renames the person; 204 without a body.
filters::Task update(const filters::PeopleContext& context, base::Uuid project_id,
                     base::Uuid person_id, http::JsonApiDocument document);

}  // namespace tavo::engine::handlers::people
