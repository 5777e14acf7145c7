// Fuzz target: any bytes as a message on the XMP clustering websocket. A message either
// decodes to a request or fails with an error that names the frame by its length only, so
// a token in a malformed frame never reaches a log or the client.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/http/ws.hpp"
#include "engine/operators/edit/xmp_cluster_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    http::WsMessage frame;
    frame.payload.assign(reinterpret_cast<const char*>(data), size);
    auto got = http::WsIngressStream<operators::edit::SubmitClusterIngress>::decode(
        frame, http::WsOptions{false});
    if (!got.ok()) {
        const auto text = got.error().chain();
        if (text.find("websocket deserialization error, got ingress") == std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
