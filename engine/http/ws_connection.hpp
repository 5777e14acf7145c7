#pragma once
// A connection after its upgrade to a websocket. Messages are read by the connection itself
// as they arrive, so that control frames (ping, pong) reach receive() as soon as they come
// and in order with the data frames. Sending and receiving may wait at the same time.

#include <cstdint>
#include <string>
#include <utility>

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
    // The code and reason of the close frame that ends the session (1000 and none unless
    // set), so that a client is told why the engine ended it.
    virtual void set_close(std::uint16_t code, std::string reason) {
        (void)code;
        (void)reason;
    }
};

// The close a session that ended with `error` sends: 1008 when the peer sent a message the
// session could not take (`refused`), else 1011; the reason is the innermost message (what
// went wrong, without the frame it came in), cut to the 123 bytes a close frame carries.
std::pair<std::uint16_t, std::string> close_for_failure(const base::Error& error, bool refused);

}  // namespace tavo::engine::http
