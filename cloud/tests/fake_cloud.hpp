#pragma once
// A fake cloud service for tests: an HTTP/1.1 server on 127.0.0.1 (port 0) that answers
// scripted replies per method and path, one per request in turn (the last one repeats),
// and records every request as it arrived: method, target with its query, headers and
// body bytes. Requests through a forward proxy arrive with an absolute target; they are
// matched by their path all the same. Connections are kept alive between requests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavo::cloud::testing {

struct FakeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Send the body in chunked transfer coding instead of with a Content-Length.
    bool chunked = false;
    // Send only this many bytes of the body, then hold the connection until the server
    // goes (a stalled reply).
    std::optional<std::size_t> stall_after;
    // Send only this many bytes of the body, then close the connection.
    std::optional<std::size_t> close_after;
    // Send this many bytes of the body, wait `pause_for`, then send the rest (a reply
    // that stalls for a while in the middle).
    std::optional<std::size_t> pause_after;
    std::chrono::milliseconds pause_for{0};
    // Wait this long before sending anything.
    std::chrono::milliseconds delay{0};
    // Declare a body of this many bytes (as its Content-Length, or none when chunked) and
    // send `body` over and over until that many went out or the client hung up: a reply
    // far larger than memory, made on the fly.
    std::optional<std::uint64_t> huge_length;
    // Send the body one byte at a time, this long apart (a reply that trickles); with
    // `huge_length`, each piece of `body` this long apart instead.
    std::optional<std::chrono::milliseconds> trickle_every;
    // Take the request, then close the connection without a word (a reply lost on the way).
    bool hang_up = false;

    static FakeReply json(int status, std::string body,
                          std::string content_type = "application/vnd.api+json");
    static FakeReply text(int status, std::string body);
    static FakeReply empty(int status);
};

struct SeenRequest {
    std::string method;
    std::string target;  // as on the request line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The status the fake answered with (a token refused: 401); 0 until the answer is chosen.
    int status = 0;

    // The value of the first header of that name (any letter case).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] bool has_header(std::string_view name) const { return header(name).has_value(); }
    [[nodiscard]] std::size_t header_count(std::string_view name) const;
};

class FakeCloud {
  public:
    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:{port}"

    // Replies for a method and path (no query). A request nothing is scripted for gets
    // 404 with the body "no route".
    void on(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
    void on(const std::string& method, const std::string& path, FakeReply reply) {
        on(method, path, std::vector<FakeReply>{std::move(reply)});
    }

    // Replies made by `respond` from each request to a method and path, in place of
    // scripted ones (for a service whose answers depend on what it was sent). It runs on
    // the connection's thread, outside the server's lock.
    using Responder = std::function<FakeReply(const SeenRequest&)>;
    void answer(const std::string& method, const std::string& path, Responder respond);
    // The same for every path that starts with `prefix` and has no exact route or answer of
    // its own (the first such prefix given wins).
    void answer_prefix(const std::string& method, const std::string& prefix, Responder respond);

    // Also act as an object store: a PUT to an unscripted path stores its body (200), or
    // answers 412 when it asks "If-None-Match: *" and an object is already there; a GET
    // returns the object.
    void act_as_object_store();
    [[nodiscard]] std::optional<std::string> object(const std::string& path) const;

    // Refuses, with a JSON:API 401, every request that does not carry
    // "Authorization: Bearer {token}", as the service does; the store's PUTs and GETs of
    // act_as_object_store() carry their signature in the address instead and are exempt.
    void require_bearer(std::string token);
    // How many requests were refused for their token.
    [[nodiscard]] std::size_t unauthorized_count() const;

    // Holds the request of `method` that comes after `after` others of that method (and
    // whose path starts with `path_prefix`): it is recorded as it arrives, then waits,
    // unanswered, until release_held() or the server's end (a test's known point in the
    // middle of a client's work).
    void hold(const std::string& method, std::size_t after, const std::string& path_prefix = "");
    // Waits up to 30 s for the held request to arrive; whether it did.
    [[nodiscard]] bool await_held() const;
    void release_held();

    [[nodiscard]] std::vector<SeenRequest> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    // The last request, waiting up to a few seconds for one to arrive.
    [[nodiscard]] std::optional<SeenRequest> last() const;
    // How many connections were accepted.
    [[nodiscard]] std::size_t connection_count() const;
    // How many bytes of `huge_length` bodies the peers took before hanging up, and how
    // many such replies ended.
    [[nodiscard]] std::uint64_t huge_bytes_sent() const;
    [[nodiscard]] std::size_t huge_replies_ended() const;
    // Waits up to 30 s until `count` huge replies have ended; whether they had.
    [[nodiscard]] bool await_huge_replies_ended(std::size_t count) const;

  private:
    void accept_loop();
    void handle(int client);
    bool serve_one(int client, std::string& pending);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, std::vector<FakeReply>> routes_;
    std::map<std::pair<std::string, std::string>, std::size_t> served_;
    std::map<std::pair<std::string, std::string>, Responder> responders_;
    struct PrefixResponder {
        std::string method;
        std::string prefix;
        Responder respond;
    };
    std::vector<PrefixResponder> prefix_responders_;
    std::vector<SeenRequest> requests_;
    bool object_store_ = false;
    std::optional<std::string> bearer_;
    std::size_t unauthorized_ = 0;
    std::map<std::string, std::string> objects_;
    std::set<int> clients_;
    std::size_t connections_ = 0;
    std::optional<std::pair<std::string, std::size_t>> hold_;
    std::string hold_prefix_;
    std::size_t hold_seen_ = 0;
    bool held_ = false;
    bool released_ = false;
    std::uint64_t huge_sent_ = 0;
    std::size_t huge_ended_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace tavo::cloud::testing
