#pragma once
// A small HTTP/1.1 server on a port of its own on 127.0.0.1 for the update and model-pack
// tests: each request is answered by the test's handler, one connection at a time, and
// kept for the test to look at. An answer can declare another length than it sends, break
// off after some bytes, or send its body slowly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavo::desktop::testing {

struct SeenHttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpAnswer {
    HttpAnswer(int status_ = 200, std::string body_ = {})  // NOLINT(google-explicit-constructor)
        : status(status_), body(std::move(body_)) {}
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra "Name: value" lines
    // Content-Length as declared; none: the body's own size.
    std::optional<std::uint64_t> declared_length;
    // Close the connection after this many body bytes.
    std::optional<std::size_t> cut_after;
    std::size_t chunk = 65536;           // body bytes per write
    std::chrono::milliseconds pause{0};  // between two writes
};

class UpdateTestServer {
  public:
    using Handler = std::function<HttpAnswer(const SeenHttpRequest&)>;

    explicit UpdateTestServer(Handler handler);
    ~UpdateTestServer();
    UpdateTestServer(const UpdateTestServer&) = delete;
    UpdateTestServer& operator=(const UpdateTestServer&) = delete;

    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_url() const;
    std::vector<SeenHttpRequest> seen();
    void set_handler(Handler handler);

  private:
    void serve();
    void handle(int client);

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    Handler m_handler;
    std::vector<SeenHttpRequest> m_seen;
    std::thread m_thread;
};

}  // namespace tavo::desktop::testing
