/*
 * Answers HTTP requests on a loopback socket from one background thread. The constructor binds the
 * socket, learns its port and starts serve(), which accepts a connection, lets handle() finish it
 * and closes it before accepting the next. handle() parses the request, records it, asks the
 * handler for an answer and writes that out in pieces. The handler and the list of seen requests
 * are shared between the test's thread and the server thread, so both are reached under m_mutex.
 */
#include "desktop/services/tests/update_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include <fmt/format.h>

namespace tavo::desktop::testing {

UpdateTestServer::UpdateTestServer(Handler handler) : m_handler(std::move(handler)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 here, so the kernel picks a free one at bind, and getsockname reads it back
    // for base_url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    ::listen(m_fd, 16);
    m_thread = std::thread([this] { serve(); });
}

// Shutting down the listening socket makes a blocked accept4 fail on Linux, which is what ends
// serve(). A connection still being answered is finished first, so join() can wait for a slow
// answer or a client that stays connected.
UpdateTestServer::~UpdateTestServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_thread.join();
}

std::string UpdateTestServer::base_url() const {
    return fmt::format("http://127.0.0.1:{}", m_port);
}

std::vector<SeenHttpRequest> UpdateTestServer::seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
}

void UpdateTestServer::set_handler(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

void UpdateTestServer::serve() {
    for (;;) {
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        handle(client);
        ::close(client);
    }
}

namespace {

// send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a client that has
// gone away into an error return; without it SIGPIPE could end the whole test process.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void UpdateTestServer::handle(int client) {
    std::string data;
    char buf[8192];
    std::size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
    }
    SeenHttpRequest req;
    std::size_t length = 0;
    std::size_t pos = data.find("\r\n");
    const std::string first = data.substr(0, pos);
    req.method = first.substr(0, first.find(' '));
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // pos stands on the line break before the next header line, so the loop ends once it reaches
    // the break that starts the blank line. A request without headers skips it.
    while (pos < header_end) {
        const std::size_t next = data.find("\r\n", pos + 2);
        const std::string line = data.substr(pos + 2, next - pos - 2);
        pos = next;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::stoul(value);
        req.headers[name] = value;
    }
    req.body = data.substr(header_end + 4);
    while (req.body.size() < length) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    // The handler is copied under the lock but called outside it, so it may itself call seen() or
    // set_handler() without a deadlock. The request is recorded first, so a client that has its
    // answer finds the request in seen().
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(req);
        handler = m_handler;
    }
    const HttpAnswer answer = handler ? handler(req) : HttpAnswer{404};
    std::string head =
        fmt::format("HTTP/1.1 {} Answer\r\nConnection: close\r\nContent-Length: {}\r\n",
                    answer.status, answer.declared_length.value_or(answer.body.size()));
    for (const std::string& h : answer.headers) head += h + "\r\n";
    head += "\r\n";
    if (!send_all(client, head.data(), head.size())) return;
    // What is sent and what is declared are independent: a body of 10 bytes with cut_after 4 sends
    // 4 bytes but still declares 10.
    const std::size_t limit =
        std::min(answer.body.size(), answer.cut_after.value_or(answer.body.size()));
    for (std::size_t at = 0; at < limit;) {
        const std::size_t n = std::min(answer.chunk, limit - at);
        if (!send_all(client, answer.body.data() + at, n)) return;
        at += n;
        if (answer.pause.count() > 0 && at < limit) std::this_thread::sleep_for(answer.pause);
    }
    ::shutdown(client, SHUT_WR);
    // Lets the client read to the end before the socket goes away.
    while (::recv(client, buf, sizeof buf, 0) > 0) {
    }
}

}  // namespace tavo::desktop::testing
