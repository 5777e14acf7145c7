#pragma once
// Resampling of RGB images on the CPU with separable filters.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::image {

enum class ResizeFilter : std::uint32_t { Triangle = 1, CatmullRom = 2 };

// Resamples to exactly width x height with two separable passes (bilinear/triangle or
// Catmull-Rom), rounding to the nearest 8-bit value. Fails when the source buffer is
// shorter than its size requires or an empty source would have to be enlarged.
base::Result<Rgb8Image> resize_cpu(const Rgb8Image& image, std::uint32_t width,
                                   std::uint32_t height, ResizeFilter filter);

// resize_cpu with each output row handed to `row` (y, then its width * 3 bytes, valid only
// during the call) top to bottom instead of kept, for a caller that turns the rows into
// something else at once (a model's input): the same bytes as resize_cpu's, and the image is
// never held whole. Fails as resize_cpu does, before any row is made.
base::Result<void> resize_cpu_rows(
    const Rgb8Image& image, std::uint32_t width, std::uint32_t height, ResizeFilter filter,
    const std::function<void(std::uint32_t y, const std::uint8_t* row)>& row);

// The pixels of resize_cpu_rows's width x height output at the columns `xs` and the rows
// `ys` (each below the output's side), as an xs.size() x ys.size() image: the same bytes,
// each made from the source pixels its windows read and nothing more, for a caller that reads
// a few pixels of the resized image (the saliency detector shrinks it to 64 x 64 reading two
// of every 24 rows and columns). Fails as resize_cpu does, or when a position is outside.
base::Result<Rgb8Image> resize_cpu_samples(const Rgb8Image& image, std::uint32_t width,
                                           std::uint32_t height, ResizeFilter filter,
                                           std::span<const std::uint32_t> xs,
                                           std::span<const std::uint32_t> ys);

// The same for a one-channel (luma) image of src_width x src_height bytes.
base::Result<std::vector<std::uint8_t>> resize_gray_cpu(const std::vector<std::uint8_t>& luma,
                                                        std::uint32_t src_width,
                                                        std::uint32_t src_height,
                                                        std::uint32_t width, std::uint32_t height,
                                                        ResizeFilter filter);

// resize_gray_cpu fed its source rows top to bottom, one at a time, for a caller that makes
// them as it goes (the luma of a decode's rows as the decode writes them): each output row
// is made as soon as the rows its window reads are in, and only that window of source rows
// is held (a few rows), never the whole source. The same bytes as resize_gray_cpu of the
// whole source.
class GrayRowResize {
  public:
    // Fails when the source is empty and the target not.
    static base::Result<GrayRowResize> make(std::uint32_t src_width, std::uint32_t src_height,
                                            std::uint32_t width, std::uint32_t height,
                                            ResizeFilter filter);
    GrayRowResize(GrayRowResize&&) noexcept;
    GrayRowResize& operator=(GrayRowResize&&) noexcept;
    ~GrayRowResize();

    // Where source row rows_in() is to be written, src_width bytes; null once every source
    // row is in.
    [[nodiscard]] std::uint8_t* next_row();
    // Takes the row written at next_row and makes the output rows it completes.
    void row_written();
    [[nodiscard]] std::uint32_t rows_in() const;
    // Whether every output row is made (once every source row is in).
    [[nodiscard]] bool done() const;
    // The width x height output, once done.
    [[nodiscard]] std::vector<std::uint8_t> take();

  private:
    struct State;
    explicit GrayRowResize(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Resamples to exactly width x height with a triangle filter, the horizontal pass first
// and each pass rounded to 8 bits before the next reads it. For an axis of source length
// n the scale is r = n / out and the support s = max(r, 1); output i is centred at
// c = r (i + 0.5) and weighs source j in [floor(c - s + 0.5), floor(c + s + 0.5)) by
// max(1 - |(j + 0.5 - c) / s|, 0), normalised to sum 1. The models that take this input
// were trained on exactly these pixels, so it is kept apart from resize_cpu. Fails like
// resize_cpu does.
base::Result<Rgb8Image> resize_triangle_rounded_passes(const Rgb8Image& image, std::uint32_t width,
                                                       std::uint32_t height);
// The same on the portable code alone, whatever the processor offers: the bytes the vector
// code must give.
base::Result<Rgb8Image> resize_triangle_rounded_passes_portable(const Rgb8Image& image,
                                                                std::uint32_t width,
                                                                std::uint32_t height);

}  // namespace tavo::image
