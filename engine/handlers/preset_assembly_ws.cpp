/*
 * Adapts the preset assembly session to a websocket. The handler gives handle_ws a session
 * callback, which wraps the two ends of the socket in plain callables, one awaiting the next
 * incoming item and one sending a frame, and starts the process with them and its own copy of the
 * services.
 */
#include "engine/handlers/preset_assembly_ws.hpp"

#include <utility>

namespace tavo::engine::handlers {

using catalogs::preset_assembly::PresetAssemblyEgress;

std::function<filters::Task(const filters::EditContext&, http::WsUpgrade)> preset_assembly_ws(
    catalogs::preset_assembly::PresetAssemblyServices services) {
    return [services = std::move(services)](const filters::EditContext&,
                                            http::WsUpgrade upgrade) -> filters::Task {
        auto session = [services](http::WsIngressStream<http::NoIngress> ingress,
                                  http::WsEgressSink<PresetAssemblyEgress> egress) {
            catalogs::preset_assembly::IngressNext next =
                [ingress]() mutable -> boost::asio::awaitable<bool> {
                // Only whether an item came matters: its content is dropped, and false tells the
                // session that the incoming stream has ended.
                auto item = co_await ingress.next();
                co_return item.has_value();
            };
            catalogs::preset_assembly::EgressWrite write =
                [egress](const PresetAssemblyEgress& frame) mutable { return egress.send(frame); };
            return catalogs::preset_assembly::preset_assembly_process(services, std::move(next),
                                                                      std::move(write));
        };
        co_return http::handle_ws<http::NoIngress, PresetAssemblyEgress>(upgrade,
                                                                         std::move(session));
    };
}

}  // namespace tavo::engine::handlers
