/*
 * Takes one prepared preview through registration, PUT and confirmation, and records the result in
 * the database. upload_image wraps the whole run and lists it as under way; upload_steps does the
 * work in order, resuming from an address kept by an earlier run when there is one. The address is
 * stored before the PUT, and the uploaded mark is set only after the service confirms, so an
 * interrupted run can go on where it stopped. The stop token is checked before each of these
 * stages, while the confirmation runs as a detached coroutine that can outlive its scan.
 * Registration and confirmation can wait for a new sign-in after a 401.
 */
#include "engine/scan/project/cloud/upload_protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <source_location>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "cloud/url_ext.hpp"
#include "data/asset.hpp"
#include "engine/util/test_hold.hpp"
#include "query/cloud_registrations.hpp"
#include "query/scan_status.hpp"

namespace tavo::engine::scan::project::cloud {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ::tavo::cloud::CloudApiError;
using ::tavo::cloud::ConditionalUploadOutcome;
using Clock = std::chrono::steady_clock;

constexpr const char* kProtocolTarget = "tavo_revera_engin::scan::project::cloud::upload";
constexpr const char* kMarkTarget = "tavo_revera_engin::scan::project::cloud";

// Skips the write when the level is off for the target. The message and fields are built by the
// caller before this check, so their cost is paid either way.
void log_protocol(base::log::Level level, const char* target, std::string message,
                  base::log::Fields fields) {
    if (!base::log::enabled(level, target)) return;
    base::log::write(level, target, std::move(message), std::move(fields),
                     std::source_location::current());
}

// Whole milliseconds since `since`, rounded down, as text for a log field: 1999.9 ms gives "1999".
std::string elapsed_ms(Clock::time_point since) {
    const auto now = Clock::now();
    if (now < since) return "0";
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// Suspends the coroutine without blocking its thread. The timer lives in the coroutine's frame,
// and a cancellation ends the wait early with an exception, so the caller's loop does not go on to
// another try.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// An error without a status, where no HTTP answer was had, is not a client error, so
// confirm_attempts tries again after it.
bool is_client_error(const CloudApiError& error) {
    const auto status = error.status();
    return status && *status >= 400 && *status <= 499;
}

// The service refused the call's token: it expired, or the user signed out meanwhile.
bool unauthorized(const CloudApiError& error) { return error.status() == std::uint16_t{401}; }
// Finds the CloudApiError inside a general error. upload_steps needs this because confirm_attempts
// has already converted the service's error and added context to it.
bool unauthorized(const base::Error& error) {
    const auto* cloud = error.find_kind<CloudApiError>();
    return cloud != nullptr && unauthorized(*cloud);
}

// Two ids give "[a, b]" and an empty list gives "[]".
std::string id_list(const std::vector<base::Uuid>& ids) {
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto& id : ids) texts.push_back(id.to_hyphenated());
    return fmt::format("[{}]", fmt::join(texts, ", "));
}

// One PUT attempt, bounded by the time its size may take.
asio::awaitable<base::Result<ConditionalUploadOutcome>> put_once(
    const ::tavo::cloud::CloudApi& api, const std::string& url,
    const std::vector<std::uint8_t>& bytes, const CloudTimings& timings) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return base::Error(fmt::format("bad presigned URL: {}", redact_query(url)));
    // Each attempt sends its own copy, so `bytes` stays whole for the next one.
    std::string body(bytes.begin(), bytes.end());
    auto request = api.put_conditional_pre_signed_upload(
        boost::urls::url(*parsed), "image/jpeg", bytes.size(),
        ::tavo::cloud::http::RequestBody::bytes(std::move(body)));
    // With the default timings, 300,000 bytes at 16,384 bytes per second come to 18 s, which the
    // floor raises to 30 s; 1,000,000 bytes get 61 s.
    const auto deadline = put_deadline(bytes.size(), timings);
    asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
    // The first of the two to finish cancels the other, and the index tells which it was: 0 for
    // the request, 1 for the time limit. A request that returns an error result has finished too,
    // so its error is passed on at once and does not wait for the limit.
    auto raced = co_await (std::move(request) || limit.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
        co_return base::Error(fmt::format(
            "preview PUT of {} bytes did not complete within {}s; treating as a dropped "
            "connection",
            bytes.size(), std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
    }
    co_return std::get<0>(std::move(raced));
}

}  // namespace

// Nothing checks for an id already listed: adding one twice lists its name twice, until remove
// drops both.
void UploadsUnderWay::add(const base::Uuid& id, std::string name) {
    std::lock_guard lock(mu_);
    uploads_.emplace_back(id, std::move(name));
}

// Removes every entry with this id. An id that is not listed changes nothing, so the call may come
// even when add did not.
void UploadsUnderWay::remove(const base::Uuid& id) {
    std::lock_guard lock(mu_);
    std::erase_if(uploads_, [&](const auto& upload) { return upload.first == id; });
}

// Copies the names under the lock, in the order they were added, so the caller can use them while
// uploads come and go.
std::vector<std::string> UploadsUnderWay::names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(uploads_.size());
    for (const auto& upload : uploads_) out.push_back(upload.second);
    return out;
}

// Replaces each query, from its question mark up to a space, quote, closing bracket or line end,
// and keeps that ending character: "(a.jpg?k=1) failed" becomes "(a.jpg?<redacted>) failed". A
// further question mark inside a query is swallowed with it. Any question mark counts, so plain
// prose is cut the same way.
std::string redact_query(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '?') {
            out.push_back(c);
            ++i;
            continue;
        }
        out += "?<redacted>";
        ++i;
        while (i < text.size()) {
            const char d = text[i];
            if (d == ' ' || d == '"' || d == '\'' || d == ')' || d == '\n') break;
            ++i;
        }
    }
    // A store's error text may quote the signature with no "?" before it.
    return ::tavo::cloud::mask_signatures(out);
}

// Names for the log, which differ from the enumerators: Uploaded is "Stored" and UrlRejected is
// "Rejected". The last return serves a value outside the enumeration.
std::string_view outcome_name(ConditionalUploadOutcome outcome) {
    switch (outcome) {
        case ConditionalUploadOutcome::Uploaded:
            return "Stored";
        case ConditionalUploadOutcome::AlreadyPresent:
            return "AlreadyPresent";
        case ConditionalUploadOutcome::UrlRejected:
            return "Rejected";
    }
    return "Unknown";
}

::tavo::cloud::CloudImageRegistration registration_for(const PreparedPreview& preview) {
    ::tavo::cloud::CloudImageRegistration registration;
    registration.id = preview.asset_id;
    registration.file_name = preview.file_name;
    // Without a capture time the field is left as the registration's own default; nothing is made
    // up here.
    if (preview.capture_time)
        registration.capture_time = base::format_rfc3339(*preview.capture_time);
    // The service is sent JSON object text in either case: an exif value that is not an object,
    // such as null, becomes "{}".
    registration.exif_json = preview.exif.is_object() ? preview.exif.dump() : std::string("{}");
    // This is the length of the encoded upload preview, the same bytes put_preview sends, so the
    // registered size and the PUT's size agree.
    registration.size_bytes = preview.jpeg.size();
    return registration;
}

// Returns the upload address for this image. A failed call is tried again as far as MakingRetries
// allows, while a successful reply that lacks the address is a final error.
asio::awaitable<base::Result<std::string>> register_image(const ::tavo::cloud::CloudApi& api,
                                                          const base::Uuid& cloud_project_id,
                                                          const PreparedPreview& preview,
                                                          const CloudTimings& timings,
                                                          const SignInRenewal& renew) {
    const auto image_id = preview.asset_id.to_hyphenated();
    // Made once, outside the loop, so the counts and the growing pause carry over from try to try.
    // A round repeated after a new sign-in does not go through it and uses up none of the tries.
    MakingRetries retries(timings.retry_delay, timings);
    for (;;) {
        const auto started = Clock::now();
        // Read before the call so that renew is told which sign-in was refused. Read afterwards,
        // it could already be a newer one.
        const std::string authorization = api.authorization_header();
        std::vector<::tavo::cloud::CloudImageRegistration> images{registration_for(preview)};
        auto reply =
            co_await api.register_cloud_project_images(cloud_project_id, std::move(images));
        if (reply.ok()) {
            log_protocol(base::log::Level::Info, kProtocolTarget, "Registered image",
                         {{"cloud_project_id", cloud_project_id.to_hyphenated()},
                          {"image_id", image_id},
                          {"elapsed_ms", elapsed_ms(started)}});
            // The image is looked up by its id, not by its place in the reply, and an entry with
            // an empty address does not count.
            for (const auto& registered : reply.value()) {
                if (registered.id == preview.asset_id && !registered.upload_url.empty())
                    co_return registered.upload_url;
            }
            co_return base::Error(
                fmt::format("registration returned no upload URL for image {}", image_id));
        }
        auto error = std::move(reply).error();
        if (unauthorized(error) && renew) {
            log_protocol(
                base::log::Level::Info, kProtocolTarget,
                "Register refused for the sign-in; waiting for a new one",
                {{"cloud_project_id", cloud_project_id.to_hyphenated()}, {"image_id", image_id}});
            // When no new sign-in comes, the refusal falls through to the ordinary handling below.
            if (co_await renew(authorization)) continue;
        }
        const auto outcome = ::tavo::cloud::call_outcome(error);
        // Taken before another() counts this failure, so it is the number of the attempt that just
        // failed: 1 the first time.
        const int tried = retries.tries();
        // With failures that were all NotTaken, five more tries follow the first. The sixth
        // failure raises the count to 6, over the limit of 5, and the message says 6 attempts. A
        // second Unknown failure ends the loop as well.
        if (!retries.another(outcome)) {
            if (outcome == ::tavo::cloud::CallOutcome::Refused) {
                co_return error.to_error().context(fmt::format(
                    "registering image {} ({})", image_id,
                    preview.file_name.empty() ? std::string("no file name") : preview.file_name));
            }
            co_return error.to_error().context(fmt::format(
                "registering image {} still failing after {} attempts", image_id, tried));
        }
        // With the default timings the pauses grow as 500, 1000, 2000, 4000 and 8000 ms. A
        // Retry-After of 3 s on the first failure gives 3000 ms, and the next pause still starts
        // from 1000.
        const auto wait = retries.pause(error.retry_after(), timings);
        // The photo is registered under its own id, so a second try after a lost reply
        // names the same image on the service, never a new one.
        log_protocol(base::log::Level::Warn, kProtocolTarget,
                     outcome == ::tavo::cloud::CallOutcome::Unknown
                         ? "Register failed, and the service may have taken it; trying once more"
                         : "Register failed; retrying",
                     {{"cloud_project_id", cloud_project_id.to_hyphenated()},
                      {"image_id", image_id},
                      {"attempt", std::to_string(tried)},
                      {"pause_ms", std::to_string(wait.count())},
                      {"error", error.to_error().chain()}});
        co_await pause(wait);
    }
}

// Tries again after any error, with a fixed delay between attempts. A rejected address is not an
// error here but an outcome, returned at once, because sending to the same address again would not
// help; upload_steps answers it with a new registration.
asio::awaitable<base::Result<ConditionalUploadOutcome>> put_preview(
    const ::tavo::cloud::CloudApi& api, const std::string& url,
    const std::vector<std::uint8_t>& bytes, const CloudTimings& timings) {
    std::string last;
    for (int attempt = 1; attempt <= kPutAttempts; ++attempt) {
        auto outcome = co_await put_once(api, url, bytes, timings);
        if (outcome.ok()) co_return *outcome;
        // The cause chain may quote the address; only its redacted text goes on.
        last = redact_query(outcome.error().chain());
        log_protocol(base::log::Level::Warn, kProtocolTarget, "Preview PUT failed; retrying",
                     {{"attempt", std::to_string(attempt)}, {"error", last}});
        if (attempt < kPutAttempts) co_await pause(timings.retry_delay);
    }
    // Built from the redacted text alone instead of wrapping the last error, whose chain could
    // carry the signed address into logs and the project's error.
    co_return base::Error(
        fmt::format("preview PUT still failing after {} attempts: {}", kPutAttempts, last));
}

namespace {

// The confirmation's attempts; once `abandoned` is set (the scan that wanted it is gone),
// no further attempt is made.
asio::awaitable<base::Result<void>> confirm_attempts(const ::tavo::cloud::CloudApi& api,
                                                     const base::Uuid& cloud_project_id,
                                                     const std::vector<base::Uuid>& image_ids,
                                                     const CloudTimings& timings,
                                                     const std::atomic<bool>* abandoned) {
    std::optional<CloudApiError> last;
    for (int attempt = 1; attempt <= kConfirmAttempts; ++attempt) {
        const auto started = Clock::now();
        auto reply = co_await api.mark_cloud_project_images_uploaded(cloud_project_id, image_ids);
        if (reply.ok()) {
            // A successful reply lists the ids the service would not take, so an empty list means
            // all were confirmed. A listed id ends the confirmation without another attempt.
            if (!reply.value().empty()) {
                co_return base::Error(
                    fmt::format("upload confirm rejected image ids the service refused to enqueue "
                                "(unregistered, or no object found in S3): {}",
                                id_list(reply.value())));
            }
            log_protocol(base::log::Level::Info, kProtocolTarget, "Confirmed uploads",
                         {{"cloud_project_id", cloud_project_id.to_hyphenated()},
                          {"confirmed", std::to_string(image_ids.size())},
                          {"elapsed_ms", elapsed_ms(started)}});
            co_return base::ok();
        }
        auto error = std::move(reply).error();
        // A status from 400 to 499 ends the attempts at once. That includes 401, which
        // upload_steps recognises in the returned error and answers by renewing the sign-in.
        if (is_client_error(error)) {
            co_return error.to_error().context(
                fmt::format("confirming upload of {}", id_list(image_ids)));
        }
        log_protocol(base::log::Level::Warn, kProtocolTarget, "Upload confirm failed; retrying",
                     {{"cloud_project_id", cloud_project_id.to_hyphenated()},
                      {"attempt", std::to_string(attempt)},
                      {"error", error.to_error().chain()}});
        last = std::move(error);
        // The flag is read on both sides of the pause: before it, so as not to wait for nothing,
        // and after it, because the scan may leave during the wait.
        if (abandoned != nullptr && abandoned->load()) break;
        if (attempt < kConfirmAttempts) co_await pause(timings.retry_delay);
        if (abandoned != nullptr && abandoned->load()) break;
    }
    // Reached only after a failed attempt has filled `last`, which relies on kConfirmAttempts
    // being at least 1.
    co_return last->to_error().context(
        fmt::format("upload confirm still failing after {} attempts", kConfirmAttempts));
}

// The confirmation of one photo and its mark, run apart from the scan that asked for them:
// a scan cancelled while the service's answer is on the way still records what the
// service took, so that no later scan registers and confirms the photo again. Once the
// scan is gone, a failed attempt is not tried again.
asio::awaitable<void> confirm_and_mark(std::shared_ptr<const ::tavo::cloud::CloudApi> api,
                                       base::Uuid cloud_project_id, base::Uuid asset_id,
                                       ::tavo::db::ConnectionPool pool, CloudTimings timings,
                                       std::shared_ptr<std::atomic<bool>> abandoned,
                                       base::oneshot::Sender<base::Result<void>> done) {
    // The arguments are taken by value or as shared pointers because this coroutine may run on
    // after the frame that started it is gone.
    const std::vector<base::Uuid> ids{asset_id};
    auto confirmed =
        co_await confirm_attempts(*api, cloud_project_id, ids, timings, abandoned.get());
    // The mark is made before the result is sent, so a caller that receives success finds the
    // photo already marked. A database failure here replaces the service's success and is reported
    // as the result.
    if (confirmed.ok()) confirmed = mark_cloud_uploaded(pool, asset_id);
    done.send(std::move(confirmed));
}

// Sets the flag when the awaiting scan leaves, cancelled or not.
struct Abandon {
    // Shared with the detached confirmation, since either side may end first.
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true); }
};

}  // namespace

// Three results are possible: an address to resume with, an empty optional when the image has to
// be registered, or an error when the database fails.
base::Result<std::optional<std::string>> kept_upload_url(::tavo::db::ConnectionPool& pool,
                                                         const base::Uuid& asset_id,
                                                         const base::Uuid& cloud_project_id) {
    TAVO_TRY(auto conn, pool.get());
    TAVO_TRY(auto kept, query::cloud_registrations::upload_url(*conn, asset_id, cloud_project_id));
    if (!kept) return kept;
    // An address past its expiry is of no use to anyone, and is a signature not worth
    // keeping: it is forgotten, and the photo registered again for a fresh one.
    const auto expiry = ::tavo::cloud::signed_url_expiry(*kept);
    // An address whose expiry cannot be read is returned as it is. If the store then rejects it,
    // upload_steps registers the image again.
    if (expiry && *expiry <= std::chrono::system_clock::now()) {
        TAVO_TRY_VOID(query::cloud_registrations::forget(*conn, asset_id));
        log_protocol(base::log::Level::Info, kProtocolTarget,
                     "The kept upload address expired; registering the image again",
                     {{"cloud_project_id", cloud_project_id.to_hyphenated()},
                      {"image_id", asset_id.to_hyphenated()}});
        return std::optional<std::string>();
    }
    return kept;
}

// Called after each successful registration and before the PUT that uses the address, so a run
// that dies during the PUT leaves something to resume from.
base::Result<void> keep_upload_url(::tavo::db::ConnectionPool& pool, const base::Uuid& asset_id,
                                   const base::Uuid& cloud_project_id, const std::string& url) {
    TAVO_TRY(auto conn, pool.get());
    return query::cloud_registrations::store(*conn, asset_id, cloud_project_id, url);
}

base::Result<void> mark_cloud_uploaded(::tavo::db::ConnectionPool& pool,
                                       const base::Uuid& asset_id) {
    TAVO_TRY(auto conn, pool.get());
    const base::Uuid ids[] = {asset_id};
    // The status bit comes before the address is forgotten. If the second step fails, the photo is
    // marked and an unneeded address remains; the other way round, a failure between them could
    // leave neither, and the photo would be registered again.
    TAVO_TRY_VOID(
        query::scan_status::add_asset_status_bits(*conn, ids, data::AssetStatus::CLOUD_UPLOADED));
    // Confirmed, the photo is never uploaded to this project again: its address is not
    // needed any more.
    TAVO_TRY_VOID(query::cloud_registrations::forget(*conn, asset_id));
    log_protocol(base::log::Level::Debug, kMarkTarget, "Marked assets as CLOUD_UPLOADED",
                 {{"count", "1"}});
    return base::ok();
}

namespace {

// The end of an upload whose scan stopped before its next call to the service. The stop can
// come while an answer is on its way and before the scan's cancellation reaches the upload,
// which would otherwise make that next call for a project already deleted.
base::Error stopped_before(std::string_view step, const base::Uuid& cloud_project_id,
                           const std::string& image_id) {
    // Logged as information, since a stop is an ordinary end, yet returned as an error so the
    // upload is not counted as done.
    log_protocol(base::log::Level::Info, kProtocolTarget, "Upload stopped",
                 {{"cloud_project_id", cloud_project_id.to_hyphenated()},
                  {"image_id", image_id},
                  {"before", std::string(step)}});
    return base::Error(fmt::format("the upload of image {} was stopped before {}", image_id, step));
}

// Returns the number of preview bytes on success. `preview` and `renew` are references into the
// frame of upload_image, which waits for this coroutine and so keeps them alive.
asio::awaitable<base::Result<std::uint64_t>> upload_steps(
    const PreparedPreview& preview, std::shared_ptr<const ::tavo::cloud::CloudApi> api,
    base::Uuid cloud_project_id, ::tavo::db::ConnectionPool pool, CloudTimings timings,
    base::StopToken stop, const SignInRenewal& renew) {
    const auto image_id = preview.asset_id.to_hyphenated();

    // A photo registered before a stop or a kill goes on with the address it was given:
    // the service is never asked to register it twice.
    auto kept = kept_upload_url(pool, preview.asset_id, cloud_project_id);
    if (!kept.ok()) {
        co_return std::move(kept).error().context(
            fmt::format("reading the kept upload address of image {}", image_id));
    }
    std::string url;
    if (*kept) {
        log_protocol(
            base::log::Level::Info, kProtocolTarget,
            "Resuming the upload of an image registered before",
            {{"cloud_project_id", cloud_project_id.to_hyphenated()}, {"image_id", image_id}});
        url = std::move(**kept);
    } else {
        if (stop.stop_requested())
            co_return stopped_before("its registration", cloud_project_id, image_id);
        auto registered = co_await register_image(*api, cloud_project_id, preview, timings, renew);
        if (!registered.ok()) co_return std::move(registered).error();
        url = std::move(*registered);
        // Failing to keep the address ends the upload before its PUT, though the image is by now
        // registered on the service.
        auto keeping = keep_upload_url(pool, preview.asset_id, cloud_project_id, url);
        if (!keeping.ok()) {
            co_return std::move(keeping).error().context(
                fmt::format("keeping the upload address of image {}", image_id));
        }
    }
    if (stop.stop_requested()) co_return stopped_before("its PUT", cloud_project_id, image_id);
    const auto started = Clock::now();
    auto outcome = co_await put_preview(*api, url, preview.jpeg, timings);
    if (!outcome.ok()) co_return std::move(outcome).error();
    // Common for a resumed upload whose kept address is no longer accepted. The image is
    // registered afresh once; a second rejection is final. Uploaded and AlreadyPresent both go on
    // to the confirmation.
    if (*outcome == ConditionalUploadOutcome::UrlRejected) {
        log_protocol(
            base::log::Level::Warn, kProtocolTarget,
            "Presigned upload URL rejected; re-registering for a fresh one",
            {{"cloud_project_id", cloud_project_id.to_hyphenated()}, {"image_id", image_id}});
        if (stop.stop_requested())
            co_return stopped_before("its registration", cloud_project_id, image_id);
        auto fresh = co_await register_image(*api, cloud_project_id, preview, timings, renew);
        if (!fresh.ok()) co_return std::move(fresh).error();
        auto keeping = keep_upload_url(pool, preview.asset_id, cloud_project_id, *fresh);
        if (!keeping.ok()) {
            co_return std::move(keeping).error().context(
                fmt::format("keeping the upload address of image {}", image_id));
        }
        if (stop.stop_requested()) co_return stopped_before("its PUT", cloud_project_id, image_id);
        outcome = co_await put_preview(*api, *fresh, preview.jpeg, timings);
        if (!outcome.ok()) co_return std::move(outcome).error();
        if (*outcome == ConditionalUploadOutcome::UrlRejected) {
            co_return base::Error(fmt::format(
                "preview upload for image {} still rejected after re-registering for a fresh "
                "presigned URL",
                image_id));
        }
    }
    // `started` was taken before the first PUT, so after a rejected address the time covers the
    // new registration and the second PUT too.
    log_protocol(base::log::Level::Info, kProtocolTarget, "Preview PUT finished",
                 {{"image_id", image_id},
                  {"outcome", std::string(outcome_name(*outcome))},
                  {"bytes", std::to_string(preview.jpeg.size())},
                  {"elapsed_ms", elapsed_ms(started)}});

    // A test holds the upload here, at the moment where a stop can catch it.
    co_await util::test_hold("cloud_preview_put_answered", stop);
    // Above all here: the confirmation outlives its scan (see confirm_and_mark), so one
    // begun after the stop would still reach the service for a project already deleted.
    for (;;) {
        if (stop.stop_requested())
            co_return stopped_before("its confirmation", cloud_project_id, image_id);
        const std::string authorization = api->authorization_header();
        // One per round. Its destructor sets the flag however the round is left, including when a
        // cancellation unwinds the wait below; the confirmation then makes no further attempts but
        // can still record an answer that is on its way.
        Abandon leaving{std::make_shared<std::atomic<bool>>(false)};
        auto [done, confirmation] = base::oneshot::channel<base::Result<void>>();
        // Spawned detached, so cancelling this coroutine does not cancel the confirmation.
        // Awaiting it directly would lose the mark for a photo the service had already accepted.
        asio::co_spawn(co_await asio::this_coro::executor,
                       confirm_and_mark(api, cloud_project_id, preview.asset_id, pool, timings,
                                        leaving.flag, std::move(done)),
                       asio::detached);
        auto confirmed = co_await base::async_recv(confirmation);
        // Two layers of result: the outer one fails when the channel closes with nothing sent, the
        // inner one is the confirmation's own success or error.
        if (!confirmed.ok())
            co_return base::Error("the upload confirmation ended without a result");
        if (confirmed->ok()) break;
        // A confirmation refused for the sign-in is asked again once there is a new one.
        if (renew && unauthorized(confirmed->error())) {
            log_protocol(
                base::log::Level::Info, kProtocolTarget,
                "Upload confirm refused for the sign-in; waiting for a new one",
                {{"cloud_project_id", cloud_project_id.to_hyphenated()}, {"image_id", image_id}});
            // Each new sign-in starts a full round with a fresh flag and channel, after another
            // look at the stop token. There is no limit on rounds while renew keeps returning
            // true.
            if (co_await renew(authorization)) continue;
        }
        co_return std::move(*confirmed).error();
    }
    co_return static_cast<std::uint64_t>(preview.jpeg.size());
}

}  // namespace

asio::awaitable<base::Result<std::uint64_t>> upload_image(
    base::Result<PreparedPreview> input, std::shared_ptr<const ::tavo::cloud::CloudApi> api,
    base::Uuid cloud_project_id, ::tavo::db::ConnectionPool pool, CloudTimings timings,
    base::StopToken stop, SignInRenewal renew, std::shared_ptr<UploadsUnderWay> under_way) {
    // A preview that failed to prepare passes its error on unchanged and is never listed as under
    // way.
    if (!input.ok()) co_return std::move(input).error();
    // Takes the upload off the list on every way out, whether success, error or a cancelled
    // coroutine. It is built before add is called, which is harmless because removing an unlisted
    // id does nothing.
    struct Listed {
        std::shared_ptr<UploadsUnderWay> list;
        base::Uuid id;
        ~Listed() {
            if (list) list->remove(id);
        }
    } listed{under_way, input->asset_id};
    // The list is optional. A photo without a usable file name is shown by its id, as in the error
    // text below.
    if (under_way) {
        under_way->add(input->asset_id, input->file_name.empty() ? input->asset_id.to_hyphenated()
                                                                 : input->file_name);
    }
    auto uploaded = co_await upload_steps(*input, std::move(api), cloud_project_id, std::move(pool),
                                          std::move(timings), std::move(stop), renew);
    if (uploaded.ok()) co_return uploaded;
    // The error names the photo, for it ends up in the project's own error.
    co_return std::move(uploaded).error().context(
        fmt::format("uploading {}",
                    input->file_name.empty() ? input->asset_id.to_hyphenated() : input->file_name));
}

}  // namespace tavo::engine::scan::project::cloud
