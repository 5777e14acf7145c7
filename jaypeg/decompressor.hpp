#pragma once
// The JPEG reader: decodes JPEG bytes held in memory to 8-bit RGB or grayscale pixels,
// at full or reduced scale, reads just the header, or decodes one rectangle. Every
// library call is guarded, so a corrupt file gives an error value, never an abort.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "jaypeg/errors.hpp"
#include "jaypeg/expected.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::jaypeg {

class Decompressor {
  public:
    // Throws std::runtime_error ("libjpeg failed to create a decompressor: ...") only
    // when the library itself is unusable.
    Decompressor();
    ~Decompressor();
    Decompressor(Decompressor&&) noexcept;
    Decompressor& operator=(Decompressor&&) noexcept;
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // The full-size width and height; nothing is decoded.
    Expected<Dimensions, DecompressError> read_header(std::span<const std::uint8_t> jpeg);

    // Decodes at scale 1/scale_denom (the library's 1/2, 1/4 and 1/8 are the cheap ones)
    // to RGB, or to one-sample grayscale when `grayscale` is set. The ICC profile, when
    // the file has one, is reassembled from its APP2 markers. The pixels are written into
    // `storage`'s memory when it has room, so that a caller decoding photo after photo
    // reuses one buffer. `on_rows`, when given, is called with each run of rows as soon as
    // they are written, so that a caller can read them while they are still in the cache.
    struct Rows {
        const std::uint8_t* pixels;  // row `first`'s first sample
        std::uint32_t width;         // of the whole image, as are its height and components
        std::uint32_t height;
        std::uint32_t components;
        std::uint32_t first;
        std::uint32_t count;
    };
    using RowsWritten = std::function<void(const Rows&)>;
    Expected<PixelImage, DecompressError> decompress(std::span<const std::uint8_t> jpeg,
                                                     std::uint32_t scale_denom, bool grayscale,
                                                     std::vector<std::uint8_t> storage = {},
                                                     const RowsWritten& on_rows = {});

  private:
    friend base::Result<Rgb8Image> decode_jpeg_region(Decompressor& decompressor,
                                                      std::span<const std::uint8_t> jpeg,
                                                      const Region& region,
                                                      std::uint32_t scale_denom);
    struct State;
    std::unique_ptr<State> m_state;
};

// Decodes exactly the pixels of `region` as RGB, skipping the rows above and below it and
// cropping columns in the library. With `scale_denom` above 1 the image is decoded at DCT
// scale 1/scale_denom (2, 4 or 8) and `region` is in the pixels of that scale (the image
// is then scaled_size(full, scale_denom)): the rows above are still read, but only the
// region's reduced pixels are made.
base::Result<Rgb8Image> decode_jpeg_region(Decompressor& decompressor,
                                           std::span<const std::uint8_t> jpeg, const Region& region,
                                           std::uint32_t scale_denom = 1);

// The size of an image of `full` size decoded at DCT scale 1/scale_denom, as the library
// rounds it (up).
Dimensions scaled_size(Dimensions full, std::uint32_t scale_denom);

}  // namespace tavo::jaypeg
