/*
 * Posts envelopes over HTTP from one worker thread per HttpTransport. send appends to queue_ and
 * wakes run, which takes envelopes in order and hands each to post; flush waits until the queue is
 * empty and no post is under way. mu_ guards queue_, sending_, all_sent_ and stopping_, while the
 * const members are read without it.
 */
#include "engine/crash_handler/http_transport.hpp"

#include <curl/curl.h>

#include <mutex>
#include <utility>

#include "base/concurrency/thread_name.hpp"

namespace tavo::engine::crash_handler {
namespace {

// How long one post may take; the sender thread must not hang on a dead service.
constexpr long kPostTimeoutMs = 30000;
constexpr long kConnectTimeoutMs = 10000;

// Returning the full byte count tells curl the body was consumed; a smaller number would fail the
// transfer, and without a callback curl would write the body to stdout.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> HttpTransport::proxy_for(const ClientOptions& options,
                                                    std::string_view scheme) {
    if (scheme == "https" && options.https_proxy) return options.https_proxy;
    return options.http_proxy;
}

HttpTransport::HttpTransport(std::string url, std::string auth_header,
                             std::optional<std::string> proxy, bool verify_tls)
    : url_(std::move(url)),
      auth_header_(std::move(auth_header)),
      proxy_(std::move(proxy)),
      verify_tls_(verify_tls) {
    // Global set-up comes before the sender thread makes its first curl handle, and the thread
    // starts last because run uses the other members at once.
    init_curl_once();
    thread_ = std::thread([this] { run(); });
}

// Envelopes already queued are still posted before the join returns, so destruction can block:
// three of them to a host that never answers a connection take about 3 x 10 s.
HttpTransport::~HttpTransport() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void HttpTransport::send(std::string envelope) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        queue_.push_back(std::move(envelope));
    }
    wake_.notify_one();
}

bool HttpTransport::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // A timeout leaves all_sent_ as it was for the next flush. A drain resets it: if one of two
    // posts fails, this flush returns false and the next one, with nothing new queued, returns
    // true.
    const bool drained =
        idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
    return drained && std::exchange(all_sent_, true);
}

void HttpTransport::run() {
    base::name_current_thread("crash-report-sender");
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping with nothing left
        std::string envelope = std::move(queue_.front());
        queue_.pop_front();
        // Set before the lock is released; otherwise flush would see an empty queue and report a
        // drain while the last envelope is still being posted.
        sending_ = true;
        lock.unlock();
        const bool sent = post(envelope);
        lock.lock();
        if (!sent) all_sent_ = false;
        sending_ = false;
        if (queue_.empty()) idle_.notify_all();
        if (stopping_ && queue_.empty()) return;
    }
}

bool HttpTransport::post(const std::string& envelope) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth_header_).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps this pointer without copying the data, so the envelope must outlive
    // curl_easy_perform; the explicit size lets it hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kPostTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    // The proxy comes from the client's options only; an empty one means none.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");
    if (!verify_tls_) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Redirects are not followed, so a 302 counts as a failure, as does a timeout. The envelope is
    // not queued again.
    return code == CURLE_OK && status >= 200 && status < 300;
}

base::Result<std::shared_ptr<Transport>> make_transport(const ClientOptions& options) {
    if (options.endpoint.empty()) return std::shared_ptr<Transport>();
    auto dsn = Dsn::parse(options.endpoint);
    if (!dsn.ok()) return std::move(dsn).error();
    return std::shared_ptr<Transport>(std::make_shared<HttpTransport>(
        dsn->envelope_url(), dsn->auth_header(options.release),
        HttpTransport::proxy_for(options, dsn->scheme), options.verify_tls));
}

}  // namespace tavo::engine::crash_handler
