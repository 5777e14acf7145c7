#pragma once
// Module-private: the Beast types shared by the server and the websocket connection.

#include <functional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/http/reply.hpp"

namespace tavo::engine::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

using WsStream = websocket::stream<beast::tcp_stream>;

// Ends a websocket from outside its session: `false` tells the client the server goes
// away (a close frame, the socket going when the answer comes or after a time-out);
// `true` closes the socket at once. Runs on the connection's strand.
using WsCloser = std::function<void(bool force)>;

// Completes the upgrade of `stream` (the 101 reply carries `reply`'s extra headers), then
// runs the reply's session on the new websocket until it finishes. `on_closer` receives
// the closer of the websocket as soon as there is one; it is valid until this returns.
net::awaitable<void> run_websocket(beast::tcp_stream stream,
                                   const bhttp::request<bhttp::string_body>& request, Reply reply,
                                   const std::function<void(WsCloser)>& on_closer);

}  // namespace tavo::engine::http::detail
