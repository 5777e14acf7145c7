#include "engine/handlers/catalog_scan_ws.hpp"

#include <utility>

namespace tavo::engine::handlers {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& what) {
    throw Json::other_error::create(501, what, nullptr);
}

CatalogScanPurpose purpose_from(const Json& value) {
    if (!value.is_string()) fail("invalid type for `purpose`, expected a string");
    const auto text = value.get<std::string>();
    if (text == "Background") return CatalogScanPurpose::Background;
    if (text == "Requested") return CatalogScanPurpose::Requested;
    fail("unknown variant `" + text + "`, expected `Background` or `Requested`");
}

std::string path_from(const Json& value) {
    if (!value.is_string()) fail("invalid type for `drive_to_scan`, expected a path string");
    return value.get<std::string>();
}

std::string_view kind_name(CatalogScanEgress::Kind kind) {
    switch (kind) {
        case CatalogScanEgress::Kind::ScanStarted:
            return "ScanStarted";
        case CatalogScanEgress::Kind::Discovered:
            return "Discovered";
        case CatalogScanEgress::Kind::DiscoveredImage:
            return "DiscoveredImage";
        case CatalogScanEgress::Kind::Complete:
            return "Complete";
    }
    return "";
}

}  // namespace

void from_json(const Json& value, CatalogScanIngress& out) {
    CatalogScanIngress request;
    if (value.is_array()) {
        if (value.empty() || value.size() > 2) fail("invalid length, expected 1 or 2 elements");
        request.drive_to_scan = path_from(value[0]);
        if (value.size() == 2) request.purpose = purpose_from(value[1]);
    } else if (value.is_object()) {
        const auto drive = value.find("drive_to_scan");
        if (drive == value.end()) fail("missing field `drive_to_scan`");
        request.drive_to_scan = path_from(*drive);
        if (const auto purpose = value.find("purpose"); purpose != value.end()) {
            request.purpose = purpose_from(*purpose);
        }
    } else {
        fail("invalid type, expected struct CatalogScanIngress");
    }
    out = std::move(request);
}

void to_json(Json& out, const CatalogScanEgress& message) {
    out = Json::object();
    out[std::string(kind_name(message.kind))] = Json{{"path", message.path}};
}

http::BoxedFilter catalog_scan_route(CatalogScanSession session) {
    using namespace http;  // NOLINT(google-build-using-namespace)
    return route(method(Method::Get), segment("edit"), segment("lrcat_scan_drive_ws"), end(),
                 ws_upgrade())
        .to([session =
                 std::move(session)](WsUpgrade upgrade) -> boost::asio::awaitable<RouteResult> {
            // Each connection gets its own copy of the session and of what it holds.
            auto body = [session](WsIngressStream<CatalogScanIngress> ingress,
                                  WsEgressSink<CatalogScanEgress> egress)
                -> boost::asio::awaitable<base::Result<void>> {
                co_return co_await session(std::move(ingress), std::move(egress));
            };
            co_return handle_ws<CatalogScanIngress, CatalogScanEgress>(upgrade, std::move(body));
        });
}

}  // namespace tavo::engine::handlers
