#pragma once
// POST /edit/lrcat/build_index: starts the build of one catalog's index and answers 202 at
// once; the build reports on the event stream.

#include <functional>

#include "engine/filters/edit_routes.hpp"

namespace tavo::engine::handlers {

std::function<filters::Task(const filters::EditContext&, filters::BuildLrcatIndexParameters)>
build_lrcat_index();

}  // namespace tavo::engine::handlers
