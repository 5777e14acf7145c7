#pragma once
// The handlers of the faces route set: one face with its assessments on request, and the
// square crop of a face as a JPEG image.

#include <string>

#include "base/uuid.hpp"
#include "engine/filters/route_groups.hpp"

namespace tavo::engine::handlers::faces {

// The route set's handler table.
filters::FacesHandlers handlers();

// GET /faces/{f}: the face, with the assessments and bodies `include` asks for.
filters::Task get(const filters::FacesContext& context, base::Uuid face_id, std::string query);
// GET /projects/{p}/faces/{f}/preview: the crop, with its pixel size in "Content-Width" and
// "Content-Height".
filters::Task preview(const filters::FacesContext& context, base::Uuid project_id,
                      base::Uuid face_id);

}  // namespace tavo::engine::handlers::faces
