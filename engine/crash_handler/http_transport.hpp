#pragma once
// Posts envelopes to the crash-report service from one sender thread, so that capturing an
// event never waits for the network. An unreachable service loses the events and nothing
// else.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/crash_handler/client.hpp"

namespace tavo::engine::crash_handler {

class HttpTransport final : public Transport {
  public:
    // `url` is the envelope address; `proxy` is used when set.
    HttpTransport(std::string url, std::string auth_header, std::optional<std::string> proxy,
                  bool verify_tls);
    ~HttpTransport() override;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    void send(std::string envelope) override;
    bool flush(std::chrono::milliseconds timeout) override;

    // The proxy for an endpoint: HTTP_PROXY, then http_proxy, for plain HTTP; HTTPS_PROXY,
    // then https_proxy, then the plain-HTTP proxy for HTTPS.
    static std::optional<std::string> proxy_for(const ClientOptions& options,
                                                std::string_view scheme);

  private:
    void run();
    bool post(const std::string& envelope);

    const std::string url_;
    const std::string auth_header_;
    const std::optional<std::string> proxy_;
    const bool verify_tls_;

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    bool sending_ = false;
    bool all_sent_ = true;  // since the last flush
    bool stopping_ = false;
    std::thread thread_;
};

// A transport for the client's options: none when the endpoint is empty, else an
// HttpTransport; an endpoint that does not parse is an error.
base::Result<std::shared_ptr<Transport>> make_transport(const ClientOptions& options);

}  // namespace tavo::engine::crash_handler
