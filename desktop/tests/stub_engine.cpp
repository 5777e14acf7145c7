// A stand-in for the engine. It listens on 127.0.0.1 at the port of `--address` (else of
// TAVO_STUB_ENGINE_PORT) and answers one request per connection:
//   GET /projects                 200 {"data":[]}
//   /projects/echo...             200, the request as seen: method, target, content type, body
//   /projects/empty               204 without a body
//   /projects/image               200 image bytes
//   /projects/missing             404 JSON:API error document
//   GET /assets/{id}/faces        200 {"data":[]}
//   GET /capabilities             200, people_filter unavailable for want of its model
//   anything else                 404 {}
// HEAD is answered as GET without the body.
// With TAVO_STUB_ENGINE_RECORD set it first writes its arguments, its environment and
// whether its standard input is a pipe to that file as JSON; TAVO_STUB_ENGINE_STARTS names a
// file that gets one line per start. TAVO_STUB_ENGINE_MODE=exit
// ends at once, =silent never listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

namespace {

void record(const char* file, int argc, char** argv) {
    nlohmann::json out;
    out["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) out["argv"].push_back(argv[i]);
    out["env"] = nlohmann::json::object();
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Splitting at the first equals sign keeps later ones in the value: A=b=c gives the name A
        // and the value b=c.
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            out["env"][std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    struct stat st{};
    out["stdin_is_pipe"] = ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
    // Tests for a character device, which /dev/null is and a pipe or regular file is not.
    out["stdout_is_null"] = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
    // Written under another name and then renamed, so a test polling for the file sees either
    // nothing or the whole JSON. The unnamed stream is closed at the end of its statement, before
    // the rename.
    const std::string temp = std::string(file) + ".tmp";
    std::ofstream(temp) << out.dump();
    std::rename(temp.c_str(), file);
}

int port_from(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--address") == 0) {
            const char* colon = std::strrchr(argv[i + 1], ':');
            if (colon != nullptr) return std::atoi(colon + 1);
        }
    }
    const char* port_text = std::getenv("TAVO_STUB_ENGINE_PORT");
    return port_text != nullptr ? std::atoi(port_text) : -1;
}

std::string answer(int status, std::string_view type, const std::string& body) {
    // Only three statuses are used here; any number other than 200 and 204 would be sent with the
    // reason "Not Found".
    const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Not Found";
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (!type.empty()) reply += "Content-Type: " + std::string(type) + "\r\n";
    // A 204 reply has no body, so it carries no length either and any body passed in is dropped.
    if (status != 204) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return reply + "Connection: close\r\n\r\n" + (status == 204 ? std::string() : body);
}

std::string reply_to(const std::string& request);

// HEAD is answered as GET without the body.
std::string reply_for(const std::string& request) {
    if (!request.starts_with("HEAD ")) return reply_to(request);
    // Five characters are "HEAD " with its space. The rewritten request takes the GET path, and
    // cutting after the blank line keeps the Content-Length of the body that is left out.
    const std::string reply = reply_to("GET " + request.substr(5));
    return reply.substr(0, reply.find("\r\n\r\n") + 4);
}

std::string reply_to(const std::string& request) {
    const auto head_end = request.find("\r\n\r\n");
    // Without a blank line head_end is npos, so the whole text counts as the head and the body is
    // empty.
    const std::string head = request.substr(0, head_end);
    const std::string body = head_end == std::string::npos ? "" : request.substr(head_end + 4);
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    // For "GET /projects?x=1 HTTP/1.1" the spaces are at 3 and 17, which gives a target of 13
    // characters; the path then loses the query and is /projects.
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    constexpr std::string_view kApi = "application/vnd.api+json";
    // Matched by prefix and for every method, so a test can vary the rest of the path, the query
    // and the method and read back what was sent.
    if (path.starts_with("/projects/echo")) {
        nlohmann::json seen{{"method", method}, {"target", target}, {"body", body}};
        seen["content_type"] = nullptr;
        seen["headers"] = nlohmann::json::array();
        std::size_t at = head.find("\r\n");
        // `at` stands on the line break before the next header. The head was cut before its final
        // break, so the last header finds no further one: next becomes npos, the line runs to the
        // end and the loop stops.
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, next - at - 2);
            // Header names are recorded without their values, except the content type, which stays
            // null unless that header is present with this exact spelling.
            seen["headers"].push_back(line.substr(0, line.find(':')));
            if (line.rfind("Content-Type: ", 0) == 0) seen["content_type"] = line.substr(14);
            at = next;
        }
        return answer(200, kApi, seen.dump());
    }
    if (path == "/projects/empty") return answer(204, "", "");
    if (path == "/projects/image") return answer(200, "image/jpeg", "\xFF\xD8\xFF\xE0jpeg");
    if (path == "/projects/missing")
        return answer(404, kApi, R"({"errors":[{"status":"404","title":"Not Found"}]})");
    if (method == "GET" && path == "/capabilities")
        return answer(200, kApi,
                      R"({"data":[{"type":"capability","id":"people_filter","attributes":)"
                      R"({"available":false,"reasons":[{"missing":["face_embedding_v2"]}]}}]})");
    if (method == "GET" &&
        (path == "/projects" || (path.starts_with("/assets/") && path.ends_with("/faces"))))
        return answer(200, kApi, R"({"data":[]})");
    return answer(404, kApi, "{}");
}

// One read may return part of a request, so data is gathered until the blank line and then until
// Content-Length bytes have followed it. A request without that header is complete at the blank
// line. End of input or a read error returns whatever has arrived.
std::string read_request(int c) {
    std::string request;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
        const auto head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::size_t length = 0;
        const auto cl = request.find("Content-Length: ");
        // The position check ignores the same words inside a body. The 16 skipped characters are
        // the header name, colon and space.
        if (cl != std::string::npos && cl < head_end)
            length = std::strtoul(request.c_str() + cl + 16, nullptr, 10);
        if (request.size() >= head_end + 4 + length) break;
    }
    return request;
}

}  // namespace

int main(int argc, char** argv) {
    // Recording comes before the mode is looked at, so a start that exits at once or stays silent
    // still leaves its traces.
    if (const char* file = std::getenv("TAVO_STUB_ENGINE_RECORD")) record(file, argc, argv);
    if (const char* starts = std::getenv("TAVO_STUB_ENGINE_STARTS"))
        std::ofstream(starts, std::ios::app) << "start\n";
    const char* mode = std::getenv("TAVO_STUB_ENGINE_MODE");
    if (mode != nullptr && std::strcmp(mode, "exit") == 0) return 3;
    if (mode != nullptr && std::strcmp(mode, "silent") == 0) {
        // pause returns after a handled signal, so the loop keeps the process alive and silent
        // until a signal ends it.
        for (;;) ::pause();
    }
    const int port = port_from(argc, argv);
    // Exit statuses tell the failures apart: 3 for the exit mode, 2 for no usable port, 1 when
    // bind or listen fails.
    if (port <= 0) return 2;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a restarted stub bind the same port while closed connections of its predecessor still
    // linger in the kernel.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    if (::listen(fd, 16) != 0) return 1;
    // Connections are served one after another, each closed after its single reply. Nothing leaves
    // this loop, so the process ends only by a signal.
    for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        // A client that connects and closes without sending anything produces an empty request,
        // which falls through to the plain 404.
        const std::string reply = reply_for(read_request(c));
        (void)::write(c, reply.data(), reply.size());
        ::close(c);
    }
}
