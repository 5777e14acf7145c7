#pragma once
// Styled renders brought to full size by bilateral-grid upsampling: a small styled JPEG and
// an unstyled full-size guide JPEG of the same photo give the styled image at the guide's
// resolution, or a styled thumbnail of a given size.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "bgu/guide.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::bgu {

inline constexpr const char* kEditTarget = "tavo_ai_edit";
inline constexpr std::uint8_t kBguJpegQuality = 83;
// The longer side of the pair the grid is fitted on: larger styled renders are brought
// down to it first, which costs little accuracy and keeps the fit fast.
inline constexpr std::uint32_t kFitMaxSide = 1024;

// The styled render at the size of `guide`: both decoded ("Failed to decode original JPEG
// for BGU", "Failed to decode edited JPEG for BGU"), the grid fitted between the decoded
// guide brought down to the render's size and the render, then applied to that same decode
// ("Failed to apply BGU upsampling", with `pool`'s workers helping when given) and encoded
// at quality 83 ("Failed to compress BGU result to JPEG"). Blocking.
base::Result<std::vector<std::uint8_t>> upsample_jpeg(std::span<const std::uint8_t> guide,
                                                      std::span<const std::uint8_t> styled,
                                                      base::BlockingPool* pool = nullptr);

// The styled bytes unchanged when their longer side is at least the guide's; otherwise
// upsample_jpeg of the pair, run on `blocking`. Only the headers are read to decide
// ("Failed to get styled image dimensions", "Failed to get original image dimensions").
boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> upsample_styled_if_needed(
    base::BlockingPool& blocking, std::vector<std::uint8_t> styled,
    std::vector<std::uint8_t> guide);

// A styled thumbnail: the original decoded at the largest of 1/2, 1/4 and 1/8 that keeps
// its longer side at least `min_size` (as unstyled thumbnails are), through the grid fitted
// between the original and the styled render, encoded at quality 83. Blocking.
base::Result<std::vector<std::uint8_t>> thumb_styled_via_bgu(std::span<const std::uint8_t> original,
                                                             std::span<const std::uint8_t> styled,
                                                             std::uint32_t min_size);

// The styled image over `guide`, the caller's decode of the unstyled photo at any size,
// the photo covering `frame` of it: the grid is fitted on that frame brought to the styled
// image's size (at most kFitMaxSide, and never above the frame's own) and applied to the
// guide on the calling thread, with `pool`'s workers helping when given. The guide is not
// decoded again. Fails on a frame that does not fit the guide or an empty image.
base::Result<image::Rgb8Image> render_through_grid(const image::Rgb8Image& guide,
                                                   const GuideFrame& frame,
                                                   const image::Rgb8Image& styled,
                                                   base::BlockingPool* pool = nullptr);

}  // namespace tavo::bgu
