#pragma once
// A frame as the front-end could send it on a websocket, made of a fuzzer's bytes: the
// first byte picks the frame's kind, the rest is its payload; none of no bytes.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/http/ws.hpp"

namespace tavo::engine::handlers::fuzz {

inline std::optional<http::WsMessage> frame_of(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    static constexpr http::WsMessage::Kind kKinds[] = {
        http::WsMessage::Kind::Text, http::WsMessage::Kind::Binary, http::WsMessage::Kind::Ping,
        http::WsMessage::Kind::Pong};
    http::WsMessage frame;
    frame.kind = kKinds[data[0] % 4];
    frame.payload.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    return frame;
}

}  // namespace tavo::engine::handlers::fuzz
