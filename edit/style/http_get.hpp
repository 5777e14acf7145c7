#pragma once
// The HTTP GET client of the style code: one libcurl connection pool, optionally sending
// every request through an outbound proxy, with connect and total time-outs so that one
// stalled server cannot hold a download for ever. Requests block; callers run them on the
// blocking pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tavo::edit::style {

struct HttpGetOptions {
    // An absolute proxy URL, or host:port taken as http://host:port.
    std::optional<std::string> proxy;
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds total_timeout{120'000};
    // A body beyond this is not read further: its response carries "reply too large". The
    // style resources are parts of a style package, which is at most 2 GiB.
    std::size_t max_body_bytes = (std::size_t{1} << 31) - 1;
};

struct HttpGetResponse {
    long status = 0;
    // The body, or why it could not be read. Not read at all when the request asked for
    // status 200 only and the status was another one.
    base::Result<std::string> body = std::string();

    // "404 Not Found".
    [[nodiscard]] std::string status_text() const;
};

// The proxy URL that a proxy setting stands for: the text itself when it is an absolute
// URL of a proxy scheme, else "http://" and the text; an error when neither can be used.
base::Result<std::string> proxy_url(const std::string& text);

class HttpGetClient {
  public:
    // Fails for a proxy that cannot be used.
    static base::Result<std::shared_ptr<HttpGetClient>> create(HttpGetOptions options = {});
    ~HttpGetClient();
    HttpGetClient(const HttpGetClient&) = delete;
    HttpGetClient& operator=(const HttpGetClient&) = delete;

    // Sends a GET. A failure before a status arrived is the error; after it the response
    // carries the body or the body's error. With `only_200`, a body behind any other
    // status is never read. Setting `abort` abandons the transfer ("request abandoned").
    base::Result<HttpGetResponse> get(const std::string& url, bool only_200,
                                      const std::atomic<bool>* abort = nullptr) const;

  private:
    explicit HttpGetClient(HttpGetOptions options) : options_(std::move(options)) {}
    void* take_handle() const;
    void give_back(void* handle) const;

    HttpGetOptions options_;
    mutable std::mutex mu_;
    mutable std::vector<void*> idle_;  // easy handles, each with its connection cache
};

// Whether a base URL may be used for style downloads: https, or http to a loopback
// address (the fakes of tests).
base::Result<void> check_secure_base_url(const std::string& url);

// `reference` resolved against `base` by the standard rules of relative references.
base::Result<std::string> resolve_url(const std::string& base, const std::string& reference);

}  // namespace tavo::edit::style
