#pragma once
// The preview pipeline of a cloud scan: the photos still to upload go through three
// stages, each pulling only while it has room: loading (one photo at a time, in order),
// encoding the upload preview (one per online processor, kept in order) and the
// per-image protocol (ten at a time, yielded as they finish). An error of an earlier
// stage passes the later ones unchanged. The queue follows the project's sort order and
// the photo the client is viewing while photos are still waiting.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/concurrency/watch.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/project/cloud/timings.hpp"
#include "engine/scan/project/cloud/upload.hpp"
#include "engine/scan/project/cloud/upload_protocol.hpp"
#include "engine/util/shared_timer.hpp"
#include "engine/util/timer.hpp"

namespace tavo::cloud {
class CloudApi;
}

namespace tavo::engine::scan::project::cloud {

inline constexpr std::size_t kLoadConcurrency = 1;
inline constexpr std::size_t kUploadConcurrency = 10;

// One encode per online processor; 4 when the count cannot be read or is 0.
std::size_t encode_concurrency();

struct PreviewUploadInputs {
    // Already sorted in the project's current order.
    std::vector<data::AssetGroup> assets;
    // Where the queue starts: the position of the viewed photo, else 0.
    std::size_t start = 0;
    // The project's sort order, seen as it was when `assets` were sorted; none: the order
    // never changes.
    std::optional<base::watch::Receiver<ScanOrder>> order;
    // The photo the client is viewing; none: never any.
    std::shared_ptr<features::ActiveAssetPriority> active_asset;
    std::shared_ptr<const ScanContext> context;
    std::shared_ptr<const ::tavo::cloud::CloudApi> api;
    base::Uuid cloud_project_id;
    CloudTimings timings;
    // The last instant a photo was loaded; none: not followed.
    std::shared_ptr<util::SharedTimer> activity;
    std::size_t encode_limit = encode_concurrency();
    // How an upload refused for an expired token waits for the next sign-in.
    SignInRenewal renew_sign_in;
    // Kept up to date with the uploads under way, when given.
    std::shared_ptr<UploadsUnderWay> under_way;
};

// The queue of photos not yet loaded: each pull first re-sorts what is left when the
// sort order changed, then moves to the viewed photo when it is still queued, and takes
// the photo at the cursor (the cursor stays, so the next pull takes the one after it).
class UploadQueue {
  public:
    UploadQueue(std::vector<data::AssetGroup> assets, std::size_t start,
                std::optional<base::watch::Receiver<ScanOrder>> order,
                std::shared_ptr<features::ActiveAssetPriority> active_asset);

    // The next photo, none once the queue is empty.
    boost::asio::awaitable<std::optional<data::AssetGroup>> pull();
    [[nodiscard]] bool empty() const { return remaining_.empty(); }
    [[nodiscard]] const std::vector<data::AssetGroup>& remaining() const { return remaining_; }

  private:
    std::vector<data::AssetGroup> remaining_;
    std::size_t cursor_ = 0;
    std::optional<base::watch::Receiver<ScanOrder>> order_;
    std::shared_ptr<features::ActiveAssetPriority> active_;
};

// The pipeline; each item is the byte length of one uploaded preview or that photo's
// error. Dropping it stops the work in progress (an encode already running on the
// blocking pool finishes and its result is dropped). The two timers count one run per
// photo: loading, and encoding; they must outlive the stream.
class PreviewUploadStream {
  public:
    PreviewUploadStream(PreviewUploadInputs inputs, util::Timer& read_time,
                        util::Timer& process_time);
    ~PreviewUploadStream();
    PreviewUploadStream(const PreviewUploadStream&) = delete;
    PreviewUploadStream& operator=(const PreviewUploadStream&) = delete;

    // The next item, none once every queued photo went through all three stages.
    boost::asio::awaitable<std::optional<base::Result<std::uint64_t>>> next();

    // In progress or waiting, per stage (for tests of the limits).
    struct Occupancy {
        std::size_t loading = 0;
        std::size_t encoding = 0;
        std::size_t uploading = 0;
    };
    [[nodiscard]] Occupancy occupancy() const;
    [[nodiscard]] const UploadQueue& queue() const { return queue_; }

    template <typename T>
    struct Slot;

  private:
    boost::asio::awaitable<bool> fill();

    PreviewUploadInputs inputs_;
    util::Timer& read_time_;
    util::Timer& process_time_;
    UploadQueue queue_;
    std::deque<std::shared_ptr<Slot<base::Result<AssetRegistrationData>>>> loads_;
    std::deque<std::shared_ptr<Slot<base::Result<PreparedPreview>>>> encodes_;
    std::vector<std::shared_ptr<Slot<base::Result<std::uint64_t>>>> uploads_;
};

}  // namespace tavo::engine::scan::project::cloud
