#include "os/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace tavo::os {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view next_field(std::string_view& rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const std::size_t end = std::min(rest.size(), rest.find_first_of(" \t"));
    const std::string_view out = rest.substr(0, end);
    rest.remove_prefix(end);
    return out;
}

std::optional<std::uint64_t> hex_number(std::string_view text, std::uint64_t limit) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    if (value > limit) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> decimal_number(std::string_view text, std::uint64_t limit) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// One row of a socket table: "sl local_address rem_address st queues timer retransmits uid
// timeout inode ...", each address as HEX_ADDRESS:HEX_PORT.
struct Row {
    std::string_view local_address;
    std::uint16_t local_port = 0;
    std::string_view remote_address;
    std::uint16_t remote_port = 0;
    std::string_view state;
    uid_t uid = 0;
    std::uint64_t inode = 0;
};

std::optional<std::pair<std::string_view, std::uint16_t>> split_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = hex_number(text.substr(colon + 1), 0xffff);
    if (!port) return std::nullopt;
    return std::pair{text.substr(0, colon), static_cast<std::uint16_t>(*port)};
}

std::optional<Row> parse_row(std::string_view row) {
    Row out;
    (void)next_field(row);  // "sl:"
    const auto local = split_address(next_field(row));
    const auto remote = split_address(next_field(row));
    out.state = next_field(row);
    (void)next_field(row);  // queues
    (void)next_field(row);  // timer
    (void)next_field(row);  // retransmits
    const auto uid = decimal_number(next_field(row), std::numeric_limits<uid_t>::max());
    (void)next_field(row);  // timeout
    const std::string_view inode_text = next_field(row);
    if (!local || !remote || !uid) return std::nullopt;
    out.local_address = local->first;
    out.local_port = local->second;
    out.remote_address = remote->first;
    out.remote_port = remote->second;
    out.uid = static_cast<uid_t>(*uid);
    out.inode = decimal_number(inode_text, std::numeric_limits<std::uint64_t>::max()).value_or(0);
    return out;
}

// Calls `visit` with each row after the heading until it returns true.
template <typename Visit>
void each_row(std::string_view table, Visit&& visit) {
    std::size_t start = table.find('\n');  // the first line names the columns
    while (start != std::string_view::npos && start < table.size()) {
        const std::size_t end = table.find('\n', start + 1);
        const std::string_view line = table.substr(
            start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        start = end;
        if (const auto row = parse_row(line); row && visit(*row)) return;
    }
}

// The address as the table prints it: each 32-bit word of it as the kernel holds it (in
// this machine's byte order), in eight hex digits. An IPv4 address in the IPv6 table is
// the mapped one.
std::string table_address(const TcpEndpoint& end, bool ipv6_table) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size = 4;
    if (end.v6) {
        bytes = end.address;
        size = 16;
    } else if (ipv6_table) {
        std::memcpy(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
        std::memcpy(bytes.data() + 12, end.address.data(), 4);
        size = 16;
    } else {
        std::memcpy(bytes.data(), end.address.data(), 4);
    }
    std::string out;
    for (std::size_t i = 0; i < size; i += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes.data() + i, 4);
        char text[9];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(word));
        out += text;
    }
    return out;
}

bool same_hex(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto upper = [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; };
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

bool is_ipv6_table(std::string_view table) {
    // Its rows carry 32 hex digits of address; the heading alone does not tell.
    std::optional<bool> wide;
    each_row(table, [&](const Row& row) {
        wide = row.local_address.size() == 32;
        return true;
    });
    return wide.value_or(false);
}

std::optional<std::string> read_table(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// A netlink socket of the calling thread for sock_diag, opened at its first use and kept:
// the accepting side asks once for each connection, and opening a socket each time would
// double what the question costs.
class DiagSocket {
  public:
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() {
        if (fd_ < 0 && !failed_) {
            fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            failed_ = fd_ < 0;
        }
        return fd_;
    }
    std::uint32_t next_sequence() { return ++sequence_; }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
    bool failed_ = false;  // netlink is not to be had here (a sandbox): the tables are read
};

enum class Diag { Found, Absent, Unavailable };

// Asks the kernel for the one socket whose own end is `local` and other end `remote`.
Diag ask_kernel(const TcpEndpoint& local, const TcpEndpoint& remote, uid_t& owner) {
    thread_local DiagSocket diag;
    const int fd = diag.get();
    if (fd < 0) return Diag::Unavailable;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = diag.next_sequence();
    auto& r = message.request;
    r.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_sport = htons(local.port);
    r.id.idiag_dport = htons(remote.port);
    std::memcpy(r.id.idiag_src, local.address.data(), local.v6 ? 16 : 4);
    std::memcpy(r.id.idiag_dst, remote.address.data(), remote.v6 ? 16 : 4);
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) {
        diag.drop();
        return Diag::Unavailable;
    }
    // The kernel answers a single lookup while the request is sent, so the answer is
    // there already and the read never waits. An answer to an earlier question (one whose
    // asker gave up) carries another sequence number and is passed over.
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        ssize_t got;
        do {
            got = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            diag.drop();
            return Diag::Unavailable;
        }
        auto remaining = static_cast<std::size_t>(got);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(h, remaining);
             h = NLMSG_NEXT(h, remaining)) {
            if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Diag::Unavailable;
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // No such socket; any other refusal means the kernel cannot tell here.
                return error->error == -ENOENT ? Diag::Absent : Diag::Unavailable;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (found->id.idiag_sport != r.id.idiag_sport ||
                found->id.idiag_dport != r.id.idiag_dport)
                continue;
            // A socket no process holds any more (closed, or waiting out its time) has no
            // inode, and the kernel gives its uid as 0.
            if (found->idiag_inode == 0) return Diag::Absent;
            owner = static_cast<uid_t>(found->idiag_uid);
            return Diag::Found;
        }
    }
}

}  // namespace

std::optional<TcpEndpoint> tcp_endpoint(const sockaddr* address, socklen_t length) {
    TcpEndpoint out;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        std::memcpy(out.address.data(), &in.sin_addr, 4);
        out.port = ntohs(in.sin_port);
        return out;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        out.port = ntohs(in6.sin6_port);
        if (std::memcmp(&in6.sin6_addr, kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
            std::memcpy(out.address.data(),
                        reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr) + 12, 4);
        } else {
            out.v6 = true;
            std::memcpy(out.address.data(), &in6.sin6_addr, 16);
        }
        return out;
    }
    return std::nullopt;
}

std::optional<uid_t> listening_socket_owner(std::string_view table, std::uint16_t port) {
    std::optional<uid_t> owner;
    each_row(table, [&](const Row& row) {
        if (row.state != "0A" || row.local_port != port) return false;
        owner = row.uid;
        return true;
    });
    return owner;
}

std::optional<uid_t> connected_socket_owner(std::string_view table, const TcpEndpoint& local,
                                            const TcpEndpoint& remote) {
    if (local.v6 != remote.v6) return std::nullopt;
    const bool wide = is_ipv6_table(table);
    if (local.v6 && !wide) return std::nullopt;
    const std::string local_text = table_address(local, wide);
    const std::string remote_text = table_address(remote, wide);
    std::optional<uid_t> owner;
    each_row(table, [&](const Row& row) {
        if (row.local_port != local.port || row.remote_port != remote.port ||
            !same_hex(row.local_address, local_text) || !same_hex(row.remote_address, remote_text))
            return false;
        // Listening ("0A") rows have no other end; a row with no inode is no process's.
        if (row.state != "0A" && row.inode != 0) owner = row.uid;
        return true;
    });
    return owner;
}

std::optional<uid_t> listening_socket_owner(std::uint16_t port) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto table = read_table(path);
        if (!table) continue;
        if (const auto owner = listening_socket_owner(*table, port)) return owner;
    }
    return std::nullopt;
}

std::optional<uid_t> peer_socket_owner(int fd) {
    sockaddr_storage mine{};
    sockaddr_storage theirs{};
    socklen_t mine_length = sizeof mine;
    socklen_t theirs_length = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0)
        return std::nullopt;
    const auto local = tcp_endpoint(reinterpret_cast<const sockaddr*>(&mine), mine_length);
    const auto remote = tcp_endpoint(reinterpret_cast<const sockaddr*>(&theirs), theirs_length);
    if (!local || !remote || local->v6 != remote->v6) return std::nullopt;
    // The socket asked about is the other end's: its own end is our remote one.
    uid_t owner = 0;
    switch (ask_kernel(*remote, *local, owner)) {
        case Diag::Found:
            return owner;
        case Diag::Absent:
            return std::nullopt;
        case Diag::Unavailable:
            break;
    }
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto table = read_table(path);
        if (!table) continue;
        if (const auto found = connected_socket_owner(*table, *remote, *local)) return found;
    }
    return std::nullopt;
}

}  // namespace tavo::os
