#include "engine/meta/asset_rotation.hpp"

#include "base/concurrency/awaitable.hpp"
#include "crthree/exif_fields.hpp"
#include "engine/meta/photo_files.hpp"
#include "image/mini_thumb.hpp"
#include "rodazoz/raw_file_cache.hpp"

namespace tavo::engine::meta {

namespace {

std::uint32_t exif_orientation_of(const std::string& path) {
    auto exif = read_exif_block(path);
    if (!exif.ok() || !*exif) return 0;
    return crthree::exif_orientation(**exif);
}

}  // namespace

boost::asio::awaitable<std::uint32_t> asset_rotation_from_files(base::BlockingPool& blocking,
                                                                data::Asset asset,
                                                                std::vector<data::File> files) {
    if (asset.rotation && asset.rotation->code() != 0)
        co_return static_cast<std::uint32_t>(asset.rotation->code());
    auto job = [files]() -> std::uint32_t {
        for (auto type : {data::FileType::JPEG, data::FileType::HEIF}) {
            for (const auto& f : files) {
                if (f.file_type != type) continue;
                if (auto o = exif_orientation_of(f.path); o != 0) return o;
            }
        }
        return 0;
    };
    auto from_exif = co_await base::run_blocking(blocking, std::move(job), "asset rotation");
    if (from_exif.ok() && *from_exif != 0) co_return *from_exif;
    for (const auto& f : files) {
        if (f.file_type != data::FileType::RAW) continue;
        auto opened = co_await rodazoz::open_file(blocking, f.path);
        if (opened.ok()) co_return image::flip_to_orientation(opened->metadata.flip);
        break;
    }
    co_return 0;
}

}  // namespace tavo::engine::meta
