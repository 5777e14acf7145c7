/*
 * Runs one thread that takes connections one after another, reads a request up to its
 * Content-Length, answers it and closes the connection. The finished request is then stored under
 * the mutex and waiting tests are woken. The socket is already listening when the constructor
 * returns, so a test can connect to port() at once. requests() and wait_for() read the same list
 * under the same mutex.
 */
#pragma once
// A tiny HTTP listener on 127.0.0.1 (port 0) that records every request and answers 200.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo::engine::crash_handler::testing {

struct CapturedRequest {
    std::string request_line;
    std::string headers;  // as received, lower-cased names not guaranteed
    std::string body;
};

class HttpSink {
  public:
    HttpSink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd_, 16);
        // Binding to port 0 lets the kernel pick a free port; getsockname reads the choice back,
        // in network byte order.
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpSink() {
        // Set before the shutdown, so that the loop in serve() sees it once accept4 fails and the
        // join can return.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

    std::vector<CapturedRequest> requests() {
        std::lock_guard lock(mu_);
        // A copy, so the caller can go through it while further requests arrive.
        return requests_;
    }
    // Waits until `count` requests arrived; false after the timeout.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        // The count is the total since construction, so requests that came before the call satisfy
        // it too. The reply goes out before the request is stored, so a client's finished call
        // doesn't yet mean that requests() shows it.
        return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    }

  private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string data;
            char buf[65536];
            std::size_t header_end = std::string::npos;
            std::size_t length = 0;
            for (;;) {
                const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
                // Zero means the peer closed and a negative value is an error; what arrived so far
                // is still recorded if the header was complete.
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
                if (header_end == std::string::npos) {
                    header_end = data.find("\r\n\r\n");
                    if (header_end != std::string::npos) {
                        // Header names are case-insensitive, so the search runs on a lower-cased
                        // copy and the recorded text keeps its case.
                        auto lower = data.substr(0, header_end);
                        for (auto& c : lower) c = static_cast<char>(std::tolower(c));
                        const auto at = lower.find("content-length:");
                        // "content-length:" has 15 characters, and stoul skips the space after it.
                        // Without the header, length stays 0 and the request ends at the blank
                        // line.
                        if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
                    }
                }
                // The 4 is the blank line's "\r\n\r\n": with header_end 100 and length 20, the
                // request is complete at 124 bytes.
                if (header_end != std::string::npos && data.size() >= header_end + 4 + length)
                    break;
            }
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
            if (header_end == std::string::npos) continue;
            CapturedRequest r;
            const auto line_end = data.find("\r\n");
            r.request_line = data.substr(0, line_end);
            r.headers = data.substr(line_end + 2, header_end - line_end - 2);
            r.body = data.substr(header_end + 4);
            {
                std::lock_guard lock(mu_);
                requests_.push_back(std::move(r));
            }
            // Notified after the lock is released, so a woken waiter can take the mutex straight
            // away.
            arrived_.notify_all();
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable arrived_;
    std::vector<CapturedRequest> requests_;
};

}  // namespace tavo::engine::crash_handler::testing
