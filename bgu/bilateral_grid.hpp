#pragma once
// Bilateral-grid upsampling: a grid of local affine colour transforms over the image plane
// and the guide's luminance, fitted from a small pair (the guide brought down to the size
// of an edited image, and that edited image), then applied to the guide at any size. Each
// pixel of the result is its own guide colour through the transform interpolated at its
// position and luminance, so edges of the guide stay sharp however small the edit was.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "bgu/guide.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::base {
class BlockingPool;
}

namespace tavo::bgu {

struct FitOptions {
    // Pixels of the small pair per grid cell along x and y.
    float cell_size = 16.0f;
    // Vertices along the luminance axis.
    std::uint32_t luma_bins = 8;
    // Pull of every cell towards the whole image's transform, relative to the mean data
    // weight of a cell: keeps cells with little or flat data well defined.
    float regularisation = 0.02f;
};

class BilateralGrid {
  public:
    // Twelve coefficients per vertex: the 3x4 matrix taking (r, g, b, 1) to the output
    // colour, rows r, g, b.
    static constexpr std::size_t kCoefficients = 12;

    // Fits the grid so that `edited` is `guide` through it. Both must have one size, at
    // least 1x1. Fails on mismatched or empty images.
    static base::Result<BilateralGrid> fit(const image::Rgb8Image& guide,
                                           const image::Rgb8Image& edited,
                                           const FitOptions& options = {});

    // The guide (any size, the photo covering `frame` of it, the whole guide by default)
    // through the grid. The rows are worked in bands by the calling thread and, given a
    // pool, by up to seven of its workers beside it; the result does not depend on how the
    // bands were shared. No thread of its own is started.
    [[nodiscard]] image::Rgb8Image apply(const image::Rgb8Image& guide,
                                         const GuideFrame& frame = {},
                                         base::BlockingPool* pool = nullptr) const;

    [[nodiscard]] std::uint32_t width() const { return m_width; }
    [[nodiscard]] std::uint32_t height() const { return m_height; }
    [[nodiscard]] std::uint32_t depth() const { return m_depth; }
    // The coefficients of vertex (x, y, z).
    [[nodiscard]] const float* vertex(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
        return &m_coefficients[((std::size_t{z} * m_height + y) * m_width + x) * kCoefficients];
    }

  private:
    std::uint32_t m_width = 0, m_height = 0, m_depth = 0;  // vertices per axis
    std::vector<float> m_coefficients;                     // z-major, then y, then x
};

// The luminance that places a pixel along the grid's third axis, 0..255.
inline std::uint32_t grid_luma(const std::uint8_t* rgb) {
    return (77u * rgb[0] + 150u * rgb[1] + 29u * rgb[2] + 128u) >> 8;
}

}  // namespace tavo::bgu
