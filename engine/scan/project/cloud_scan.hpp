#pragma once
// The assessment of a Cloud project: instead of assessing its photos here, the scan
// creates (or resumes) a cloud project, uploads a preview of every photo the cloud does
// not have yet and seals the cloud project with the project's photo count, while a results
// poller saves the cloud's per-image results as the photos' own assessments and announces
// their scenes. The upload task and the poller run together in the scan's task; the first
// error of either ends both, and whatever was saved or marked so far stays.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/statuses.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/project/cloud/timings.hpp"
#include "engine/scan/project/cloud/upload_protocol.hpp"
#include "engine/scan/project_runner.hpp"

namespace tavo::cloud {
class CloudApi;
}

namespace tavo::engine::scan::project {

inline constexpr const char* kCloudScanTarget = "tavo_revera_engin::scan::project::cloud";
inline constexpr const char* kCloudUploadTarget = "tavo_revera_engin::scan::project::cloud::upload";
inline constexpr const char* kCloudResultsTarget =
    "tavo_revera_engin::scan::project::cloud::results";

// Results pages asked for at once; failures in a row the poller
// stands; the overlap of one results poll with the last; final drain pages and attempts.
inline constexpr std::uint32_t kResultsPageLimit = 500;
inline constexpr std::uint32_t kMaxConsecutiveFailures = 60;
inline constexpr std::chrono::seconds kResultsOverlap{5};
inline constexpr int kDrainPages = 1000;
inline constexpr int kDrainAttempts = 5;

// The status as the service spells it ("pending", "processing" ...), or "none" when it
// has not said.
std::string status_text(const std::optional<::tavo::cloud::CloudProjectStatus>& status);

// The cloud project of `project`: the stored one ("Resuming existing cloud project"), or a
// new one named after the project, stored in the project's row ("Created cloud project").
// A creation that never reached the service (no connection, 429, 503) is tried again up to
// five times, one whose outcome is unknown (no reply, another 5xx) once, with a pause that
// doubles from the retry delay; one refused for the sign-in waits for a new one through
// `renew`.
boost::asio::awaitable<base::Result<base::Uuid>> ensure_cloud_project(
    data::Project& project, const ScanContext& context, const ::tavo::cloud::CloudApi& api,
    const cloud::CloudTimings& timings = {}, const cloud::SignInRenewal& renew = {});

struct CloudUploadInputs {
    std::vector<data::AssetGroup> to_upload;
    base::Uuid cloud_project_id;
    base::Uuid project_id;
    std::uint64_t planned_total = 0;
    std::shared_ptr<const ScanContext> context;
    std::shared_ptr<ScanOrderHandle> scan_order;
    std::shared_ptr<const ::tavo::cloud::CloudApi> api;
    cloud::CloudTimings timings;
    // How a call refused for an expired token waits for the next sign-in; empty: it fails.
    cloud::SignInRenewal renew;
    // Kept up to date with the uploads under way, when given.
    std::shared_ptr<cloud::UploadsUnderWay> under_way;
};

// Uploads every photo in the project's sort order from the viewed one, adds METADATAREAD
// to the project, seals the cloud project with `planned_total` (409 and other 4xx answers
// end at once; other failures are tried again after the seal pause, 30 attempts in all)
// and logs a summary. The first photo that fails ends it with that photo's error.
boost::asio::awaitable<base::Result<void>> run_cloud_upload(CloudUploadInputs inputs);

struct CloudResultsInputs {
    std::shared_ptr<const ScanContext> context;
    std::shared_ptr<const ::tavo::cloud::CloudApi> api;
    base::Uuid cloud_project_id;
    base::Uuid project_id;
    std::uint64_t planned_total = 0;
    // The photos of this scan; results for any other id are ignored.
    std::vector<base::Uuid> planned;
    cloud::CloudTimings timings;
    cloud::SignInRenewal renew;
    // The uploads under way beside the poller, named when it gives up; may be null.
    std::shared_ptr<const cloud::UploadsUnderWay> under_way;
};

// Polls the cloud project's results every tick (its status every fifth), saves them and
// announces the scenes they form, until the service reports the project completed; then
// drains every result, checks that every planned photo has one and announces the final
// scenes.
boost::asio::awaitable<base::Result<void>> poll_cloud_results(CloudResultsInputs inputs);

// The Cloud branch of the asset scanning stage (the stage adds the assessment bits after
// it). With no photos nothing is asked of the service.
boost::asio::awaitable<base::Result<void>> run_cloud_scan(std::vector<data::AssetGroup> work,
                                                          data::Project& project,
                                                          const ProjectScanInputs& inputs,
                                                          cloud::CloudTimings timings = {});

}  // namespace tavo::engine::scan::project
