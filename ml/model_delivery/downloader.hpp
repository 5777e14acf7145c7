#pragma once
// Fetching one component's model file: an HTTP GET of the artifacts base URL joined with
// the component's path, written to a `.partial` file beside the destination while it is
// hashed, checked for size and SHA-256, then renamed into place; and the fixed schedule
// on which failed downloads are tried again.
//
// The artifact token goes only to the configured artifacts host, and only over https (or
// plain http to a loopback address), never to the target of a redirect to another host,
// and never into a log line or an error.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "ml/model_delivery/verifier.hpp"

namespace tavo::ml::model_delivery {

struct DownloadClientOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    // The whole exchange, from connecting until the last byte of the body, redirects
    // included.
    std::chrono::milliseconds total_timeout{600'000};
    int max_redirects = 10;
};

// The HTTP client of one delivery run, shared by every download.
class DownloadClient {
  public:
    // Fails when the token is not a valid header value (a control character other than
    // a horizontal tab); the error never quotes the token.
    static base::Result<std::shared_ptr<const DownloadClient>> build(
        std::string_view base_url, std::optional<std::string> token,
        DownloadClientOptions options = {});

    // Whether a request for `url` carries the token.
    [[nodiscard]] bool sends_token_to(std::string_view url) const;
    [[nodiscard]] const DownloadClientOptions& options() const { return options_; }
    // "Authorization: Bearer …", for the requests that carry it.
    [[nodiscard]] const std::optional<std::string>& authorization_header() const {
        return authorization_;
    }

    struct Origin {
        std::string scheme;
        std::string host;
        std::string port;
        friend bool operator==(const Origin&, const Origin&) = default;
    };

  private:
    DownloadClient() = default;
    DownloadClientOptions options_;
    std::optional<std::string> authorization_;
    std::optional<Origin> token_origin_;
};

// The partial file of a download: the destination's file name, then ".{pid}.partial".
std::filesystem::path partial_path(const std::filesystem::path& destination, long pid);

// One download attempt, blocking. Errors carry the messages of the download's failure
// table ("HTTP {} for {}", "Size mismatch: …", "sha256 mismatch: …", …). Setting `abort`
// ends the transfer at its next progress check and leaves the disk as it is.
base::Result<void> download_component_blocking(const PendingDownload& download,
                                               const DownloadClient& client,
                                               std::string_view base_url,
                                               const std::atomic<bool>& abort);

// The same as a task step: the transfer runs on `pool`; dropping the awaiting coroutine
// (cancellation) abandons it.
boost::asio::awaitable<base::Result<void>> download_component(
    PendingDownload download, std::shared_ptr<const DownloadClient> client, std::string base_url,
    base::BlockingPool& pool);

struct RetryPolicy {
    int max_fast_attempts = 4;
    std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(2), std::chrono::seconds(8),
                                                  std::chrono::seconds(30)};
    int keepalive_attempts = 3;
    std::chrono::milliseconds keepalive_interval{std::chrono::seconds(300)};
};

// Waiting between attempts; tests give one that does not wait.
class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Cancellable like any Asio wait.
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};
// Waits on a steady timer of the calling coroutine's executor.
class TimerSleeper final : public Sleeper {
  public:
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
};

enum class MessageLevel { Warning, Error };
// Sends one message event to the crash-report service; never fails.
using CrashMessage = std::function<void(const std::string& message, MessageLevel level)>;

struct DownloadContext {
    std::shared_ptr<const DownloadClient> client;
    std::string base_url;
    base::BlockingPool* pool = nullptr;
    Sleeper* sleeper = nullptr;
    CrashMessage crash_message;
    RetryPolicy policy;
};

enum class DownloadOutcome { Succeeded, GaveUp };

// Up to `max_fast_attempts` attempts with the delays between them, one crash-report
// message, then up to `keepalive_attempts` more, each after `keepalive_interval`.
boost::asio::awaitable<DownloadOutcome> download_with_retries(PendingDownload download,
                                                              const DownloadContext& context);

}  // namespace tavo::ml::model_delivery
