#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port 0) for download tests: each path answers
// with the responses given for it, one per request in turn (the last one repeats); every
// request is recorded. A response can stop sending part-way and hold the connection open
// until the server goes, to act as a stalled transfer.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavo::ml::testing {

struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    // Sends only this many bytes of the body, then holds the connection.
    std::optional<std::size_t> stall_after;

    static Reply ok(std::string body) { return Reply{200, "OK", std::move(body), {}, {}}; }
    static Reply status_only(int status, std::string reason) {
        return Reply{status, std::move(reason), {}, {}, {}};
    }
    static Reply redirect(const std::string& location) {
        return Reply{302, "Found", {}, {"Location: " + location}, {}};
    }
};

struct SeenRequest {
    std::string target;
    std::string headers;  // raw header block
};

class ArtifactServer {
  public:
    ArtifactServer();
    ~ArtifactServer();
    ArtifactServer(const ArtifactServer&) = delete;
    ArtifactServer& operator=(const ArtifactServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:{port}"

    void serve(const std::string& target, std::vector<Reply> replies);
    std::vector<SeenRequest> requests() const;
    std::size_t count(const std::string& target) const;

  private:
    void accept_loop();
    void handle(int client);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::map<std::string, std::vector<Reply>> routes_;
    std::map<std::string, std::size_t> served_;
    std::vector<SeenRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace tavo::ml::testing
