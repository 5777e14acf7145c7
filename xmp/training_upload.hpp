#pragma once
// Training-upload asset metadata: before a style's training or correction DNG is sent
// to the cloud, its RAW metadata and the develop settings the engine stored in its XMP
// are read into the asset's record; then the file is streamed to its upload URL.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::xmp {

// One file to upload; the caller owns it and the upload fills metadata and
// develop_settings on every call, before anything is sent.
struct TrainingUploadAsset {
    std::string upload_url;
    std::filesystem::path path;
    std::optional<nlohmann::json> metadata;
    // Absent: the file's XMP could not be read or decoded; JSON null: the packet has no
    // DevelopSettings; otherwise the decoded edit parameters.
    std::optional<nlohmann::json> develop_settings;
};

// A body read in order: each call yields the next chunk, absent at the end, or the read
// error (which ends the stream).
class UploadBodyStream {
  public:
    virtual ~UploadBodyStream() = default;
    virtual base::Result<std::optional<std::vector<std::uint8_t>>> next() = 0;
};

// The cloud operation that PUTs one asset file (Content-Type and Content-Length headers),
// succeeding on status 200.
class AssetUploadApi {
  public:
    virtual ~AssetUploadApi() = default;
    virtual base::Result<void> upload_asset(std::string url, std::string content_type,
                                            std::uint64_t content_length,
                                            UploadBodyStream& body) = 0;
};

// The RAW metadata object of a file as LibRaw reads it, absent when LibRaw cannot open it.
using RawMetadataObjectReader =
    std::function<std::optional<nlohmann::json>(const std::filesystem::path&)>;

// The largest chunk the body stream yields.
inline constexpr std::size_t kUploadChunkSize = 100'000;

// Reads the metadata and develop settings into `asset`, then uploads the file with the
// content type "image/x-adobe-dng". Errors: "Failed to open asset file", "Failed to get
// file length for asset file", "Failed to upload asset", each over its cause. Blocking:
// callers run it on a blocking worker.
base::Result<void> upload_training_asset(AssetUploadApi& api, TrainingUploadAsset& asset,
                                         const RawMetadataObjectReader& read_raw_metadata);

// The develop settings stored in a file's embedded XMP, as upload_training_asset reads
// them: absent when unreadable, JSON null without DevelopSettings. The file is never
// changed.
std::optional<nlohmann::json> read_file_develop_settings(const std::filesystem::path& path);

}  // namespace tavo::xmp
