#pragma once
// The machine-learning upload of edit inference: with the upload flag on, every photo a run
// edits goes to the cloud as one `image.zip` (its DNG, its XMP develop settings and a small
// JSON description), one photo after another, by a consumer task of its own. Failures are
// logged and counted, and never reach the run.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/sse/edit_events.hpp"

namespace tavo::cloud {
class CloudApi;
}

namespace tavo::engine::operators::edit {

// One edited photo to upload. Holds paths and the outcome, never file data, so a slow
// network only lets small records pile up.
struct InferenceUploadItem {
    base::Uuid image_id;
    base::Uuid style_id;
    // The develop settings are read from this path with its last extension made "xmp".
    std::filesystem::path xmp_base_path;
    std::filesystem::path dng_path;
    sse::InferenceOutcome outcome;
};

// Read buffer and copy piece of the archive's two files.
inline constexpr std::size_t kZipReadBuffer = 8 * 1024;
inline constexpr std::size_t kZipCopyPiece = 1024;
// Piece of the archive streamed to the store.
inline constexpr std::size_t kUploadPiece = 4096;

// A private folder in the temporary directory (".tmp" and random characters, mode 0700),
// removed with its content when dropped.
class UploadTempFolder {
  public:
    static base::Result<UploadTempFolder> create(const std::filesystem::path& parent);
    UploadTempFolder(UploadTempFolder&& other) noexcept;
    UploadTempFolder& operator=(UploadTempFolder&& other) noexcept;
    UploadTempFolder(const UploadTempFolder&) = delete;
    UploadTempFolder& operator=(const UploadTempFolder&) = delete;
    ~UploadTempFolder();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    explicit UploadTempFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

struct ZippedPayload {
    std::filesystem::path zip_path;
    UploadTempFolder folder;
};

// Writes `image.zip` in a new temporary folder under `temp_root`: "image.dng", "image.xmp"
// and "image.json" (compact, keys in byte order: "image_id", "parameters" (the outcome as
// the inference events carry it, without "inference_succeeded"), "style_id"), each Deflate
// compressed and stamped with the current time. Both files are read through an 8 KiB
// buffer in pieces of at most 1024 bytes. A failure names its step ("Could not read XMP",
// ...) and leaves no folder behind. Blocking.
base::Result<ZippedPayload> zip_inference_payload(const InferenceUploadItem& item,
                                                  const std::filesystem::path& temp_root);

// Asks the cloud where to upload the payload named `upload_id` (the photo's image id), then
// PUTs the archive there as "application/octet-stream",
// streamed in 4096-byte pieces. A refused PUT: "edit inference upload was not successful"
// over the store's answer (the address's query, its signature, never shows in the text).
boost::asio::awaitable<base::Result<void>> upload_edit_inference(const cloud::CloudApi& cloud,
                                                                 base::Uuid upload_id,
                                                                 std::filesystem::path zip_path);

// The sending end handed to an inference run. The consumer ends once every holder of the
// sink dropped it and what was queued is done.
class EditInferenceUploadSink {
  public:
    // Starts the consumer, detached, on `executor`; archives are written on `blocking`
    // under `temp_root` (the system's temporary directory unless a test gives another).
    static std::shared_ptr<EditInferenceUploadSink> create(
        boost::asio::any_io_executor executor, std::shared_ptr<base::BlockingPool> blocking,
        std::shared_ptr<const cloud::CloudApi> cloud, std::filesystem::path temp_root = {});

    // Never waits; false (the item dropped) only when the consumer has gone.
    bool queue(InferenceUploadItem item);

    explicit EditInferenceUploadSink(base::mpsc::Sender<InferenceUploadItem> tx)
        : tx_(std::move(tx)) {}

  private:
    base::mpsc::Sender<InferenceUploadItem> tx_;
};

// The consumer: each item in arrival order is zipped on the blocking pool, uploaded, its
// folder removed (also after a failure) and counted ("ML upload has processed {} images.").
boost::asio::awaitable<void> run_inference_upload_consumer(
    base::mpsc::Receiver<InferenceUploadItem> rx, std::shared_ptr<const cloud::CloudApi> cloud,
    std::shared_ptr<base::BlockingPool> blocking, std::filesystem::path temp_root);

}  // namespace tavo::engine::operators::edit
