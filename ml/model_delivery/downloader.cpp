/*
 * Downloads run through three layers: a coroutine that repeats failed attempts, a coroutine that
 * puts one attempt on the blocking pool, and a blocking function that drives libcurl. Within an
 * attempt each redirect hop gets a fresh Exchange, through which the header, body and progress
 * callbacks report back; the header callback decides from the status whether a partial file is
 * opened, and the body callback hashes and writes. After a 2xx reply the file is flushed, synced,
 * compared in size and digest, and only then renamed over the destination.
 */
#include "ml/model_delivery/downloader.hpp"

#include <arpa/inet.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/http_status.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "base/utf8.hpp"

namespace tavo::ml::model_delivery {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::model_delivery::downloader";
// One MiB, 1,048,576 bytes. libcurl hands over much smaller chunks, and collecting them keeps the
// number of write calls down.
constexpr std::size_t kWriteBuffer = 1 << 20;

// Reads errno as it stands, so it has to be called before another system call, such as the unlink
// of a partial file, can replace the value.
base::Error downloader_os_error() {
    return os_error(std::error_code(errno, std::generic_category()));
}

// Global set-up is not thread-safe in every libcurl build, hence the once flag.
// DownloadClient::build calls this before it creates a client, so set-up precedes the transfers.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes ASCII letters only, whatever the locale; schemes and host names are compared without
// regard to case.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Scheme, host and port of an absolute http(s) URL; none for anything else.
std::optional<DownloadClient::Origin> origin_of(std::string_view url) {
    // Uses libcurl's own URL parser, so the decision about the token reads a URL the same way as
    // the transfer that follows.
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<DownloadClient::Origin> out;
    const std::string text(url);
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an https URL
        // without a port and one with :443 give equal origins.
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out = DownloadClient::Origin{lower(scheme), lower(host), port};
        }
        // The parts are allocated by libcurl; curl_free accepts the null of a part that was not
        // obtained.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// Plain http is trusted only on this machine: `localhost`, ::1, or an IPv4 literal in
// 127.0.0.0/8. A name that merely begins with "127." is anyone's host name.
bool is_loopback_host(std::string_view host) {
    // The URL parser leaves the brackets around an IPv6 host, so the literal is compared with
    // them.
    if (host == "localhost" || host == "[::1]") return true;
    const std::string text(host);
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    return (ntohl(addr.s_addr) >> 24) == 127;
}

// The server's own phrase is used only for a status without a known one; with neither, the number
// stands alone.
std::string status_text(long status, const std::string& server_reason) {
    std::string_view reason = base::http_reason_phrase(status);
    if (reason.empty()) reason = server_reason;
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Other 3xx codes, such as 304, are not followed and count as refused.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One HTTP exchange's state, shared with libcurl's callbacks.
struct Exchange {
    // Both pointers borrow from the caller's frame, which must outlive the transfer.
    const std::filesystem::path* partial = nullptr;
    const std::atomic<bool>* abort = nullptr;
    long status = 0;
    std::string reason;
    bool headers_done = false;
    bool discard_body = false;    // a redirect's body
    bool refused_status = false;  // a final status outside 2xx
    // A callback can only tell libcurl to stop, which comes back as a generic write error; the
    // real cause is kept here for the caller to report.
    std::optional<base::Error> create_error;
    std::optional<base::Error> write_error;
    // Owned. Opened at the end of a 2xx header block and closed by hand before the final checks,
    // or by the destructor on an early return.
    int fd = -1;
    std::vector<char> buffer;
    Sha256 sha;
    // Bytes received and hashed; runs ahead of the disk while the buffer holds data.
    std::uint64_t count = 0;

    ~Exchange() {
        if (fd >= 0) ::close(fd);
    }

    // A write may take only part of the data or be interrupted by a signal, so this loops until
    // nothing is left. On failure errno still holds the cause.
    bool write_all(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Empties the buffer even when the write fails, because both callers then give up the
    // transfer.
    bool flush_buffer() {
        const bool ok = write_all(buffer.data(), buffer.size());
        buffer.clear();
        return ok;
    }
};

// libcurl calls this for one header line at a time. The outcome is decided at the blank line that
// ends the block; returning a number other than the line's length stops the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": a new response starts (an interim one may come first).
        x.status = 0;
        x.reason.clear();
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            x.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
            // Skips the three digits and the space: "404 Not Found" leaves "Not Found". HTTP/2
            // sends no phrase, which leaves the reason empty.
            if (rest.size() > 4) {
                std::string_view reason = rest.substr(4);
                while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'))
                    reason.remove_suffix(1);
                x.reason = std::string(reason);
            }
        }
        return line.size();
    }
    if (line != "\r\n" && line != "\n") return line.size();
    if (x.status < 200) return line.size();  // end of an interim response
    x.headers_done = true;
    if (x.status >= 200 && x.status < 300) {
        // Opened only for a success status, so neither a redirect nor an error reply creates a
        // partial file.
        x.fd = ::open(x.partial->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      base::kPrivateFileMode);
        if (x.fd < 0) {
            x.create_error = downloader_os_error().context(
                fmt::format("Failed to create partial file {}", x.partial->string()));
            return 0;
        }
        x.buffer.reserve(kWriteBuffer);
        return line.size();
    }
    // Accepting the header lets the exchange end normally, so that the target can be asked for
    // afterwards; on_body drops the bytes.
    if (is_redirect(x.status)) {
        x.discard_body = true;
        return line.size();
    }
    // Zero stops the transfer here, before the error page's body is fetched.
    x.refused_status = true;
    return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (x.discard_body) return n;
    if (x.fd < 0) return 0;
    // Hash and count are taken on arrival, so they cover the body in order however the writes are
    // grouped.
    x.sha.update(data, n);
    x.count += n;
    // Flushing before the append keeps the buffer within its reserved size. With 1,040,000 bytes
    // held, a chunk of 16,384 would make 1,056,384, above 1,048,576: the held bytes are written
    // and the chunk starts the next batch.
    if (x.buffer.size() + n > kWriteBuffer) {
        if (!x.flush_buffer()) {
            x.write_error = downloader_os_error().context("Failed to write chunk");
            return 0;
        }
    }
    // The buffer is empty whenever this branch is taken, so writing past it cannot put bytes out
    // of order.
    if (n >= kWriteBuffer) {
        if (!x.write_all(data, n)) {
            x.write_error = downloader_os_error().context("Failed to write chunk");
            return 0;
        }
    } else {
        x.buffer.insert(x.buffer.end(), data, data + n);
    }
    return n;
}

// libcurl also calls this while no data arrives, so a stalled transfer notices the flag too.
// Non-zero ends it with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& x = *static_cast<Exchange*>(user);
    return x.abort->load() ? 1 : 0;
}

// Owns the handle and the header list. libcurl only borrows the list, so it has to live as long as
// the transfer.
struct CurlHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

}  // namespace

// Fails only on a malformed token. Without a token, or with a base URL that may not receive one,
// the client still works and sends no authorization. The result is const, so downloads on several
// threads can share it without a lock.
base::Result<std::shared_ptr<const DownloadClient>> DownloadClient::build(
    std::string_view base_url, std::optional<std::string> token, DownloadClientOptions options) {
    init_curl_once();
    std::shared_ptr<DownloadClient> client(new DownloadClient());
    client->options_ = options;
    if (token) {
        const bool valid = std::none_of(token->begin(), token->end(), [](char c) {
            // Where char is signed, a byte from 0x80 up would be negative, fall below 0x20 and be
            // refused; the cast lets such bytes pass.
            const auto b = static_cast<unsigned char>(c);
            return (b < 0x20 && b != '\t') || b == 0x7f;
        });
        if (!valid) {
            return base::Error(
                "Failed to build the model download client: ARTIFACTS_AUTH_TOKEN is not a valid "
                "header value (it holds a control character)");
        }
        // A base URL that cannot be parsed yields no origin and takes the warning branch as well.
        // Origin and header are set together or not at all.
        const auto origin = origin_of(base_url);
        if (origin && (origin->scheme == "https" ||
                       (origin->scheme == "http" && is_loopback_host(origin->host)))) {
            client->token_origin_ = origin;
            client->authorization_ = "Authorization: Bearer " + *token;
        } else {
            TAVO_WARN("tavo_revera_engin::model_delivery",
                      "Artifacts base URL {} is not https — downloads go without the artifact "
                      "token",
                      std::string(base_url));
        }
    }
    return std::shared_ptr<const DownloadClient>(std::move(client));
}

// All three parts must match, so another port, or plain http on the same host, also goes without
// the token.
bool DownloadClient::sends_token_to(std::string_view url) const {
    if (!authorization_ || !token_origin_) return false;
    const auto origin = origin_of(url);
    return origin && *origin == *token_origin_;
}

// For "a.nml" and process 42 this gives "a.nml.42.partial". The process id keeps two processes
// from writing the same file, and the shared folder lets the final rename stay within one file
// system.
std::filesystem::path partial_path(const std::filesystem::path& destination, long pid) {
    std::string name = destination.filename().string();
    if (!base::is_valid_utf8(name)) name = "model";
    return destination.parent_path() / fmt::format("{}.{}.partial", name, pid);
}

base::Result<void> download_component_blocking(const PendingDownload& download,
                                               const DownloadClient& client,
                                               std::string_view base_url,
                                               const std::atomic<bool>& abort) {
    namespace fs = std::filesystem;
    const fs::path parent = download.destination.parent_path();
    std::error_code ec = base::make_private_folder(parent);
    if (ec) {
        return os_error(ec).context(fmt::format("Failed to create parent dir {}", parent.string()));
    }
    // A leftover of that name is removed first: the mode given to open applies only to a file it
    // creates, so an old one would keep its own permissions.
    const fs::path partial = partial_path(download.destination, static_cast<long>(::getpid()));
    ::unlink(partial.c_str());
    const std::string url = download_url(base_url, download.path);
    TAVO_INFO(kTarget, "Downloading {} from {}", download.destination.string(), url);

    const auto& options = client.options();
    // One deadline covers the redirect hops together; each hop gets what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + options.total_timeout;
    auto discard_partial = [&] { ::unlink(partial.c_str()); };
    // Changes from hop to hop, while the error messages keep naming the first URL.
    std::string current = url;
    for (int hop = 0;; ++hop) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a zero from reaching CURLOPT_TIMEOUT_MS below, where it would mean no limit.
        if (remaining.count() <= 0) {
            return base::Error("operation timed out")
                .context(fmt::format("HTTP request to {} failed", url));
        }
        // New for each hop, so status, hash and count start afresh. Declared before the handle and
        // thus destroyed after it, which keeps the callbacks' pointer valid for the handle's whole
        // life.
        Exchange x;
        x.partial = &partial;
        x.abort = &abort;
        CurlHandle h;
        if (h.curl == nullptr) {
            return base::Error("could not create a transfer")
                .context(fmt::format("HTTP request to {} failed", url));
        }
        char error_text[CURL_ERROR_SIZE] = {0};
        // Redirects are followed here, hop by hop, so that the token is only ever attached
        // to a request for the configured artifacts host.
        if (client.sends_token_to(current) && client.authorization_header()) {
            h.headers = curl_slist_append(h.headers, client.authorization_header()->c_str());
        }
        CURL* c = h.curl;
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        // Keeps libcurl from using signals for its timeouts, which would not suit a process with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min(options.connect_timeout, remaining).count()));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
        // The progress callback is called only when progress is switched on; without this line the
        // abort flag would go unread.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
        const CURLcode code = curl_easy_perform(c);
        const auto curl_error = [&] {
            return base::Error(error_text[0] != 0 ? std::string(error_text)
                                                  : std::string(curl_easy_strerror(code)));
        };
        // The order of these checks matters: a stop requested by on_header or on_body also arrives
        // as a libcurl error, so the recorded causes are looked at before libcurl's own text.
        if (code != CURLE_OK) {
            if (x.create_error) return *x.create_error;
            if (x.refused_status) {
                return base::Error::format("HTTP {} for {}", status_text(x.status, x.reason), url);
            }
            if (code == CURLE_ABORTED_BY_CALLBACK && abort.load()) {
                // Dropped by its caller: what is on disk stays as it is.
                return base::Error("download abandoned");
            }
            if (x.write_error) {
                x.buffer.clear();
                discard_partial();
                return *x.write_error;
            }
            // Before the headers are complete the request itself failed, as with name lookup,
            // connection or TLS; later failures are reported as a broken body.
            if (!x.headers_done) {
                return curl_error().context(fmt::format("HTTP request to {} failed", url));
            }
            if (x.fd >= 0) discard_partial();
            return curl_error().context("Failed to read chunk from response");
        }
        if (is_redirect(x.status)) {
            char* location = nullptr;
            // libcurl resolves a relative Location against the current URL, so this is absolute.
            // The string belongs to the handle and has to be copied before the next hop destroys
            // it.
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
            // With the default of 10, hops 0 to 9 may be followed, so an eleventh request is made
            // but its redirect is refused.
            if (location != nullptr && hop < options.max_redirects) {
                current = location;
                continue;
            }
            if (location != nullptr) {
                return base::Error("too many redirects")
                    .context(fmt::format("HTTP request to {} failed", url));
            }
        }
        // A redirect that names no target ends up here and is reported by its status.
        if (x.status < 200 || x.status >= 300 || x.fd < 0) {
            return base::Error::format("HTTP {} for {}", status_text(x.status, x.reason), url);
        }
        // The whole file reaches the disk before it can take the destination's place.
        if (!x.flush_buffer() || ::fsync(x.fd) != 0) {
            // Built before the unlink, which could overwrite errno.
            auto error = downloader_os_error().context("Failed to flush partial file");
            discard_partial();
            return error;
        }
        ::close(x.fd);
        // Keeps the destructor from closing the number again, when another thread may already have
        // been given it.
        x.fd = -1;
        // Size goes first: a cut-off or wrong file gets the clearer message and needs no digest
        // comparison.
        if (x.count != download.size) {
            discard_partial();
            return base::Error::format("Size mismatch: got {} bytes, manifest says {}", x.count,
                                       download.size);
        }
        const std::string digest = hex_digest(x.sha.finish());
        if (!digest_matches(digest, download.sha256)) {
            discard_partial();
            return base::Error::format("sha256 mismatch: got {}, expected {}", digest,
                                       download.sha256);
        }
        // rename replaces an existing destination in one step, so a reader finds either the old
        // file or the complete new one.
        if (::rename(partial.c_str(), download.destination.c_str()) != 0) {
            return downloader_os_error().context(fmt::format(
                "Failed to rename {} to {}", partial.string(), download.destination.string()));
        }
        TAVO_DEBUG(kTarget, "Download of {} complete", download.destination.string());
        return {};
    }
}

boost::asio::awaitable<base::Result<void>> download_component(
    PendingDownload download, std::shared_ptr<const DownloadClient> client, std::string base_url,
    base::BlockingPool& pool) {
    auto abort = std::make_shared<std::atomic<bool>>(false);
    // Whether the transfer ends or this step is dropped, the flag is set when the step
    // goes; a transfer still running then stops at its next progress check.
    struct AbortWhenGone {
        std::shared_ptr<std::atomic<bool>> flag;
        ~AbortWhenGone() { flag->store(true); }
    } guard{abort};
    // The job owns its copies and a share of the flag, because it may still be running on the pool
    // after this coroutine's frame is gone.
    auto job = [download = std::move(download), client = std::move(client),
                base_url = std::move(base_url),
                abort] { return download_component_blocking(download, *client, base_url, *abort); };
    auto result = co_await base::run_blocking(pool, std::move(job), "model-download");
    co_return result;
}

// The timer lives in the coroutine's frame. A cancelled wait throws, so the caller's retry loop is
// left and not resumed early.
boost::asio::awaitable<void> TimerSleeper::sleep(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Failures are not told apart: a 404 is retried like a lost connection. With the defaults there
// are 4 fast and 3 keepalive attempts, with 2 + 8 + 30 + 3 × 300 = 940 seconds of waiting between
// them. The context is held by reference and must outlive the coroutine.
boost::asio::awaitable<DownloadOutcome> download_with_retries(PendingDownload download,
                                                              const DownloadContext& context) {
    const RetryPolicy& policy = context.policy;
    int attempt = 1;
    for (;;) {
        auto step = download_component(download, context.client, context.base_url, *context.pool);
        auto result = co_await std::move(step);
        if (result.ok()) co_return DownloadOutcome::Succeeded;
        TAVO_WARN(kTarget, "Download of {} failed (attempt {}): {}", download.id, attempt,
                  result.error().message());
        // Tested after the attempt, so at least one is made whatever the policy says, and no delay
        // follows the last fast one.
        if (attempt >= policy.max_fast_attempts) break;
        if (!policy.delays.empty()) {
            // Attempt 1 waits delays[0], attempt 2 delays[1]; once the list runs out, its last
            // delay is repeated.
            const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(attempt - 1),
                                                        policy.delays.size() - 1);
            co_await context.sleeper->sleep(policy.delays[k]);
        }
        ++attempt;
    }
    // Reached once per call, before the slow attempts begin; the callback may be unset.
    if (context.crash_message) {
        context.crash_message(
            fmt::format("TavoAI_ model download exhausted fast retries: {}", download.id),
            MessageLevel::Warning);
    }
    // Waits before each attempt, since the last fast one has only just failed. The attempt number
    // runs on from the fast ones, 5 to 7 by default.
    for (int i = 0; i < policy.keepalive_attempts; ++i) {
        co_await context.sleeper->sleep(policy.keepalive_interval);
        ++attempt;
        auto step = download_component(download, context.client, context.base_url, *context.pool);
        auto result = co_await std::move(step);
        if (result.ok()) co_return DownloadOutcome::Succeeded;
        TAVO_DEBUG(kTarget, "Keepalive download of {} failed (attempt {}): {}", download.id,
                   attempt, result.error().message());
    }
    TAVO_WARN(kTarget,
              "Giving up on {} after {} attempts this pass — will retry on the next verify pass",
              download.id, attempt);
    co_return DownloadOutcome::GaveUp;
}

}  // namespace tavo::ml::model_delivery
