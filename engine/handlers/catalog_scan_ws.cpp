#include "engine/handlers/catalog_scan_ws.hpp"

#include <utility>

namespace tavo::engine::handlers {

std::function<filters::Task(const filters::EditContext&, http::WsUpgrade)> catalog_scan_ws(
    std::shared_ptr<base::BlockingPool> blocking, base::StopToken shutdown) {
    return [blocking = std::move(blocking), shutdown](const filters::EditContext& context,
                                                      http::WsUpgrade upgrade) -> filters::Task {
        auto session = [flags = context.shared.feature_flags, blocking, shutdown](
                           http::WsIngressStream<CatalogScanIngress> ingress,
                           http::WsEgressSink<CatalogScanEgress> egress) {
            scan::CatalogScanRequests requests = [ingress]() mutable { return ingress.next(); };
            scan::CatalogScanSink sink = [egress](const CatalogScanEgress& message) mutable {
                return egress.send(message);
            };
            return scan::scan_drive_for_catalogs_and_images(flags, *blocking, std::move(requests),
                                                            std::move(sink), shutdown);
        };
        co_return http::handle_ws<CatalogScanIngress, CatalogScanEgress>(upgrade,
                                                                         std::move(session));
    };
}

}  // namespace tavo::engine::handlers
