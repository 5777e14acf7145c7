#pragma once
// How one photo reaches a cloud project: it is registered (the service answers with a
// pre-signed upload address), its upload preview is PUT there on condition that nothing
// is stored yet, the upload is confirmed so that the service queues the photo, and the
// photo is marked CLOUD_UPLOADED so that a later scan skips it. The address is kept in the
// database between registration and confirmation, so an upload cut by a kill goes on with
// it at the next start and the service never registers a photo twice. Each call has its own
// bounded retry loop; an address the store refuses is replaced once by registering again.
// No address is ever shown with its query in a log record or an error text.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/cloud_api.hpp"
#include "db/pool.hpp"
#include "engine/scan/project/cloud/timings.hpp"
#include "engine/scan/project/cloud/upload.hpp"

namespace tavo::engine::scan::project::cloud {

inline constexpr int kPutAttempts = 3;
inline constexpr int kConfirmAttempts = 3;

// `text` with the query of every address in it replaced: each "?" and what follows it up
// to the next space, double quote, apostrophe, closing parenthesis or line feed becomes
// "?<redacted>".
std::string redact_query(std::string_view text);

// "Stored", "AlreadyPresent" or "Rejected".
std::string_view outcome_name(::tavo::cloud::ConditionalUploadOutcome outcome);

// The registration of one preview as the service reads it: the capture time as RFC 3339
// in UTC ("+00:00"), left out when unknown; the EXIF object as JSON text; the size of
// the upload preview.
::tavo::cloud::CloudImageRegistration registration_for(const PreparedPreview& preview);

// Waits for a sign-in after the service refused the session's token (`stale`, the
// authorization the refused call carried), the project saying meanwhile that it waits;
// whether a new token came. Empty: a refused token fails the call like any 4xx answer.
using SignInRenewal = std::function<boost::asio::awaitable<bool>(std::string stale)>;

// The photos whose uploads are under way, by file name (their id when they have none), so
// that a scan that gives up can say which uploads stood still.
class UploadsUnderWay {
  public:
    void add(const base::Uuid& id, std::string name);
    void remove(const base::Uuid& id);
    // In the order the uploads began.
    [[nodiscard]] std::vector<std::string> names() const;

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<base::Uuid, std::string>> uploads_;
};

// Registers the preview with the cloud project and returns the upload address the reply
// gives for it. A 401 answer (the token expired) waits for the next sign-in through
// `renew` and tries again, not counting as an attempt. A 4xx answer fails at once ("registering
// image {} ({})", the file name or "no file name"); other failures are tried again after the retry
// delay, three attempts in all ("registering image {} still failing after {} attempts"); a reply
// without an address for the image fails at once ("registration returned no upload URL for image
// {}").
boost::asio::awaitable<base::Result<std::string>> register_image(const ::tavo::cloud::CloudApi& api,
                                                                 const base::Uuid& cloud_project_id,
                                                                 const PreparedPreview& preview,
                                                                 const CloudTimings& timings,
                                                                 const SignInRenewal& renew = {});

// PUTs the bytes to the address with "If-None-Match: *": stored, already there (412) or
// refused (403). An address that does not parse, a transport failure, another status and
// an attempt that does not complete within the PUT limit are tried again after the retry
// delay, three attempts in all; then "preview PUT still failing after 3 attempts: {}" with
// the last error's redacted text and no cause.
boost::asio::awaitable<base::Result<::tavo::cloud::ConditionalUploadOutcome>> put_preview(
    const ::tavo::cloud::CloudApi& api, const std::string& url,
    const std::vector<std::uint8_t>& bytes, const CloudTimings& timings);

// The upload address kept from the photo's registration with `cloud_project_id`, if any.
// Blocking.
base::Result<std::optional<std::string>> kept_upload_url(::tavo::db::ConnectionPool& pool,
                                                         const base::Uuid& asset_id,
                                                         const base::Uuid& cloud_project_id);

// Keeps `url` as the photo's upload address in `cloud_project_id`. Blocking.
base::Result<void> keep_upload_url(::tavo::db::ConnectionPool& pool, const base::Uuid& asset_id,
                                   const base::Uuid& cloud_project_id, const std::string& url);

// Adds CLOUD_UPLOADED to the asset's stored status and forgets its kept address. Blocking.
base::Result<void> mark_cloud_uploaded(::tavo::db::ConnectionPool& pool,
                                       const base::Uuid& asset_id);

// Register (or take the address kept from an earlier registration, kept anew when the
// service gives one), upload (re-registering once for a refused address), confirm and mark
// one preview; returns its byte length. The error of an earlier stage comes back unchanged,
// without a call to the service. Once `stop` fires (the scan that wants the photo is gone,
// its project perhaps deleted) no confirmation is begun: an upload that the stop caught
// with its PUT still on the way ends there, and a confirmation already under way goes on.
// A registration or confirmation refused for an expired token waits for the next sign-in
// through `renew` and goes on.
boost::asio::awaitable<base::Result<std::uint64_t>> upload_image(
    base::Result<PreparedPreview> input, std::shared_ptr<const ::tavo::cloud::CloudApi> api,
    base::Uuid cloud_project_id, ::tavo::db::ConnectionPool pool, CloudTimings timings,
    base::StopToken stop = {}, SignInRenewal renew = {},
    std::shared_ptr<UploadsUnderWay> under_way = nullptr);

}  // namespace tavo::engine::scan::project::cloud
