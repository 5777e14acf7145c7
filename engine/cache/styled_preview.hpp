#pragma once
// Styled previews: an asset's styled render for one edit style, brought to the photo's
// full size by bilateral-grid upsampling with an unstyled full-size image of the photo as
// the guide (the automatic pre-edit's reference image when it has a usable one, else the
// photo's own preview). Without a styled render the unstyled preview is served instead, and
// said to be unstyled so that it is never cached under the style.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/edit_settings.hpp"
#include "engine/meta/metadata_read.hpp"

namespace tavo::engine::cache {

// Loads the asset's unstyled preview from its files that carry no style: its JPEG as it is,
// else its HEIF converted, else its RAW file's embedded preview. Carries no style.
JpegLoader unstyled_loader(base::BlockingPool& blocking, meta::AssetWithFiles asset);

// The long edge from which a reference image counts as full size.
inline constexpr std::uint32_t kBguReferenceMinLongEdge = 1500;

// What the styled paths draw on besides the caches: where the edit settings are read, and
// the two upsampling renders. `standard()` is the engine's own: the recorded settings and
// the bilateral grid.
struct BguServices {
    using Settings = std::function<std::optional<EditSettings>()>;
    // The styled render at the guide's resolution, or unchanged when it is not smaller.
    using Upsample = std::function<boost::asio::awaitable<base::Result<JpegBytes>>(
        base::BlockingPool& blocking, JpegBytes styled, JpegBytes guide)>;
    // A styled thumbnail of at least `min_size` from the unstyled original and the render;
    // blocking.
    using Thumb = std::function<base::Result<JpegBytes>(std::span<const std::uint8_t> original,
                                                        std::span<const std::uint8_t> styled,
                                                        std::uint32_t min_size)>;

    Settings edit_settings;
    Upsample upsample;
    Thumb thumb;

    static const BguServices& standard();
};

// The asset's full-size reference image from the automatic pre-edit, or nothing: before
// the edit settings are recorded (no file is touched), when there is none (silently), when
// it cannot be read (a warning and an error report) or when it is not full size (a
// warning). Never fails.
boost::asio::awaitable<std::optional<JpegBytes>> load_bgu_reference(base::BlockingPool& blocking,
                                                                    data::Asset asset,
                                                                    const BguServices& bgu);

// The first of the asset's files that is a styled render in `style`.
const data::File* styled_file_for(const meta::AssetWithFiles& asset, const base::Uuid& style);

// The styled loader of the asset data cache: the asset's render in `style`, upsampled to its
// guide when smaller, carrying the style; without a readable render, the unstyled preview
// (through `cache`) carrying none. Errors: those of the upsampling, or "No styled JPEG or
// unstyled original available for asset" over the preview's error.
boost::asio::awaitable<base::Result<LoadedJpeg>> load_styled_jpeg_with_bgu(
    AssetDataCache& cache, base::BlockingPool& blocking, meta::AssetWithFiles asset,
    base::Uuid style, const BguServices& bgu);

// The two inputs of a styled thumbnail, loaded together and each passed back as it came:
// the render at `styled_path`, and the unstyled original (the reference image, else the
// photo's own JPEG read directly, not through the cache).
struct ThumbBguSources {
    base::Result<JpegBytes> styled;
    base::Result<JpegBytes> original;
};
boost::asio::awaitable<ThumbBguSources> load_thumb_bgu_sources(base::BlockingPool& blocking,
                                                               meta::AssetWithFiles asset,
                                                               std::filesystem::path styled_path,
                                                               const BguServices& bgu);

}  // namespace tavo::engine::cache
