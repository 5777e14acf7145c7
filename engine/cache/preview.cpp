#include "engine/cache/preview.hpp"

#include "base/log.hpp"
#include "image/asset_jpeg.hpp"

namespace tavo::engine::cache {

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> get(
    base::BlockingPool& blocking, data::Asset asset, std::vector<data::File> files) {
    const data::AssetGroup group{std::move(asset)};
    auto file_set = image::JpegFileSet::unstyled_files(group, files);
    auto loading = image::load_jpeg_data(blocking, std::move(file_set));
    auto jpeg = co_await std::move(loading);
    if (!jpeg.ok()) {
        TAVO_DEBUG("tavo_revera_engin::cache",
                   "No styled JPEG or unstyled original available for asset: {}",
                   jpeg.error().chain());
        co_return std::nullopt;
    }
    co_return std::move(*jpeg);
}

}  // namespace tavo::engine::cache
