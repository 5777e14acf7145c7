// A stand-in for the engine: listens on 127.0.0.1 at the port named by
// TAVO_STUB_ENGINE_PORT and answers GET /projects with an empty list. With
// TAVO_STUB_ENGINE_MODE=exit it ends at once without listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main() {
    const char* mode = std::getenv("TAVO_STUB_ENGINE_MODE");
    if (mode != nullptr && std::strcmp(mode, "exit") == 0) return 3;
    const char* port_text = std::getenv("TAVO_STUB_ENGINE_PORT");
    if (port_text == nullptr) return 2;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port_text)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    if (::listen(fd, 16) != 0) return 1;
    for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        const ssize_t n = ::read(c, buf, sizeof buf);
        const std::string request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::string body = request.rfind("GET /projects", 0) == 0 ? "{\"data\":[]}" : "{}";
        const std::string status =
            request.rfind("GET /projects", 0) == 0 ? "200 OK" : "404 Not Found";
        const std::string reply = "HTTP/1.1 " + status +
                                  "\r\nContent-Type: application/vnd.api+json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                  body;
        (void)::write(c, reply.data(), reply.size());
        ::close(c);
    }
}
