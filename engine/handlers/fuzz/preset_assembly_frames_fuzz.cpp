// Fuzz target: any bytes as a frame the front-end sends on the preset assembly websocket,
// decoded as the session reads it (the first byte picks the frame kind, the rest is the
// payload). The session has nothing to hear, so only a JSON null is a message; anything else
// fails with the websocket layer's error, whose copy of the frame is cut to its first bytes,
// and the session reads on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/handlers/fuzz/ws_frame.hpp"
#include "engine/http/json_reader.hpp"
#include "engine/http/ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    const auto made = handlers::fuzz::frame_of(data, size);
    if (!made) return 0;
    const http::WsMessage& frame = *made;
    const auto got = http::WsIngressStream<http::NoIngress>::decode(frame);
    const auto json = http::read_json(frame.payload, true);
    const bool is_null = json.ok() && json->is_null();
    if (got.ok() != is_null) std::abort();
    if (!got.ok()) {
        const std::string text = got.error().chain();
        if (text.find("websocket deserialization error, got ingress () message: ") ==
            std::string::npos) {
            std::abort();
        }
        // A text frame is quoted, any other listed byte by byte: either way only its first
        // 512 bytes, however long the frame (at most 13 characters a byte, as "  255,\n").
        if (http::ws_frame_debug(frame).size() > 16 * 512 + 64) std::abort();
    }
    return 0;
}
