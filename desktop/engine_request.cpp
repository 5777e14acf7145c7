#include "desktop/engine_request.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "desktop/engine_child.hpp"

namespace tavo::desktop {

namespace {

constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};

bool allowed_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find("//") != std::string_view::npos) return false;
    for (const char c : path)
        if (c == '@' || c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == '\0') return false;
    return true;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

base::Error send_failure(std::string_view error) {
    return base::Error(fmt::format("Không gửi được yêu cầu tới Tavo Revera Engine: {}", error));
}

}  // namespace

base::Result<nlohmann::json> tavo_engine_request(std::string_view method, std::string_view path,
                                                 const std::optional<nlohmann::json>& body) {
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
        return base::Error("Phương thức HTTP không hợp lệ");
    if (!allowed_path(path)) return base::Error("Đường dẫn Tavo Revera Engine không được phép");

    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return send_failure("curl_global_init failed");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return send_failure("curl_easy_init failed");

    const std::string url = fmt::format("http://127.0.0.1:{}{}", engine_settings().port, path);
    const std::string method_text(method);
    const std::string payload = body ? body->dump() : std::string();
    std::string received;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/vnd.api+json");
    headers = curl_slist_append(headers, "Accept: application/vnd.api+json");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            &curl_slist_free_all);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kEngineRequestSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return send_failure(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    nlohmann::json parsed = nlohmann::json::parse(received, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
    return nlohmann::json{{"status", status}, {"body", std::move(parsed)}};
}

}  // namespace tavo::desktop
