#pragma once
// The BGU reference of a pre-edited photo: the full-size unstyled image that upsamples its
// small styled JPEG. A file already on disk is reused; otherwise the camera preview serves
// when a registration probe finds it aligned with the styled render, and else an unstyled
// full-size render with neutral develop settings is written as
// "<project folder>/<asset>.reference.jpg". A failed settle writes nothing and is tried
// again at the photo's next styled render.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "data/asset.hpp"
#include "engine/scan/project/pre_edit/render_jpeg.hpp"

namespace tavo::engine::scan::project::pre_edit {

// The smallest long side a rendered reference may have.
inline constexpr std::uint32_t kBguReferenceMinLongSide = 1500;

struct BguSettleJob {
    std::shared_ptr<const PreEditJpegContext> context;
    data::Asset asset;
    std::filesystem::path raw_path;
    std::vector<std::uint8_t> styled_jpeg;
    DngLane lane = DngLane::Bulk;
};

// Never fails towards its caller: every failure is logged.
boost::asio::awaitable<void> settle_bgu_reference(BguSettleJob job);

// A readable JPEG header with a long side of at least kBguReferenceMinLongSide.
bool is_full_size_jpeg(std::span<const std::uint8_t> jpeg);

}  // namespace tavo::engine::scan::project::pre_edit
