#pragma once
// An HTTP client for the engine's calls to outside services, on libcurl. One client keeps
// one pool of connections for every task that uses it; requests from any number of tasks
// and threads run at once. A request is awaited on the caller's own executor; abandoning
// the awaiting coroutine (cancelling it) takes the request off the wire.
//
// Only https leaves the machine; plain http is accepted for a loopback host alone (the
// tests' local servers). Redirects are never followed: a 3xx is the reply. Header names
// and values are checked before anything is sent, so no outside text can add a header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/error.hpp"
#include "cloud/errors.hpp"

namespace tavo::cloud::http {

// Header names are kept in lower case; the order of insertion is kept.
class HeaderMap {
  public:
    struct Entry {
        std::string name;
        std::string value;
        // Kept out of the client's own diagnostics (the bearer token).
        bool sensitive = false;
    };

    void append(std::string_view name, std::string value, bool sensitive = false);
    // Replaces every value of the name with this one.
    void insert(std::string_view name, std::string value, bool sensitive = false);
    [[nodiscard]] const std::string* get(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return get(name) != nullptr; }
    [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
    [[nodiscard]] bool empty() const { return entries_.empty(); }

  private:
    std::vector<Entry> entries_;
};

// Whether a header value can be sent as it stands: visible ASCII, tab and bytes from 0x80
// up; no other control byte, so no line break.
bool is_valid_header_value(std::string_view value);
// Whether a header name is an HTTP token.
bool is_valid_header_name(std::string_view name);

// A producer of request body chunks, pulled while the request is sent; an empty optional
// ends the body. It runs on the executor of the coroutine that sends the request.
using ChunkSource =
    std::function<boost::asio::awaitable<base::Result<std::optional<std::string>>>()>;

class RequestBody {
  public:
    enum class Kind { None, Bytes, Stream };

    RequestBody() = default;
    static RequestBody bytes(std::string data);
    // A streamed body of exactly `length` bytes, sent with that Content-Length.
    static RequestBody stream(ChunkSource source, std::uint64_t length);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& data() const { return data_; }
    [[nodiscard]] std::uint64_t length() const {
        return kind_ == Kind::Stream ? length_ : data_.size();
    }
    [[nodiscard]] const ChunkSource& source() const { return source_; }

  private:
    Kind kind_ = Kind::None;
    std::string data_;
    ChunkSource source_;
    std::uint64_t length_ = 0;
};

// Bounds on one call besides the idle timeout; an unset one takes the client's own.
struct CallLimits {
    // The most body bytes the reply may carry; a reply that declares or sends more fails
    // its body read with "reply too large" and nothing more of it is read.
    std::optional<std::uint64_t> max_reply_bytes;
    // The longest the whole call may take, from sending to the reply's last byte, however
    // steadily the bytes arrive.
    std::optional<std::chrono::milliseconds> deadline;
};

struct Request {
    std::string method = "GET";
    boost::urls::url url;
    HeaderMap headers;
    RequestBody body;
    CallLimits limits;
    // Set while building (a header that cannot be sent): sending fails with it and
    // nothing leaves the machine.
    std::optional<TransportError> build_error;
};

namespace detail {
class BodyStream;
}

// A reply: its head, and a body read afterwards, in chunks or whole.
class Response {
  public:
    Response(std::uint16_t status, std::string version, HeaderMap headers, boost::urls::url url,
             std::string body);
    Response(std::uint16_t status, std::string version, HeaderMap headers, boost::urls::url url,
             std::shared_ptr<detail::BodyStream> stream);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    // Dropping a reply whose body is still arriving ends its transfer.
    ~Response();

    [[nodiscard]] std::uint16_t status() const { return status_; }
    [[nodiscard]] const std::string& version() const { return version_; }  // "HTTP/1.1"
    [[nodiscard]] const HeaderMap& headers() const { return headers_; }
    [[nodiscard]] const boost::urls::url& url() const { return url_; }
    // Whether the body still comes from the connection (not read into memory yet).
    [[nodiscard]] bool streamed() const { return stream_ != nullptr; }
    // The body's length as the Content-Length header gives it.
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;

    // The next piece of the body; none once it has all been read.
    boost::asio::awaitable<base::Result<std::optional<std::string>>> chunk();
    // The rest of the body. A failure while reading is a transport failure (body kind).
    boost::asio::awaitable<base::Result<std::string>> bytes();
    // At most `limit` bytes from the front of the body, for an error message: nothing past
    // them is read or held, and the transfer ends when the reply is dropped.
    struct Preview {
        std::string text;
        // More of the body followed the bytes kept.
        bool cut = false;
        // What ended the reading before the body's end or the limit, if anything.
        std::optional<base::Error> failure;
    };
    boost::asio::awaitable<Preview> preview(std::size_t limit);
    // The most body bytes the call allows (its own bound, else its client's), if any.
    [[nodiscard]] std::optional<std::uint64_t> max_body_bytes() const { return max_body_; }
    void set_max_body_bytes(std::optional<std::uint64_t> bound) { max_body_ = bound; }
    // Gives back bytes read from the front of the body, and the failure that ended the
    // reading if one did: the next reads see them first, then the rest of the body.
    void unread(std::string front, std::optional<base::Error> failure = std::nullopt);

  private:
    std::uint16_t status_ = 0;
    std::string version_;
    HeaderMap headers_;
    boost::urls::url url_;
    std::string body_;
    bool body_taken_ = false;
    std::shared_ptr<detail::BodyStream> stream_;
    std::string front_;
    std::optional<base::Error> front_failure_;
    std::optional<std::uint64_t> max_body_;
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // The longest wait between two reads of a reply (or two writes of a request).
    std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
    std::chrono::seconds keepalive_idle{60};
    // A proxy for every request; a text without a scheme is taken as http://{text}.
    std::optional<std::string> proxy;
    // Added to every request that does not carry a header of the same name.
    HeaderMap default_headers;
    // Keep the client's own "Accept: */*" off requests that set no Accept.
    bool suppress_default_accept = false;
    // The bounds of a request that sets none of its own; unset is unbounded.
    CallLimits limits;
};

namespace detail {
class ClientCore;
}

class Client {
  public:
    // Fails when the proxy text is not a proxy URL.
    static base::Result<Client> build(ClientOptions options);

    // Sends the request and answers with the reply's head once it has arrived, or with a
    // transport failure. Statuses of every kind are replies, not failures.
    [[nodiscard]] boost::asio::awaitable<base::Result<Response>> execute(Request request) const;

  private:
    explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ClientCore> core_;
};

// The proxy rule of the clients: the text as a URL, or "http://{text}" when it has no
// scheme; the first parse error otherwise.
base::Result<boost::urls::url> parse_proxy_url(std::string_view text);

}  // namespace tavo::cloud::http
