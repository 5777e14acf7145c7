#pragma once
// The XMP clustering websocket: the front-end sends clustering requests naming catalogs and
// its cloud account, and receives the local clusters and the styles made from them on the
// same socket. The session is the edit operator's; this binds it to the socket.

#include <functional>
#include <memory>

#include "base/concurrency/blocking_pool.hpp"
#include "engine/filters/edit_routes.hpp"
#include "engine/http/ws.hpp"
#include "engine/operators/edit/xmp_cluster.hpp"

namespace tavo::engine::handlers {

// The handler of GET /edit/submit_cluster: answers the upgrade, then serves clustering
// requests until the client closes. Decode errors name the frame's length, never its text,
// since a request carries the user's token.
std::function<filters::Task(const filters::EditContext&, http::WsUpgrade)> submit_cluster_ws(
    std::shared_ptr<base::BlockingPool> blocking);

}  // namespace tavo::engine::handlers
