#pragma once
// The drive-wide catalog search over a websocket: the front-end sends scan requests as
// messages and gets the discoveries back as they are made. This is the route and the wire
// form of the messages; the search itself is the session the route is given.

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/http/filter.hpp"
#include "engine/http/ws.hpp"

namespace tavo::engine::handlers {

enum class CatalogScanPurpose {
    Background = 0,  // started by the application itself
    Requested = 1,   // asked for by the user
};

// One scan request: {"drive_to_scan": path, "purpose": "Background"|"Requested"} (purpose
// optional, Requested when absent) or the same two values as an array.
struct CatalogScanIngress {
    static constexpr std::string_view ws_log_name =
        "tavo_revera_engin::scan::catalog::CatalogScanIngress";
    std::string drive_to_scan;
    CatalogScanPurpose purpose = CatalogScanPurpose::Requested;
    friend bool operator==(const CatalogScanIngress&, const CatalogScanIngress&) = default;
};
// Throws nlohmann::json::exception (the websocket layer turns it into an error item).
void from_json(const nlohmann::ordered_json& value, CatalogScanIngress& out);

// One progress message: {"<Kind>":{"path":…}}.
struct CatalogScanEgress {
    static constexpr std::string_view ws_log_name =
        "tavo_revera_engin::scan::catalog::CatalogScanEgress";
    enum class Kind { ScanStarted, Discovered, DiscoveredImage, Complete };
    Kind kind = Kind::ScanStarted;
    std::string path;
    friend bool operator==(const CatalogScanEgress&, const CatalogScanEgress&) = default;
};
void to_json(nlohmann::ordered_json& out, const CatalogScanEgress& message);

// The search that runs on one connection: it reads requests from `ingress` until it ends and
// sends its progress on `egress`. It holds its own clones of what it needs.
using CatalogScanSession = std::function<boost::asio::awaitable<base::Result<void>>(
    http::WsIngressStream<CatalogScanIngress> ingress,
    http::WsEgressSink<CatalogScanEgress> egress)>;

// GET /edit/lrcat_scan_drive_ws, nothing after it, as a websocket upgrade; every accepted
// connection runs `session` in the span "handle_ws".
http::BoxedFilter catalog_scan_route(CatalogScanSession session);

}  // namespace tavo::engine::handlers
