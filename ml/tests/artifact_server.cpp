/*
 * Answers scripted HTTP replies on a loopback port, with one thread accepting and one more thread
 * per connection. A connection thread reads a single request, logs it, picks the next reply for
 * its target and closes. The mutex guards the routes, counters, request log and stop flag that
 * these threads share with the test. Destruction raises the flag, wakes stalled replies and joins
 * the threads.
 */
#include "ml/tests/artifact_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace tavo::ml::testing {

ArtifactServer::ArtifactServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one, which getsockname
    // reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 64);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ArtifactServer::~ArtifactServer() {
    {
        // Set under the lock so that a stalled worker cannot check the flag, miss the notification
        // and then sleep for good.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The acceptor goes first because it appends to workers_; once it has ended, the list can be
    // walked without the lock.
    acceptor_.join();
    for (auto& t : workers_) t.join();
}

std::string ArtifactServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void ArtifactServer::serve(const std::string& target, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    routes_[target] = std::move(replies);
    // Serving a target again restarts it at the first of the new replies.
    served_[target] = 0;
}

std::vector<SeenRequest> ArtifactServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::size_t ArtifactServer::count(const std::string& target) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(),
                      [&](const SeenRequest& r) { return r.target == target; }));
}

void ArtifactServer::accept_loop() {
    for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mu_);
        // Checked under the lock after accept returns, so a connection that arrives during
        // shutdown is closed and gets no worker.
        if (stopping_) {
            if (client >= 0) ::close(client);
            return;
        }
        if (client < 0) continue;
        workers_.emplace_back([this, client] { handle(client); });
    }
}

void ArtifactServer::handle(int client) {
    std::string data;
    char buf[4096];
    // Reads up to the blank line that ends the headers; a request body is not waited for.
    while (data.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
        if (n <= 0) {
            ::close(client);
            return;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    const auto line_end = data.find("\r\n");
    const std::string line = data.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    SeenRequest seen{line.substr(sp1 + 1, sp2 - sp1 - 1),
                     data.substr(line_end + 2, data.find("\r\n\r\n") - line_end - 2)};
    Reply reply = Reply::status_only(404, "Not Found");
    {
        std::lock_guard lock(mu_);
        requests_.push_back(seen);
        auto it = routes_.find(seen.target);
        if (it != routes_.end() && !it->second.empty()) {
            std::size_t& n = served_[seen.target];
            // With two replies, requests one, two and three get entries 0, 1 and 1. A target with
            // an empty list keeps the 404.
            reply = it->second[std::min(n, it->second.size() - 1)];
            ++n;
        }
    }
    // Announces the full body length even for a stalled reply, so the client goes on waiting for
    // the missing bytes.
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                   reply.status, reply.reason, reply.body.size());
    for (const auto& h : reply.headers) head += h + "\r\n";
    head += "\r\n";
    const std::size_t body_bytes =
        std::min(reply.body.size(), reply.stall_after.value_or(reply.body.size()));
    const std::string out = head + reply.body.substr(0, body_bytes);
    (void)::send(client, out.data(), out.size(), MSG_NOSIGNAL);
    if (reply.stall_after) {
        std::unique_lock lock(mu_);
        // The wait releases the mutex, so other connections are still served meanwhile.
        stop_cv_.wait(lock, [this] { return stopping_; });
    }
    ::close(client);
}

}  // namespace tavo::ml::testing
