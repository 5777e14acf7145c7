#pragma once
// One request as the route filters see it: the head, a cursor over the path segments that
// routes consume, and the body, read only when a route asks for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::http {

enum class Method { Get, Post, Put, Delete, Patch, Options, Head, Other };

Method parse_method(std::string_view name);
std::string_view method_name(Method method);

// Why the head of a request frames its body in a way this server refuses, or nothing for
// one it frames soundly. A Transfer-Encoding other than the single coding "chunked" is
// refused (a body coded otherwise has no end this server could find, and with a
// Content-Length beside it a proxy and this server could read different bodies), and so is
// any Transfer-Encoding of an HTTP/1.0 request, which HTTP/1.0 does not know. Either way the
// reply is a 400 and the connection closes after it: where the body ends is not known.
std::optional<std::string_view> framing_refusal(unsigned version, const Headers& headers);

// The most a route reads of a request body unless it sets a limit of its own: room for
// the largest lists of photos a request names, far below what would strain the engine.
inline constexpr std::uint64_t kDefaultBodyLimit = 16ULL * 1024 * 1024;

// Where the body comes from: the connection, read whole on first use. A body longer than
// `limit` bytes fails with status 413, before it is read when its length is declared.
class BodySource {
  public:
    virtual ~BodySource() = default;
    virtual boost::asio::awaitable<base::Result<std::string>> read_all(std::uint64_t limit) = 0;
};

class Request {
  public:
    Request(std::string method, std::string target, Headers headers,
            std::string version = "HTTP/1.1", std::string remote_addr = {});

    [[nodiscard]] Method method() const { return method_; }
    [[nodiscard]] std::string_view method_text() const { return method_text_; }
    [[nodiscard]] std::string_view target() const { return target_; }
    // The target up to "?".
    [[nodiscard]] std::string_view path() const {
        return std::string_view(target_).substr(0, path_len_);
    }
    // The text after "?", when there is one.
    [[nodiscard]] std::optional<std::string_view> query() const;
    [[nodiscard]] std::string_view version() const { return version_; }
    [[nodiscard]] std::string_view remote_addr() const { return remote_addr_; }
    [[nodiscard]] const Headers& headers() const { return headers_; }
    // The first header of that name (case-insensitive).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

    // Path cursor: the byte position in path() where the next segment starts ("/" first).
    [[nodiscard]] std::size_t path_pos() const { return path_pos_; }
    void set_path_pos(std::size_t pos) { path_pos_ = pos; }
    // The next segment without consuming it; nullopt when the path is used up.
    [[nodiscard]] std::optional<std::string_view> peek_segment() const;
    void skip_segment();
    // No segments remain ("/projects/" still has an empty one).
    [[nodiscard]] bool path_done() const;

    // Body. A body set in memory counts as loaded; otherwise load_body() reads it once.
    void set_body_source(std::shared_ptr<BodySource> source) { body_source_ = std::move(source); }
    void set_body(std::string body);
    [[nodiscard]] bool body_loaded() const { return body_loaded_; }
    [[nodiscard]] const std::string& body() const { return body_; }
    boost::asio::awaitable<base::Result<void>> load_body();
    // The most load_body() reads; routes set it for the documents they take.
    [[nodiscard]] std::uint64_t body_limit() const { return body_limit_; }
    void set_body_limit(std::uint64_t limit) { body_limit_ = limit; }

    // Whether the site check found the desktop window behind the request (its origin, or
    // the token the window gave its engine); set by that layer only.
    [[nodiscard]] bool from_window() const { return from_window_; }
    void set_from_window(bool from_window) { from_window_ = from_window; }

    // Whether the connection can be taken over by a websocket session.
    [[nodiscard]] bool upgradable() const { return upgradable_; }
    void set_upgradable(bool upgradable) { upgradable_ = upgradable; }

  private:
    Method method_;
    std::string method_text_;
    std::string target_;
    std::size_t path_len_ = 0;
    Headers headers_;
    std::string version_;
    std::string remote_addr_;
    std::size_t path_pos_ = 0;
    std::shared_ptr<BodySource> body_source_;
    std::string body_;
    bool body_loaded_ = false;
    std::optional<base::Error> body_error_;
    std::uint64_t body_limit_ = kDefaultBodyLimit;
    bool upgradable_ = false;
    bool from_window_ = false;
};

}  // namespace tavo::engine::http
