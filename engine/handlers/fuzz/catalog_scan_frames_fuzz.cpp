// Fuzz target: any bytes as a frame the front-end sends on the catalog search's websocket,
// decoded as the session reads it (the first byte picks the frame kind, the rest is the
// payload). A frame either names a drive as a path the request-path check takes, with one of
// the two purposes, or fails with the websocket layer's error; the walk never starts from
// anything else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/request_path.hpp"
#include "engine/handlers/catalog_scan_ws.hpp"
#include "engine/handlers/fuzz/ws_frame.hpp"
#include "engine/http/ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    const auto made = handlers::fuzz::frame_of(data, size);
    if (!made) return 0;
    const http::WsMessage& frame = *made;
    const auto got = http::WsIngressStream<scan::CatalogScanIngress>::decode(frame);
    if (got.ok()) {
        if (tavo::base::check_request_path(got->drive_to_scan.str(), nullptr)) std::abort();
        if (got->purpose != scan::CatalogScanPurpose::Background &&
            got->purpose != scan::CatalogScanPurpose::Requested)
            std::abort();
    } else if (got.error().chain().find("websocket deserialization error, got ingress "
                                        "tavo_revera_engin::scan::catalog::CatalogScanIngress") ==
               std::string::npos) {
        std::abort();
    }
    return 0;
}
