/*
 * Fetches a URL with libcurl on the calling thread and sorts the outcome into either a plain
 * error, for a failure before any response headers, or a response whose body is itself a result.
 * HttpGetClient keeps a list of idle easy handles: get takes one out, resets and configures it,
 * runs the transfer and puts it back, so concurrent calls each work on their own handle. During
 * the transfer the curl callbacks report to get through an Exchange on its stack. The free
 * functions turn a proxy setting into a URL, check a base URL's scheme and resolve relative
 * references.
 */
#include "edit/style/http_get.hpp"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/http_status.hpp"

namespace tavo::edit::style {
namespace {

// curl_global_init is not thread-safe in every libcurl build, so call_once lets concurrent
// HttpGetClient::create calls run it a single time.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool is_loopback_host(std::string host) {
    host = lower(std::move(host));
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    return host.rfind("127.", 0) == 0;
}

// The state of one transfer, living on get's stack; that is enough because curl_easy_perform makes
// its callbacks before it returns. refused_body and too_large record why on_body stopped, since
// curl reports both as the same write error.
struct Exchange {
    bool only_200 = false;
    long status = 0;
    bool headers_done = false;
    bool refused_body = false;
    bool too_large = false;
    std::size_t max_body = 0;
    std::string body;
    const std::atomic<bool>* abort = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after a 100 Continue, for instance) starts a new response.
        const auto space = line.find(' ');
        // For "HTTP/1.1 404 Not Found" the first space is at index 8 and atol reads 404, stopping
        // at the next space.
        x.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
        x.headers_done = false;
    } else if (line == "\r\n" || line == "\n") {
        // The blank line after a 100 Continue leaves this false, so a connection lost at that
        // point still counts as a failure before the response.
        x.headers_done = x.status >= 200;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    if (x.only_200 && x.status != 200) {
        x.refused_body = true;
        return 0;  // ends the transfer without reading the body
    }
    // Written as a subtraction so that no sum can overflow; it cannot wrap, as body never grows
    // past max_body. With a bound of 10 and 8 bytes held, a chunk of 2 is taken and one of 3 is
    // refused.
    if (size * count > x.max_body - x.body.size()) {
        x.too_large = true;
        return 0;  // ends the transfer: nothing beyond the bound is held
    }
    x.body.append(data, size * count);
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& x = *static_cast<Exchange*>(user);
    // A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which get
    // turns into "request abandoned".
    return x.abort != nullptr && x.abort->load() ? 1 : 0;
}

}  // namespace

std::string HttpGetResponse::status_text() const {
    const auto reason = base::http_reason_phrase(status);
    if (reason.empty()) return std::to_string(status);
    return fmt::format("{} {}", status, reason);
}

base::Result<std::string> proxy_url(const std::string& text) {
    auto usable = [](const std::string& candidate) -> bool {
        auto parsed = boost::urls::parse_absolute_uri(candidate);
        if (!parsed || parsed->host().empty()) return false;
        const auto scheme = lower(std::string(parsed->scheme()));
        return scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
               scheme == "socks5" || scheme == "socks5h";
    };
    if (usable(text)) return text;
    // "127.0.0.1:8080" reads as an absolute URL of scheme "127.0.0.1" only in theory; a
    // text without "://" is a host and port.
    if (text.find("://") == std::string::npos && usable("http://" + text)) {
        return "http://" + text;
    }
    return base::Error::format("invalid proxy URL '{}'", text);
}

base::Result<std::shared_ptr<HttpGetClient>> HttpGetClient::create(HttpGetOptions options) {
    init_curl_once();
    if (options.proxy) {
        auto url = proxy_url(*options.proxy);
        if (!url.ok()) return std::move(url).error();
        options.proxy = *url;
    }
    return std::shared_ptr<HttpGetClient>(new HttpGetClient(std::move(options)));
}

// A handle taken out by a running get is not in idle_, so the client has to outlive its get calls.
HttpGetClient::~HttpGetClient() {
    for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpGetClient::take_handle() const {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            void* h = idle_.back();
            idle_.pop_back();
            return h;
        }
    }
    // Reached with the lock released, so creating a handle does not hold up other requests. The
    // result may be null, which get checks.
    return curl_easy_init();
}

void HttpGetClient::give_back(void* handle) const {
    std::lock_guard lock(mu_);
    idle_.push_back(handle);
}

base::Result<HttpGetResponse> HttpGetClient::get(const std::string& url, bool only_200,
                                                 const std::atomic<bool>* abort) const {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || parsed->host().empty()) {
        return base::Error::format("builder error for url ({}): URL has no host", url);
    }
    CURL* c = static_cast<CURL*>(take_handle());
    if (c == nullptr) return base::Error("could not create an HTTP handle");
    // Clears the options left by the handle's previous request, including pointers to that call's
    // Exchange, but keeps its live connections.
    curl_easy_reset(c);
    Exchange x;
    x.only_200 = only_200;
    x.abort = abort;
    x.max_body = options_.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // Applies to redirect targets alone: the first URL may be http, but a redirect to http ends
    // the transfer with an error.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    if (options_.proxy) {
        curl_easy_setopt(c, CURLOPT_PROXY, options_.proxy->c_str());
    } else {
        // Only the configured proxy is used, never one from the environment.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    // curl calls the progress function only with NOPROGRESS off; without this line abort would
    // have no effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const std::string curl_message =
        error_text[0] != 0 ? std::string(error_text) : std::string(curl_easy_strerror(code));
    // The handle keeps its connections for the next request.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    give_back(c);

    if (code == CURLE_ABORTED_BY_CALLBACK && abort != nullptr && abort->load()) {
        return base::Error("request abandoned");
    }
    HttpGetResponse response;
    response.status = status != 0 ? status : x.status;
    // A reply without a body ends here even when only_200 was asked and the status is another one,
    // so callers still have to look at status.
    if (code == CURLE_OK) {
        response.body = std::move(x.body);
        return response;
    }
    if (x.refused_body) {
        response.body = base::Error("body not read");
        return response;
    }
    if (x.too_large) {
        response.body = base::Error("reply too large")
                            .context(fmt::format("The reply of {} is beyond {} bytes", url,
                                                 options_.max_body_bytes));
        return response;
    }
    // No complete response header block arrived, so there is no response to hand out and the
    // failure is the call's own error.
    if (!x.headers_done || response.status == 0) {
        return base::Error::format("error sending request for url ({}): {}", url, curl_message);
    }
    response.body = base::Error::format("error decoding response body: {}", curl_message);
    return response;
}

base::Result<void> check_secure_base_url(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return base::Error::format("'{}' is not an absolute URL", url);
    const auto scheme = lower(std::string(parsed->scheme()));
    if (scheme == "https") return base::ok();
    if (scheme == "http" && is_loopback_host(std::string(parsed->host()))) return base::ok();
    return base::Error::format(
        "'{}' must use https (plain http is accepted only for a loopback address)", url);
}

base::Result<std::string> resolve_url(const std::string& base, const std::string& reference) {
    auto b = boost::urls::parse_absolute_uri(base);
    if (!b) return base::Error(b.error().message()).context("relative URL without a base");
    if (b->host().empty() && !b->has_authority()) {
        return base::Error("relative URL with a cannot-be-a-base base");
    }
    auto r = boost::urls::parse_uri_reference(reference);
    if (!r) return base::Error(r.error().message()).context("invalid relative URL");
    boost::urls::url out;
    auto done = boost::urls::resolve(*b, *r, out);
    if (!done) return base::Error(done.error().message()).context("could not resolve URL");
    return std::string(out.buffer());
}

}  // namespace tavo::edit::style
