/*
 * Runs a small HTTP/1.1 server on the loopback address. One thread accepts connections, and each
 * connection gets a worker that reads a request, records it, picks a reply and writes it, until
 * serve_one() returns false. One mutex guards the scripts, records and counters, and one condition
 * variable carries the timed waits, the holds and the stop signal. The mutex is not held while a
 * socket is read or written or while a responder runs, so one slow connection does not block the
 * others. Script a route before the client sends the request it is to answer.
 */
#include "cloud/tests/fake_cloud.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "base/http_status.hpp"

namespace tavo::cloud::testing {
namespace {

// The sizes are compared first because std::equal with three iterators would otherwise read past
// the end of `b`. The casts matter since tolower() is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that
        // has hung up into an error return, where SIGPIPE would by default end the whole test
        // process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until `pending` holds at least `size` bytes.
bool read_at_least(int fd, std::string& pending, std::size_t size) {
    char buf[16384];
    while (pending.size() < size) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        // One read may bring more than was asked for. The surplus stays in `pending` as the start
        // of the body or of the next request, so callers erase only what they used.
        pending.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::string path_of(std::string_view target) {
    // An absolute target (through a proxy): drop the scheme and authority.
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
        const auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return std::string(target.substr(0, target.find('?')));
}

}  // namespace

FakeReply FakeReply::json(int status, std::string body, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::text(int status, std::string body) {
    return json(status, std::move(body), "text/plain");
}

// No headers are set here, but serve_one() still writes "Content-Length: 0" for such a reply, so
// the client knows where it ends and can reuse the connection.
FakeReply FakeReply::empty(int status) {
    FakeReply r;
    r.status = status;
    return r;
}

std::optional<std::string> SeenRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

// Unlike header(), which stops at the first match, this shows whether a client sent the same
// header twice.
std::size_t SeenRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

FakeCloud::FakeCloud() {
    // A server that cannot listen fails its test here, with the reason, rather than leaving
    // it to time out against a port nobody serves.
    const auto fail = [this](const char* step) {
        // Saved first, because close() may overwrite errno. The socket has to be closed here since
        // a constructor that throws never gets its destructor run.
        const int error = errno;
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error(
            fmt::format("the fake cloud could not {}: {}", step, std::strerror(error)));
    };
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("open a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fail("bind");
    if (::listen(fd_, 64) != 0) fail("listen");
    // The port was left at 0 in the zeroed address, so the system picked a free one at bind();
    // getsockname() reads back which.
    socklen_t len = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("read its address");
    port_ = ntohs(addr.sin_port);
    // Started last: the loop needs a listening fd_, and an exception thrown after this point would
    // destroy a joinable thread, which ends the process.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeCloud::~FakeCloud() {
    {
        // The flag and the client list are handled under one lock, so no connection can slip in
        // between. Shutting the sockets down wakes workers blocked in recv() or send(); each
        // worker still closes its own descriptor.
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    // Wakes the workers that are not in a socket call but waiting on a hold, a delay, a stall or a
    // trickle; their predicates all test stopping_.
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The acceptor is joined first because it is the thread that adds to workers_; only after that
    // can the vector be walked without the lock.
    acceptor_.join();
    for (auto& t : workers_) t.join();
}

std::string FakeCloud::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeCloud::on(const std::string& method, const std::string& path,
                   std::vector<FakeReply> replies) {
    std::lock_guard lock(mu_);
    routes_[{method, path}] = std::move(replies);
    // Scripting a route again starts it over from its first reply.
    served_[{method, path}] = 0;
}

void FakeCloud::answer(const std::string& method, const std::string& path, Responder respond) {
    std::lock_guard lock(mu_);
    responders_[{method, path}] = std::move(respond);
}

void FakeCloud::answer_prefix(const std::string& method, const std::string& prefix,
                              Responder respond) {
    std::lock_guard lock(mu_);
    prefix_responders_.push_back({method, prefix, std::move(respond)});
}

void FakeCloud::require_bearer(std::string token) {
    std::lock_guard lock(mu_);
    bearer_ = std::move(token);
}

std::size_t FakeCloud::unauthorized_count() const {
    std::lock_guard lock(mu_);
    return unauthorized_;
}

void FakeCloud::act_as_object_store() {
    std::lock_guard lock(mu_);
    object_store_ = true;
}

std::optional<std::string> FakeCloud::object(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

std::vector<SeenRequest> FakeCloud::requests() const {
    std::lock_guard lock(mu_);
    // A copy, since workers may go on adding requests once the lock is dropped.
    return requests_;
}

std::size_t FakeCloud::request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

std::optional<SeenRequest> FakeCloud::last() const {
    std::unique_lock lock(mu_);
    // serve_one() does not notify when it records a request, only when it holds it or has set its
    // status, so a caller asleep here normally wakes to a request that is held or answered. After
    // five seconds with none the result is empty.
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return !requests_.empty(); });
    if (requests_.empty()) return std::nullopt;
    return requests_.back();
}

std::size_t FakeCloud::connection_count() const {
    std::lock_guard lock(mu_);
    return connections_;
}

std::uint64_t FakeCloud::huge_bytes_sent() const {
    std::lock_guard lock(mu_);
    return huge_sent_;
}

std::size_t FakeCloud::huge_replies_ended() const {
    std::lock_guard lock(mu_);
    return huge_ended_;
}

void FakeCloud::hold(const std::string& method, std::size_t after, const std::string& path_prefix) {
    std::lock_guard lock(mu_);
    hold_ = std::make_pair(method, after);
    hold_prefix_ = path_prefix;
    // Counting starts afresh with each call: with `after` = 2, the next two matching requests pass
    // and the third is held. Requests that came earlier do not count.
    hold_seen_ = 0;
    held_ = false;
    released_ = false;
}

bool FakeCloud::await_held() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
}

void FakeCloud::release_held() {
    {
        std::lock_guard lock(mu_);
        // Stays set until the next hold(), so a release that comes before the request arrives lets
        // that request through without a wait.
        released_ = true;
    }
    cv_.notify_all();
}

bool FakeCloud::await_huge_replies_ended(std::size_t count) const {
    std::unique_lock lock(mu_);
    // The count runs from the server's start and is never reset, so a second wait in one test has
    // to ask for the running total.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return huge_ended_ >= count; });
}

void FakeCloud::accept_loop() {
    for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Taken at once, before locking the mutex could change errno. It means something only when
        // `client` is negative.
        const int accept_error = errno;
        // Held for the rest of the pass, so checking stopping_, listing the client and starting
        // its worker are one step. The destructor then either finds the client in the list and
        // shuts it down, or this loop sees the flag and closes it.
        std::unique_lock lock(mu_);
        if (stopping_) {
            if (client >= 0) ::close(client);
            return;
        }
        if (client < 0) {
            // A connection that went before it was taken, or a signal: try again. Any other
            // failure (out of descriptors, the socket gone) would fail every accept alike,
            // so the server stops taking connections instead of spinning on it.
            if (accept_error == EINTR || accept_error == ECONNABORTED || accept_error == EPROTO)
                continue;
            // A shortage of descriptors or memory may pass as other connections close, so this
            // waits 50 ms and tries again. The wait gives up the lock meanwhile and ends early
            // when the server stops.
            if (accept_error == EMFILE || accept_error == ENFILE || accept_error == ENOBUFS ||
                accept_error == ENOMEM) {
                cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
                continue;
            }
            return;
        }
        clients_.insert(client);
        ++connections_;
        workers_.emplace_back([this, client] { handle(client); });
    }
}

void FakeCloud::handle(int client) {
    // Lives as long as the connection: bytes read past the end of one request are the beginning of
    // the next.
    std::string pending;
    while (serve_one(client, pending)) {
    }
    {
        // Taken off the list before the descriptor is closed. In the other order the system could
        // hand the same number to a new socket, and the destructor would shut that one down.
        std::lock_guard lock(mu_);
        clients_.erase(client);
    }
    ::close(client);
}

// Handles one request and its reply. True means the connection is still in step and may carry
// another request; false makes handle() close it, because the peer went away, the server is
// stopping or the script cuts the connection.
bool FakeCloud::serve_one(int client, std::string& pending) {
    std::size_t head_end = 0;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!read_at_least(client, pending, pending.size() + 1)) return false;
    }
    SeenRequest seen;
    // The head is taken without its final line break and blank line, so the last header line has
    // no "\r\n" after it; that is what ends the header loop below. What remains in `pending`
    // starts with the body.
    const std::string head = pending.substr(0, head_end);
    pending.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the method is the first 3
    // characters and the target the 6 from position 4.
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    seen.method = line.substr(0, sp1);
    seen.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string h = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        // Leading spaces are dropped from the value, while the name keeps the letter case it was
        // sent in; header() ignores case when it looks.
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        seen.headers.emplace_back(h.substr(0, colon), value);
    }
    if (auto length = seen.header("content-length")) {
        const std::size_t n = std::stoull(*length);
        if (!read_at_least(client, pending, n)) return false;
        seen.body = pending.substr(0, n);
        pending.erase(0, n);
    } else if (auto coding = seen.header("transfer-encoding"); coding && *coding == "chunked") {
        // Read so the connection stays in step; the tests check no client sends this.
        for (;;) {
            std::size_t eol = 0;
            while ((eol = pending.find("\r\n")) == std::string::npos) {
                if (!read_at_least(client, pending, pending.size() + 1)) return false;
            }
            // The size line is hexadecimal, and each chunk's data ends with its own line break.
            // For "5\r\nhello\r\n" `eol` is 1, so 1 + 2 + 5 + 2 = 10 bytes must be there before
            // the chunk is cut out. The closing chunk of size 0 is consumed the same way before
            // the loop ends.
            const std::size_t size = std::stoull(pending.substr(0, eol), nullptr, 16);
            if (!read_at_least(client, pending, eol + 2 + size + 2)) return false;
            seen.body += pending.substr(eol + 2, size);
            pending.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
        }
    }

    std::size_t recorded = 0;
    {
        std::unique_lock lock(mu_);
        // The index is kept to set the status later. Other connections may add requests in
        // between, but entries are only ever appended, so it stays right.
        recorded = requests_.size();
        requests_.push_back(seen);
        // The counter comes last in the condition, so requests of another method or prefix do not
        // advance it. It is compared before it is raised: with `after` = 0 the first match is
        // held.
        if (hold_ && hold_->first == seen.method && seen.target.starts_with(hold_prefix_) &&
            hold_seen_++ == hold_->second) {
            held_ = true;
            cv_.notify_all();
            // Waiting gives up the lock, so other connections are served while this one is held.
            cv_.wait(lock, [this] { return released_ || stopping_; });
            if (stopping_) return false;
        }
    }
    FakeReply reply = FakeReply::text(404, "no route");
    Responder respond;
    {
        std::lock_guard lock(mu_);
        const auto key = std::make_pair(seen.method, path_of(seen.target));
        auto it = routes_.find(key);
        // An upload or download that has no exact script or answer of its own; such calls skip the
        // token check below, even when a prefix responder ends up answering them.
        const bool store_call = object_store_ && (seen.method == "PUT" || seen.method == "GET") &&
                                !responders_.contains(key) && it == routes_.end();
        // The branches are in order of precedence: token check, exact responder, scripted list,
        // prefix responder, object store. If none applies, the 404 above stands. A request with no
        // authorization header compares unequal too and is refused.
        if (bearer_ && !store_call && seen.header("authorization") != "Bearer " + *bearer_) {
            ++unauthorized_;
            reply = FakeReply::json(
                401, R"({"errors":[{"status":"401","title":"Unauthorized","detail":"no token"}]})");
        } else if (auto r = responders_.find(key); r != responders_.end()) {
            respond = r->second;
        } else if (it != routes_.end() && !it->second.empty()) {
            std::size_t& n = served_[key];
            // The index stops at the last reply: with two replies scripted, four requests get
            // numbers 0, 1, 1 and 1.
            reply = it->second[std::min(n, it->second.size() - 1)];
            ++n;
        } else if (auto p = std::find_if(prefix_responders_.begin(), prefix_responders_.end(),
                                         [&](const auto& entry) {
                                             return entry.method == seen.method &&
                                                    key.second.starts_with(entry.prefix);
                                         });
                   p != prefix_responders_.end()) {
            respond = p->respond;
        } else if (object_store_ && seen.method == "PUT") {
            const bool held = objects_.contains(key.second);
            // Without that header a PUT simply replaces the stored object.
            if (held && seen.header("if-none-match") == "*") {
                reply = FakeReply::text(412, "object exists");
            } else {
                objects_[key.second] = seen.body;
                reply = FakeReply::empty(200);
            }
        } else if (object_store_ && seen.method == "GET" && objects_.contains(key.second)) {
            reply = FakeReply::text(200, objects_[key.second]);
        }
    }
    // Run on a copy and without the lock, because a responder may call back into this server, for
    // example object(), and locking mu_ twice on one thread would deadlock.
    if (respond) reply = respond(seen);
    {
        std::lock_guard lock(mu_);
        // Set before a single byte of the reply goes out, so a client that has its answer can rely
        // on requests() showing the status.
        requests_[recorded].status = reply.status;
    }
    cv_.notify_all();
    if (reply.delay.count() > 0) {
        std::unique_lock lock(mu_);
        // Returns true only when the server is stopping; a delay that runs its course returns
        // false and the reply goes ahead.
        if (cv_.wait_for(lock, reply.delay, [this] { return stopping_; })) return false;
    }

    if (reply.hang_up) return false;
    const std::string_view reason = base::http_reason_phrase(reply.status);
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason.empty() ? "Unknown" : reason);
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    if (reply.huge_length) {
        if (!reply.chunked) out += fmt::format("Content-Length: {}\r\n", *reply.huge_length);
        out += reply.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
        if (!send_all(client, out)) return false;
        // Only one piece is kept in memory however long the declared body is; without a scripted
        // body it is 64 KiB of spaces.
        const std::string piece = reply.body.empty() ? std::string(65536, ' ') : reply.body;
        std::uint64_t sent = 0;
        bool whole = true;
        while (sent < *reply.huge_length) {
            // The first piece goes out at once; the pause comes only between pieces.
            if (reply.trickle_every && sent > 0) {
                std::unique_lock lock(mu_);
                if (cv_.wait_for(lock, *reply.trickle_every, [this] { return stopping_; })) {
                    whole = false;
                    break;
                }
            }
            // The last piece is cut to fit: a length of 100000 in pieces of 65536 goes out as
            // 65536 and then 34464.
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(piece.size(), *reply.huge_length - sent));
            std::string frame = reply.chunked ? fmt::format("{:x}\r\n", n) : std::string();
            frame.append(piece, 0, n);
            if (reply.chunked) frame += "\r\n";
            if (!send_all(client, frame)) {
                whole = false;
                break;
            }
            sent += n;
            std::lock_guard lock(mu_);
            // Counts body bytes only, without chunk framing, and only after the whole piece was
            // handed to the socket.
            huge_sent_ += n;
            if (stopping_) {
                whole = false;
                break;
            }
        }
        // The closing chunk is sent only after the full length; a reply broken off must not look
        // finished.
        if (whole && reply.chunked) whole = send_all(client, "0\r\n\r\n");
        {
            std::lock_guard lock(mu_);
            // Counted whether the body was completed or cut short, so a test can wait for the
            // server to notice a client that hung up.
            ++huge_ended_;
        }
        cv_.notify_all();
        return whole;
    }
    if (reply.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
    } else {
        out += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
    }
    // Measured before the body is added; the trickle and pause code below use it to find where the
    // body begins.
    const std::size_t head_size = out.size();
    // The declared length stays that of the full body, so a cut shows as a body that is
    // incomplete: 10 bytes with close_after = 4 announce 10 and deliver 4.
    std::size_t body_bytes = reply.body.size();
    if (reply.stall_after) body_bytes = std::min(body_bytes, *reply.stall_after);
    if (reply.close_after) body_bytes = std::min(body_bytes, *reply.close_after);
    const std::string_view body = std::string_view(reply.body).substr(0, body_bytes);
    if (reply.chunked) {
        // Chunks of at most 4 KiB, so a reader sees the body arrive in pieces.
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            const auto piece = body.substr(at, 4096);
            out += fmt::format("{:x}\r\n", piece.size());
            out += piece;
            out += "\r\n";
        }
        // With chunked coding there is no declared length, so leaving out the closing chunk is
        // what tells the client that the body was cut.
        if (body_bytes == reply.body.size()) out += "0\r\n\r\n";
    } else {
        out += body;
    }
    if (reply.trickle_every) {
        if (!send_all(client, std::string_view(out).substr(0, head_size))) return false;
        // The head went out whole; from here each byte waits its turn, and in chunked coding that
        // includes the framing bytes.
        for (std::size_t at = head_size; at < out.size(); ++at) {
            {
                std::unique_lock lock(mu_);
                if (cv_.wait_for(lock, *reply.trickle_every, [this] { return stopping_; }))
                    return false;
            }
            if (!send_all(client, std::string_view(out).substr(at, 1))) return false;
        }
        return true;
    }
    if (reply.pause_after) {
        // The head and the first bytes, a pause, then the rest.
        const std::size_t first = head_size + std::min(*reply.pause_after, out.size() - head_size);
        if (!send_all(client, std::string_view(out).substr(0, first))) return false;
        {
            std::unique_lock lock(mu_);
            if (cv_.wait_for(lock, reply.pause_for, [this] { return stopping_; })) return false;
        }
        out.erase(0, first);
    }
    if (!send_all(client, out)) return false;
    if (reply.stall_after) {
        std::unique_lock lock(mu_);
        // There is no time limit here: the client has to give up by itself, and this thread stays
        // until the destructor wakes it.
        cv_.wait(lock, [this] { return stopping_; });
        return false;
    }
    return !reply.close_after.has_value();
}

}  // namespace tavo::cloud::testing
