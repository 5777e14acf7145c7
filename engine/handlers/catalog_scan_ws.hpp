#pragma once
// The drive-wide catalog search over a websocket: the front-end sends scan requests as
// messages and gets the discoveries back as they are made. The search is the scan
// engine's; this binds it to the socket.

#include <functional>
#include <memory>

#include "base/concurrency/blocking_pool.hpp"
#include "engine/filters/edit_routes.hpp"
#include "engine/http/ws.hpp"
#include "engine/scan/catalog.hpp"

namespace tavo::engine::handlers {

using scan::CatalogScanEgress;
using scan::CatalogScanIngress;
using scan::CatalogScanPurpose;

// The handler of GET /edit/lrcat_scan_drive_ws in the edit route table: answers the
// upgrade, then runs the search on the socket with the engine's feature flags, its
// blocking work on `blocking`. One search per connection; it ends when the client leaves
// (noticed between two drives), at the first error, or as soon as `shutdown` is requested.
std::function<filters::Task(const filters::EditContext&, http::WsUpgrade)> catalog_scan_ws(
    std::shared_ptr<base::BlockingPool> blocking, base::StopToken shutdown = {});

}  // namespace tavo::engine::handlers
