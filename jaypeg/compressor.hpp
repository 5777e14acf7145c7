#pragma once
// The JPEG writer: encodes an 8-bit RGB or grayscale PixelImage into JPEG bytes in
// memory, with the image's ICC profile when it has one. Every library call is guarded.

#include <cstdint>
#include <memory>
#include <vector>

#include "jaypeg/errors.hpp"
#include "jaypeg/expected.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::jaypeg {

class Compressor {
  public:
    // Throws std::runtime_error ("libjpeg failed to create a compressor: ...") only when
    // the library itself is unusable.
    Compressor();
    ~Compressor();
    Compressor(Compressor&&) noexcept;
    Compressor& operator=(Compressor&&) noexcept;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Quality 0..99; 100 and above are refused. The pixel buffer must hold `height` rows
    // of `width` x `components` bytes (checked before the library reads it).
    Expected<std::vector<std::uint8_t>, CompressError> compress(const PixelImage& image,
                                                                std::uint8_t quality);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace tavo::jaypeg
