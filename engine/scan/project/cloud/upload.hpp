#pragma once
// What registering one asset with the cloud service needs: its preview, rotation, the EXIF
// of its original file completed from its metadata record, its capture time and its name.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/util/shared_timer.hpp"

namespace tavo::engine::scan::project::cloud {

struct AssetRegistrationData {
    std::string file_name;
    base::Uuid asset_id;
    nlohmann::json exif = nlohmann::json::object();  // keys in ascending byte order
    std::optional<base::Timestamp> capture_time;     // date and time without zone
    std::vector<std::uint8_t> preview_jpeg;
    std::uint32_t rotation = 0;
};

// Fails only with the preview cache's error when the asset has no preview JPEG: every
// other failure only degrades the result and is logged. Resets `timer` when it ends.
boost::asio::awaitable<base::Result<AssetRegistrationData>> load_asset_data(
    base::BlockingPool& blocking, data::Asset asset, std::vector<data::File> files,
    util::SharedTimer& timer);

// The longest side of a preview sent to the cloud, and its JPEG quality.
inline constexpr std::uint32_t kUploadPreviewCap = 3072;
inline constexpr std::uint8_t kUploadPreviewQuality = 70;

// What is registered and uploaded for one asset: its registration data with the preview
// replaced by the upload preview, whose length is the registered size.
struct PreparedPreview {
    std::string file_name;
    base::Uuid asset_id;
    nlohmann::json exif = nlohmann::json::object();
    std::optional<base::Timestamp> capture_time;
    std::vector<std::uint8_t> jpeg;
    std::uint32_t rotation = 0;
};

// The decode-time reduction of a preview of `width` x `height` pixels: 2 to the power of
// the integer part of log2(longer side / 3072), kept within 1 to 8, so a preview of 6143
// pixels or less decodes at full size.
std::uint32_t upload_preview_denominator(std::uint32_t width, std::uint32_t height);

// The upload preview: the asset's preview decoded at the reduced scale, its longer side
// capped at 3072 pixels, turned upright and encoded at quality 70 on the blocking pool.
// Errors: "Failed to get JPEG size for scale_cap_rotate" over the decoder's error, or the
// encode's own ("Failed to DCT-scale JPEG", "Failed to wrap decoded JPEG as RgbImage",
// "Failed to encode JPEG in scale_cap_rotate").
boost::asio::awaitable<base::Result<PreparedPreview>> encode_upload_preview(
    base::BlockingPool& blocking, AssetRegistrationData asset);

}  // namespace tavo::engine::scan::project::cloud
