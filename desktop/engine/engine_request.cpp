#include "desktop/engine/engine_request.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/engine/engine_child.hpp"

namespace tavo::desktop {

namespace {

base::Error path_refused() {
    return base::Error(std::string(ui_text("This Tavo Revera Engine path is not allowed",
                                           "Đường dẫn Tavo Revera Engine không được phép")));
}
base::Error method_refused() {
    return base::Error(
        std::string(ui_text("The HTTP method is not valid", "Phương thức HTTP không hợp lệ")));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decode_once(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;  // fewer than two characters left
        const int hi = hex_digit(text[i + 1]);
        const int lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!base::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// An HTTP token character (RFC 9110, "tchar").
bool token_char(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One request to the engine with its path as given; the callers have checked it.
base::Result<EngineExchange> send_to_engine(const std::string& verb, std::string_view path,
                                            const std::optional<nlohmann::json>& body);

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

base::Error send_failure(std::string_view error) {
    return base::Error(ui_format("Could not send the request to Tavo Revera Engine: {}",
                                 "Không gửi được yêu cầu tới Tavo Revera Engine: {}", error));
}

// The engine's largest replies are a project's photo list: about 500 bytes a photo.
constexpr std::size_t kMaxReplyBytes = 1u << 30;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The process's one client: easy handles that keep their connection to the engine open
// between requests, at most four of them idle.
class EngineHttpClient {
  public:
    static EngineHttpClient& instance() {
        static EngineHttpClient* client = new EngineHttpClient();  // lives to the end
        return *client;
    }

    [[nodiscard]] bool ready() const { return m_ready; }

    CURL* take() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                CURL* handle = m_idle.back();
                m_idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* handle) {
        // A reset keeps the handle's open connection.
        curl_easy_reset(handle);
        {
            std::lock_guard lock(m_mutex);
            if (m_idle.size() < kEngineIdleConnections) {
                m_idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

  private:
    EngineHttpClient() : m_ready(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}

    bool m_ready;
    std::mutex m_mutex;
    std::vector<CURL*> m_idle;
};

}  // namespace

nlohmann::json engine_reply_json(long status, std::string_view body) {
    auto read = base::json::read(body, {kMaxReplyBytes});
    nlohmann::json parsed = read.ok() ? std::move(read).value() : nlohmann::json();
    return nlohmann::json{{"status", static_cast<std::uint64_t>(std::max(0L, status))},
                          {"body", std::move(parsed)}};
}

std::string engine_reply_text(long status, std::string_view body) {
    // A byte-order mark is no JSON whitespace once the body sits inside the answer.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    // Read as engine_reply_json reads it, so that both answers agree, but a record of the
    // listing's photos and of what it includes at a time: the reply is only checked here,
    // and a 20,000-photo listing read whole as a value took hundreds of megabytes of the
    // window's memory, which the allocator kept after.
    const bool is_json =
        base::json::read_streaming(body, {kMaxReplyBytes}, {"data", "included"},
                                   [](std::string_view, std::optional<std::size_t>,
                                      nlohmann::json&&) -> base::Result<void> { return {}; })
            .ok();
    std::string out = fmt::format(R"({{"status":{},"body":)", std::max(0L, status));
    if (is_json)
        out.append(body);
    else
        out.append("null");
    out.push_back('}');
    return out;
}

std::optional<std::string> decode_engine_path(std::string_view text) {
    std::string current(text);
    for (int pass = 0; pass < kEnginePathDecodePasses; ++pass) {
        auto decoded = decode_once(current);
        if (!decoded) return std::nullopt;
        if (*decoded == current) break;
        current = std::move(*decoded);
    }
    return current;
}

bool is_asset_faces_path(std::string_view path) {
    constexpr std::string_view prefix = "/assets/";
    constexpr std::string_view suffix = "/faces";
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
    if (path.size() < prefix.size() + suffix.size()) return false;
    const std::string_view id =
        path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id)
        if (c != '-' && hex_digit(c) < 0) return false;
    return true;
}

bool is_allowed_engine_path(std::string_view method, std::string_view path) {
    if (path == "/projects" || path.starts_with("/projects/")) return true;
    return ascii_upper(method) == "GET" && is_asset_faces_path(path);
}

base::Result<nlohmann::json> tavo_engine_request(std::string_view method, std::string_view path,
                                                 const std::optional<nlohmann::json>& body) {
    TAVO_TRY(EngineExchange reply, tavo_engine_exchange(method, path, body));
    return engine_reply_json(reply.status, reply.body);
}

base::Result<EngineExchange> tavo_engine_exchange(std::string_view method, std::string_view path,
                                                  const std::optional<nlohmann::json>& body) {
    const auto decoded = decode_engine_path(path);
    if (!decoded) return path_refused();
    if (decoded->find("..") != std::string::npos || decoded->find('\\') != std::string::npos ||
        decoded->find('\0') != std::string::npos)
        return path_refused();
    const std::string_view route =
        std::string_view(*decoded).substr(0, decoded->find_first_of("?#"));
    if (!is_allowed_engine_path(method, route)) return path_refused();

    if (method.empty()) return method_refused();
    for (const char c : method)
        if (!token_char(c)) return method_refused();
    return send_to_engine(ascii_upper(method), path, body);
}

base::Result<EngineExchange> engine_capabilities_exchange() {
    return send_to_engine("GET", "/capabilities", std::nullopt);
}

namespace {

base::Result<EngineExchange> send_to_engine(const std::string& verb, std::string_view path,
                                            const std::optional<nlohmann::json>& body) {
    EngineHttpClient& client = EngineHttpClient::instance();
    if (!client.ready()) return send_failure("curl_global_init failed");
    std::unique_ptr<CURL, void (*)(CURL*)> curl(
        client.take(), [](CURL* h) { EngineHttpClient::instance().give_back(h); });
    if (!curl) return send_failure("curl_easy_init failed");

    // The path exactly as the page sent it, not its decoded form.
    const std::string url = fmt::format("http://127.0.0.1:{}{}", engine_settings().port, path);
    const bool has_body = body.has_value() && !body->is_null();
    const std::string payload = has_body ? body->dump() : std::string();
    std::string received;
    curl_slist* headers = nullptr;
    if (has_body) headers = curl_slist_append(headers, "Content-Type: application/vnd.api+json");
    // No "100-continue" round trip before a large body.
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            &curl_slist_free_all);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
    if (verb == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kEngineRequestSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    if (has_body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    // A body that cannot be read to its end (the time limit included) fails the request:
    // a cut answer is never passed on as a complete one.
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return send_failure(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return EngineExchange{status, std::move(received)};
}

}  // namespace

}  // namespace tavo::desktop
