/*
 * Finds a photo's orientation by asking one source after another and stopping at the first nonzero
 * answer: the stored rotation, then the EXIF blocks, read in one job on the blocking pool, then
 * the RAW file. Zero stands for no answer throughout, so a failed read simply passes the question
 * on.
 */
#include "engine/meta/asset_rotation.hpp"

#include "base/concurrency/awaitable.hpp"
#include "engine/meta/photo_files.hpp"
#include "exif/exif_fields.hpp"
#include "image/mini_thumb.hpp"
#include "rodazoz/raw_file_cache.hpp"

namespace tavo::engine::meta {

std::uint32_t read_file_exif_rotation(const std::filesystem::path& path) {
    auto exif = read_exif_block(path);
    if (!exif.ok() || !*exif) return 0;
    return exif::exif_orientation(**exif);
}

boost::asio::awaitable<std::uint32_t> asset_rotation_from_files(base::BlockingPool& blocking,
                                                                data::Asset asset,
                                                                std::vector<data::File> files) {
    // A stored code of 0 counts as not set, so the files are still asked.
    if (asset.rotation && asset.rotation->code() != 0)
        co_return static_cast<std::uint32_t>(asset.rotation->code());
    // Only the photo's own files count: a styled render is written by us and says nothing
    // about how the camera held the photo.
    const auto first_unstyled = [&files](data::FileType type) -> const data::File* {
        for (const auto& f : files)
            if (f.file_type == type && !f.style_id) return &f;
        return nullptr;
    };
    // At most one path per type goes in, JPEG before HEIF, and that order is the priority: a JPEG
    // without orientation falls through to the HEIF.
    std::vector<std::string> exif_paths;
    for (auto type : {data::FileType::JPEG, data::FileType::HEIF})
        if (const auto* f = first_unstyled(type)) exif_paths.push_back(f->path);
    auto job = [exif_paths]() -> std::uint32_t {
        for (const auto& path : exif_paths)
            if (auto o = read_file_exif_rotation(path); o != 0) return o;
        return 0;
    };
    auto from_exif = co_await base::run_blocking(blocking, std::move(job), "asset rotation");
    if (from_exif.ok() && *from_exif != 0) co_return *from_exif;
    if (const auto* raw = first_unstyled(data::FileType::RAW)) {
        auto opening = rodazoz::open_file(blocking, raw->path);
        auto opened = co_await std::move(opening);
        if (opened.ok()) co_return image::flip_to_orientation(opened->metadata.flip);
    }
    co_return 0;
}

}  // namespace tavo::engine::meta
