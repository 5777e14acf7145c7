#include "desktop/services/usage_upload.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "desktop/core/app_shell.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/services/account_state.hpp"
#include "desktop/services/usage_telemetry.hpp"

namespace tavo::desktop {

namespace {

// More of an answer than this is never needed: only `retryAfterSecs` is read.
constexpr std::size_t kAnswerLimit = 64 * 1024;

std::uint64_t system_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool wait_unless_quitting(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (!app_quitting()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(100)));
    }
    return false;
}

bool header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct Answer {
    long status = 0;
    std::string body;
};

std::size_t upload_collect(char* data, std::size_t size, std::size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    const std::size_t n = size * count;
    if (body->size() < kAnswerLimit) body->append(data, std::min(n, kAnswerLimit - body->size()));
    return n;
}

// Posts one batch; none when no answer arrived (connection, time limit, a header that
// cannot be sent).
std::optional<Answer> post_batch(CURL* curl, const std::string& url, const std::string& body,
                                 const AccountRequestCredentials& credentials,
                                 std::chrono::seconds limit) {
    if (!header_safe(credentials.access_token) || !header_safe(credentials.device_key_hash))
        return std::nullopt;
    curl_easy_reset(curl);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    std::string auth = "Authorization: Bearer " + credentials.access_token;
    headers = curl_slist_append(headers, auth.c_str());
    std::string device = "x-device-key-hash: " + credentials.device_key_hash;
    headers = curl_slist_append(headers, device.c_str());
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(headers, &curl_slist_free_all);
    Answer answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    // Credentials go to the configured service only: no redirect is followed.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, upload_collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    const CURLcode rc = curl_easy_perform(curl);
    // The copies of the credentials in the request go as soon as it is sent.
    std::fill(auth.begin(), auth.end(), '\0');
    if (rc != CURLE_OK) return std::nullopt;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

// Each queue change is its own read-modify-write under the file lock; a failed save is
// left for the next run to meet again.
template <typename Change>
void change_queue(UsageTelemetryStore& store, Change change) {
    std::lock_guard lock(store.lock);
    auto queue = load_usage_queue(store.queue_path);
    if (change(queue)) (void)save_usage_queue(store.queue_path, queue);
}

void remove_batch(UsageTelemetryStore& store, const std::string& batch_id) {
    change_queue(store, [&](std::vector<QueuedUsageBatch>& queue) {
        std::erase_if(queue, [&](const QueuedUsageBatch& b) { return b.batch_id == batch_id; });
        return true;
    });
}

std::uint64_t hold_off_seconds(const std::string& body) {
    // An answer cut at its limit reads as no JSON, and the least hold-off stands.
    const auto read = base::json::read(body, {kAnswerLimit});
    if (read.ok() && read->is_object()) {
        const auto& parsed = *read;
        const auto it = parsed.find("retryAfterSecs");
        if (it != parsed.end() && it->is_number_unsigned()) {
            const auto secs = it->get<std::uint64_t>();
            if (secs > kMinRetryAfterSecs) return secs;
        }
    }
    return kMinRetryAfterSecs;
}

struct RunFlag {
    UsageTelemetryStore& store;
    ~RunFlag() { store.upload_running.store(false); }
};

}  // namespace

void upload_usage_batches(UsageTelemetryStore& store, AccountState& account,
                          const UsageUploadSettings& settings) {
    const auto now = settings.now_seconds ? settings.now_seconds : system_seconds;
    const auto wait = settings.wait ? settings.wait : wait_unless_quitting;

    if (!read_telemetry_enabled(store)) return;
    {
        std::lock_guard lock(store.lock);
        if (load_usage_queue(store.queue_path).empty()) return;
    }
    if (now() < store.next_upload_after_secs.load(std::memory_order_acquire)) return;
    bool expected = false;
    if (!store.upload_running.compare_exchange_strong(expected, true)) return;
    const RunFlag running{store};
    // Signed out, nothing can be sent: the run ends before the network library is set up
    // (its global set-up from a late thread raced the process's exit).
    if (!account_request_credentials(account)) return;

    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curl_ready) return;
    std::unique_ptr<CURL, void (*)(CURL*)> client(curl_easy_init(), curl_easy_cleanup);
    if (!client) return;

    for (int iteration = 1; iteration <= kUploadBatchesPerRun; ++iteration) {
        QueuedUsageBatch batch;
        bool was_attempted = false;
        {
            std::lock_guard lock(store.lock);
            auto queue = load_usage_queue(store.queue_path);
            if (queue.empty()) return;
            was_attempted = queue.front().attempted;
            if (!was_attempted) {
                queue.front().attempted = true;
                (void)save_usage_queue(store.queue_path, queue);
            }
            batch = queue.front();
        }
        // Nothing was sent: a batch opened only for this attempt takes counts again.
        const auto reopen = [&] {
            if (was_attempted) return;
            change_queue(store, [&](std::vector<QueuedUsageBatch>& queue) {
                for (auto& b : queue)
                    if (b.batch_id == batch.batch_id) b.attempted = false;
                return true;
            });
        };
        if (iteration > 1 && !wait(settings.pause)) return reopen();
        // The switch may have been turned off while the run waited: each batch asks again.
        if (iteration > 1 && !read_telemetry_enabled(store)) return reopen();

        auto credentials = account_request_credentials(account);
        if (!credentials) return reopen();

        const std::string body = usage_batch_body(batch);
        if (body.size() > kUploadBodyLimit) {
            remove_batch(store, batch.batch_id);
            continue;
        }
        const std::string url = fmt::format("{}/v2/telemetry/usage", credentials->base_url);
        auto answer = post_batch(client.get(), url, body, *credentials, settings.request_limit);
        if (answer && answer->status == 401) {
            // One renewal, then the same body once more with the new token.
            if (!account.renew_session()) return;
            auto renewed = account_request_credentials(account);
            if (!renewed) return;
            credentials->access_token = std::move(renewed->access_token);
            answer = post_batch(client.get(), url, body, *credentials, settings.request_limit);
        }
        if (!answer) return;

        switch (answer->status) {
            case 200:
            case 400:
            case 413:
                remove_batch(store, batch.batch_id);
                continue;
            case 429: {
                const std::uint64_t hold = hold_off_seconds(answer->body);
                const std::uint64_t at = now();
                const std::uint64_t until = at > std::numeric_limits<std::uint64_t>::max() - hold
                                                ? std::numeric_limits<std::uint64_t>::max()
                                                : at + hold;
                store.next_upload_after_secs.store(until, std::memory_order_seq_cst);
                return;
            }
            default:
                return;
        }
    }
}

void upload_usage_batches(const std::shared_ptr<AppHandle>& app) {
    auto store = app->states().get<UsageTelemetryStore>();
    auto account = app->states().get<AccountState>();
    if (!store || !account) return;
    upload_usage_batches(*store, *account);
}

void spawn_usage_upload(const std::shared_ptr<AppHandle>& app) {
    // The run waits on the network and between batches: a blocking thread, never a task
    // worker.
    app->runtime().spawn_blocking([app] { upload_usage_batches(app); });
}

}  // namespace tavo::desktop
