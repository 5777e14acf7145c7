#pragma once
// The guide of bilateral-grid upsampling as its caller decoded it: which part of its pixel
// grid the photo covers, and bringing that part to the size of a styled render so that the
// two are registered to a fraction of a pixel whatever the photo's size.

#include <cstdint>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::bgu {

// The photo's extent in a guide's pixels. A JPEG decoded at 1/s has ceil(W/s) x ceil(H/s)
// pixels, but when a side is no multiple of s the last pixel is only partly the photo's
// (the rest is the block's padding), so the photo covers W/s x H/s of them. Pixel centres
// follow the half-pixel convention: pixel i covers [i, i + 1) of the extent.
struct GuideFrame {
    double width = 0;
    double height = 0;

    // The whole of an image's pixels.
    static GuideFrame whole(const image::Rgb8Image& img) {
        return {static_cast<double>(img.width), static_cast<double>(img.height)};
    }
    // A decode at 1/scale of a photo of full_width x full_height.
    static GuideFrame scaled(std::uint32_t full_width, std::uint32_t full_height,
                             std::uint32_t scale) {
        const double s = scale == 0 ? 1.0 : static_cast<double>(scale);
        return {full_width / s, full_height / s};
    }
};

// Whether `frame` is a part of `img` that a decode can give: positive, and within one
// pixel of the image's sides without passing them.
bool frame_fits(const GuideFrame& frame, const image::Rgb8Image& img);

// The `frame` of `img` resampled to width x height with a triangle filter (its support the
// scale, at least one pixel), output pixel i centred on (i + 0.5) x frame / width in the
// frame. The whole frame of an image gives what image::resize_cpu's triangle filter gives.
// Fails on an empty target, a frame that does not fit or a short pixel buffer.
base::Result<image::Rgb8Image> resample_frame(const image::Rgb8Image& img, const GuideFrame& frame,
                                              std::uint32_t width, std::uint32_t height);

}  // namespace tavo::bgu
