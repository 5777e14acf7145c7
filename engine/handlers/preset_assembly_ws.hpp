#pragma once
// Preset assembly over a websocket: the front-end opens it and hears, frame by frame, what
// the engine finds on the drives, until nothing is left to do. The session is
// preset assembly's; this binds it to the socket.

#include <functional>

#include "engine/catalogs/preset_assembly/session.hpp"
#include "engine/filters/edit_routes.hpp"
#include "engine/http/ws.hpp"

namespace tavo::engine::handlers {

// The handler of GET /edit/preset_assembly_ws in the edit route table: answers the upgrade,
// then runs one session per connection with the engine's services. Frames from the
// front-end are read and dropped.
std::function<filters::Task(const filters::EditContext&, http::WsUpgrade)> preset_assembly_ws(
    catalogs::preset_assembly::PresetAssemblyServices services);

}  // namespace tavo::engine::handlers
