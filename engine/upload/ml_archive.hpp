#pragma once
// Training data leaves the engine as tar archives: photo previews (ML preview collection)
// and black-and-white training files (from the edit code). The builder writes numbered
// archives of at most 100,000,000 bytes of content into a private temporary folder; each
// finished archive becomes an upload job, at most two of which run at once beside the
// building of the next; the first job that is cancelled (Low Data Mode) or fails stops
// the whole run.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "db/pool.hpp"
#include "feature-flags/feature_flags.hpp"
#include "os/network.hpp"

namespace tavo::cloud {
class CloudApi;
}
namespace tavo::engine::analytics {
class AnalyticsSink;
}

namespace tavo::engine::upload {

// Bytes of member content an archive holds at most (headers and padding not counted).
inline constexpr std::uint64_t kMlArchiveLimit = 100'000'000;
inline constexpr const char* kPreviewVersion = "preview.v1";
inline constexpr const char* kBwVersion = "bw.v1";

// How a run of archive uploads ended when it did not succeed.
class MlUploadError {
  public:
    static MlUploadError cancelled() { return MlUploadError(std::nullopt); }
    static MlUploadError upload(base::Error cause) { return MlUploadError(std::move(cause)); }

    [[nodiscard]] bool is_cancelled() const { return !cause_; }
    // "Cancelled", or "Failed to upload ML previews: {}" with the cause's top message.
    [[nodiscard]] std::string message() const;
    // The message over the cause's chain.
    [[nodiscard]] base::Error to_error() const;

  private:
    explicit MlUploadError(std::optional<base::Error> cause) : cause_(std::move(cause)) {}
    std::optional<base::Error> cause_;
};

// What an archive member came from: the photo of a preview, the file of a black-and-white
// member.
using MlArchiveItem = std::variant<data::Asset, std::filesystem::path>;

struct MlImageArchive {
    std::filesystem::path path;
    std::vector<MlArchiveItem> items;  // in member order
};

// Writes members into ".0.tar", ".1.tar", ... in `folder` (GNU tar: "ustar " headers,
// mode 0644, time 0, long names as GNU long-name records, a 1,024-byte end marker).
class MlArchiveBuilder {
  public:
    // Creates the first archive. Fails with the system's reason.
    static base::Result<MlArchiveBuilder> start(std::filesystem::path folder,
                                                std::uint64_t limit = kMlArchiveLimit);
    MlArchiveBuilder(MlArchiveBuilder&&) noexcept;
    MlArchiveBuilder& operator=(MlArchiveBuilder&&) noexcept;
    ~MlArchiveBuilder();

    // Whether a member of `size` bytes closes the current archive before it is written (it
    // would bring the archive's content to the limit or beyond), even an empty archive.
    [[nodiscard]] bool closes_before(std::uint64_t size) const;
    // Writes one member; when it closed the current archive first, that archive is
    // returned. Errors are the system's.
    base::Result<std::optional<MlImageArchive>> add(std::string_view name, std::string_view bytes,
                                                    MlArchiveItem item);
    // Closes the current archive, with or without members, and returns it.
    base::Result<MlImageArchive> finish();

  private:
    MlArchiveBuilder(std::filesystem::path folder, std::uint64_t limit);
    base::Result<void> open_next();
    base::Result<void> close_current();

    std::filesystem::path folder_;
    std::uint64_t limit_ = kMlArchiveLimit;
    int number_ = -1;
    int fd_ = -1;
    std::uint64_t total_ = 0;
    std::vector<MlArchiveItem> items_;
};

// Everything an archive upload works with. `analytics` is given for previews only;
// `pool` is where preview jobs mark their photos; `network` answers the Low Data Mode
// check.
struct MlArchiveContext {
    std::shared_ptr<const cloud::CloudApi> cloud;
    std::shared_ptr<base::BlockingPool> blocking;
    std::optional<::tavo::db::ConnectionPool> pool;
    std::shared_ptr<analytics::AnalyticsSink> analytics;
    os::NetworkPathMonitorFactory network = os::default_network_path_monitor_factory();
    std::uint64_t limit = kMlArchiveLimit;
};

// Asks the service for the URL of `version`, PUTs the archive there ("application/tar",
// its size as Content-Length, through an UploadProgressBody) and, with an analytics sink,
// sends "ml_upload_speed". Errors: the URL request's and the PUT's own, "Could not open
// '{}'" over the system's reason, the size read's.
boost::asio::awaitable<base::Result<void>> upload_ml_images_tar(const MlArchiveContext& context,
                                                                base::Uuid upload_id,
                                                                std::filesystem::path archive,
                                                                std::string version);

// One archive's job: the Low Data Mode check (on or unanswered: cancelled), the upload,
// for previews the ML_UPLOADED bit on the archive's photos, then the archive's deletion.
// None is success.
using MlUploadJob =
    std::function<boost::asio::awaitable<std::optional<MlUploadError>>(MlImageArchive)>;
MlUploadJob preview_upload_job(MlArchiveContext context, base::Uuid project_id);
MlUploadJob bw_upload_job(MlArchiveContext context, base::Uuid upload_id);

// The jobs of one run: at most two in progress, started in archive order on `executor`.
// Dropping it drops the jobs still in progress where they stand.
class MlArchiveUploads {
  public:
    // Each started job keeps a copy of `hold` until it has ended, even past this object.
    MlArchiveUploads(boost::asio::any_io_executor executor, MlUploadJob job,
                     std::shared_ptr<const void> hold = {});
    ~MlArchiveUploads();
    MlArchiveUploads(const MlArchiveUploads&) = delete;
    MlArchiveUploads& operator=(const MlArchiveUploads&) = delete;

    // Waits until fewer than two jobs are in progress; the first job that did not
    // succeed ends the wait with its error.
    boost::asio::awaitable<std::optional<MlUploadError>> make_room();
    // Starts the job of a finished archive; call it after make_room.
    void start(MlImageArchive archive);
    // The first error of a job that already ended, without waiting.
    [[nodiscard]] std::optional<MlUploadError> failed() const;
    // Waits for every job; the first that did not succeed is the result.
    boost::asio::awaitable<std::optional<MlUploadError>> finish();
    [[nodiscard]] std::size_t in_progress() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    MlUploadJob job_;
    std::shared_ptr<const void> hold_;
};

// The edit code's black-and-white training files for the signed-in user who allows it:
// with the uploadMlPreviews flag off or without the user's consent nothing is read or
// sent. The files go as members "{index}-{file name}" in list order; unreadable files are
// left out with a warning. Cancellation (Low Data Mode) is success.
boost::asio::awaitable<base::Result<void>> collect_ml_bw_data(
    MlArchiveContext context, feature_flags::FeatureFlags flags, base::Uuid upload_id,
    std::vector<std::filesystem::path> paths, std::filesystem::path temp_root = {});

// A folder of its own under `root` (the system's temporary folder when empty) named
// ".tmp" and random characters, readable by this user alone; removed with its contents
// when dropped.
class PrivateTempFolder {
  public:
    static base::Result<PrivateTempFolder> create(const std::filesystem::path& root);
    PrivateTempFolder(PrivateTempFolder&& other) noexcept;
    PrivateTempFolder& operator=(PrivateTempFolder&&) = delete;
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    ~PrivateTempFolder();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    explicit PrivateTempFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The URL as logs may show it: without its query (the signature) and fragment.
std::string url_without_query(std::string_view url);

}  // namespace tavo::engine::upload
