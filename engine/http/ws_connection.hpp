#pragma once
// A connection after its upgrade to a websocket. Messages are read by the connection itself
// as they arrive, so that control frames (ping, pong) reach receive() as soon as they come
// and in order with the data frames. Sending and receiving may wait at the same time.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tavo::engine::http {

struct WsMessage {
    enum class Kind {
        Text,
        Binary,
        Ping,
        Pong,
        Close,  // the peer sent a close frame
        End,    // nothing more will come
        Error,  // receiving failed; `error` says why
    };
    Kind kind = Kind::End;
    std::string payload;
    base::Error error;
};

class WsConnection {
  public:
    virtual ~WsConnection() = default;
    virtual boost::asio::awaitable<WsMessage> receive() = 0;
    // Sends one text frame.
    virtual boost::asio::awaitable<base::Result<void>> send_text(std::string text) = 0;
};

}  // namespace tavo::engine::http
