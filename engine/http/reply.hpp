#pragma once
// What a route answers: a status, headers and a body, which is either held whole, produced
// chunk by chunk (event streams) or replaced by a websocket session after a 101.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavo::engine::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kJsonApiMediaType = "application/vnd.api+json";
inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";

// Compares header names (ASCII, case-insensitive).
bool iequals(std::string_view a, std::string_view b);

// The standard reason phrase of a status code ("No Content"); empty for codes without one.
std::string_view reason_phrase(unsigned status);
// The code and its reason phrase: "204 No Content", "299 " for a code without a phrase.
std::string status_text(unsigned status);
// 1xx, 204 and 304 replies never carry a body.
bool status_allows_body(unsigned status);

// A body produced piece by piece. Each chunk reaches the client as soon as it is made.
class ChunkSource {
  public:
    struct Next {
        enum class Kind { Chunk, End, Error };
        Kind kind = Kind::End;
        std::string data;  // the chunk, or the error text
    };
    virtual ~ChunkSource() = default;
    virtual boost::asio::awaitable<Next> next() = 0;
    // The client went away: a pending or later next() ends the body. Callable from any thread.
    virtual void cancel() = 0;
};

class WsConnection;

// The session that takes over a connection once it has been upgraded to a websocket.
class UpgradeSession {
  public:
    virtual ~UpgradeSession() = default;
    virtual boost::asio::awaitable<void> run(std::shared_ptr<WsConnection> connection) = 0;
};

// A body that lies elsewhere and is sent from there without a copy: `owner` keeps the
// bytes alive until the reply has gone out; `parts` are sent one after the other.
struct SharedBody {
    std::shared_ptr<const void> owner;
    std::vector<std::span<const std::uint8_t>> parts;

    [[nodiscard]] std::size_t size() const;
};

struct Reply {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::optional<SharedBody> shared_body;    // set: the body, in place of `body`
    std::shared_ptr<ChunkSource> stream;      // set: the body is streamed in chunks
    std::shared_ptr<UpgradeSession> upgrade;  // set with status 101: a websocket session

    static Reply empty(unsigned status);
    static Reply text(unsigned status, std::string body);  // text/plain; charset=utf-8
    static Reply with_body(unsigned status, std::string_view content_type, std::string body);
    static Reply with_shared_body(unsigned status, std::string_view content_type, SharedBody body);

    // The body as one text, whichever way it is held (for readers such as tests; the
    // server sends a shared body from where it lies).
    [[nodiscard]] std::string body_text() const;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // Replaces every header of that name.
    void set_header(std::string_view name, std::string value);
};

}  // namespace tavo::engine::http
