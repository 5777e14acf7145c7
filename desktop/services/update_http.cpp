/*
 * Runs one blocking HTTP exchange through libcurl and hands the answer to the caller's callbacks.
 * `http_exchange` refuses an address that `is_allowed_http_url` rejects, sets up a curl handle and
 * lets `curl_easy_perform` drive `on_header`, `on_body` and `on_progress`. These share one
 * `Transfer`, which holds the headers back until the final status is known, then passes them on
 * through `send_status` ahead of the body. A callback that ends the exchange leaves `stopped` set,
 * and `http_exchange` looks at that flag before curl's own result.
 */
#include "desktop/services/update_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core/unicode.hpp"

namespace tavo::desktop {

namespace {

// The host of an http(s) URL's authority, with its brackets for IPv6; empty when it has
// a user part or none at all.
std::string_view url_host(std::string_view rest) {
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        return authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool is_loopback_http(std::string_view url) {
    if (!starts_with_ascii_icase(url, "http://")) return false;
    const std::string_view host = url_host(url.substr(7));
    // The whole host is compared, not a prefix, so `localhost.example.com` does not count as this
    // machine.
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// State of a single exchange, reached by curl's callbacks through their user pointer. The pointers
// are borrowed from `http_exchange`, which keeps their targets alive while curl runs.
struct Transfer {
    const HttpRequest* request = nullptr;
    const HttpStream* stream = nullptr;
    CURL* curl = nullptr;
    bool status_sent = false;
    bool stopped = false;
    long status = 0;
    // The headers of the answer being read; an interim or redirecting answer's are dropped
    // when the next status line comes.
    std::vector<std::pair<std::string, std::string>> headers{};

    // Reports the headers and status at most once, however often it is called: from the blank
    // header line, from a body chunk, or after the transfer. Later calls just tell whether the
    // exchange may go on, which is also false after `on_progress` stopped it.
    bool send_status() {
        if (status_sent) return !stopped;
        status_sent = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (stream->on_header)
            for (const auto& [name, value] : headers) stream->on_header(name, value);
        if (stream->on_status && !stream->on_status(status)) stopped = true;
        return !stopped;
    }

    void keep_header(std::string_view line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            headers.clear();
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string name = ascii_lowercase(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        headers.emplace_back(std::move(name), std::string(value));
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line != "\r\n" && line != "\n") t->keep_header(line);
    // The blank line after a final answer's headers: its status is known now.
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        const bool redirect = t->request->follow_redirects && code >= 300 && code < 400;
        // Codes below 200 are interim: with 100 followed by 200, just the 200 is reported.
        // Returning 0 instead of the byte count makes curl abort the transfer.
        if (code >= 200 && !redirect && !t->send_status()) return 0;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Covers an answer whose status `on_header` held back, such as a 3xx without a redirect
    // target; the status still precedes the first chunk.
    if (!t->send_status()) return 0;
    if (t->stream->on_chunk && !t->stream->on_chunk(std::string_view(data, size * count))) {
        t->stopped = true;
        return 0;
    }
    return size * count;
}

// Curl calls this repeatedly during the transfer, also while no data arrives, so `should_stop`
// must be quick. A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->should_stop && t->request->should_stop()) {
        t->stopped = true;
        return 1;
    }
    return 0;
}

}  // namespace

bool is_allowed_http_url(std::string_view url) {
    // Refuses spaces, control characters, DEL and backslashes anywhere in the URL. The cast
    // matters where `char` is signed: bytes from 0x80 up would otherwise be negative and be
    // refused too.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\') return false;
    if (starts_with_ascii_icase(url, "https://")) return !url_host(url.substr(8)).empty();
    return is_loopback_http(url);
}

std::string url_without_query(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

HttpOutcome http_exchange(const HttpRequest& request, const HttpStream& stream) {
    HttpOutcome out;
    if (!is_allowed_http_url(request.url)) {
        out.failure = HttpFailure::Send;
        out.error = "refused address: only https is allowed";
        return out;
    }
    // Global setup runs once per process, on the first allowed exchange, and its result is kept:
    // after a failure each later call ends in the error below.
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_ready ? curl_easy_init() : nullptr,
                                                  curl_easy_cleanup);
    if (!handle) {
        out.failure = HttpFailure::Send;
        out.error = "cannot set up the HTTP client";
        return out;
    }
    CURL* curl = handle.get();
    Transfer t{&request, &stream, curl};
    char error_text[CURL_ERROR_SIZE] = {};

    curl_slist* headers = nullptr;
    for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    // An empty `Expect:` removes the header curl may add to larger posts, which would make it wait
    // for a 100 answer before sending the body.
    if (request.method == "POST") headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(headers, &curl_slist_free_all);

    const char* protocols = is_loopback_http(request.url) ? "http" : "https";
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    // Applies to redirects even when the first address is loopback http, so such a service can
    // redirect to https but not to another http address.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    // Keeps curl from using signals for timeouts, which matters when exchanges run on threads
    // other than the main one.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    if (request.total_limit.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
    if (request.connect_limit.count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_limit.count()));
    if (request.read_limit.count() > 0) {
        // Fewer than one byte a second for that long: the answer has stalled.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.read_limit.count()));
    }
    if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    // A method other than `POST` is sent as curl's default GET, without the body.
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Curl keeps this pointer without copying, so `request.body` must stay unchanged until the
        // transfer ends. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Curl skips the progress callback by default; without this line `should_stop` would not be
    // polled.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(curl);
    out.status = t.status;
    // Checked before `rc`, because a callback's abort also makes curl return an error, which would
    // otherwise be reported as `Send` or `Body`.
    if (t.stopped) {
        out.failure = HttpFailure::Stopped;
        return out;
    }
    if (rc != CURLE_OK) {
        // A status already reported means the body broke off; otherwise no final answer was
        // delivered, as with too many redirects, and `out.status` stays 0.
        out.failure = t.status_sent ? HttpFailure::Body : HttpFailure::Send;
        out.error = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc);
        while (!out.error.empty() && (out.error.back() == '\n' || out.error.back() == ' '))
            out.error.pop_back();
        return out;
    }
    // An answer without a body: its status is known only now.
    if (!t.send_status()) out.failure = HttpFailure::Stopped;
    // Read again because `send_status` may have set it just now.
    out.status = t.status;
    return out;
}

}  // namespace tavo::desktop
