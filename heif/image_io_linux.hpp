#pragma once
// The HEIF image reader and JPEG writer on Linux, built on libheif and the own JPEG
// encoder. It keeps the shape and the error texts of the image I/O layer the rest of the
// engine was written against: an image source (from a file or from bytes), the properties
// of image 0, image 0 decoded without its orientation transform, a thumbnail rendered from
// the full image, and JPEG encoding at quality 0.83 with an optional largest side.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::heif {

using Rgb8Image = jaypeg::Rgb8Image;

// The properties of image 0: its stored pixel size (before any orientation transform).
// A value the container does not give is absent.
struct ImageProperties {
    std::optional<std::int64_t> pixel_width;
    std::optional<std::int64_t> pixel_height;
};

// An opened HEIF image source. Made from a file, the container is parsed on first use, so
// a readable file whose content is not HEIF gives a source whose properties and images are
// absent; made from bytes, a source exists only when the bytes are a HEIF container.
class ImageSource {
  public:
    // Errors: "CFURL::from_file_path failed for {}" (an empty path or one holding a NUL
    // byte), "CGImageSourceCreateWithURL returned null for {}" (the file cannot be read).
    static base::Result<ImageSource> from_file(const std::string& path);
    // None when the bytes are not a HEIF container (a bare HEVC stream included).
    static std::optional<ImageSource> from_bytes(std::span<const std::uint8_t> bytes);

    ImageSource(ImageSource&&) noexcept;
    ImageSource& operator=(ImageSource&&) noexcept;
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;
    ~ImageSource();

    // None when the content cannot be read as HEIF.
    [[nodiscard]] std::optional<ImageProperties> copy_properties() const;
    // Image 0 decoded to 8-bit RGB, its rotation and mirroring not applied. None on any
    // decoding failure.
    [[nodiscard]] std::optional<Rgb8Image> create_image() const;
    // Image 0 rendered from the full image (never from an embedded thumbnail), its
    // orientation not applied, scaled down so its longer side is at most `max_pixel_size`.
    [[nodiscard]] std::optional<Rgb8Image> create_thumbnail(std::uint32_t max_pixel_size) const;
    // Why the last of the steps above gave nothing ("not a readable HEIF file (...)", a
    // frame over the pixel budget...); empty when none failed.
    [[nodiscard]] const std::string& failure() const;

  private:
    struct State;
    explicit ImageSource(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The size an image of width x height gets when its longer side is limited to
// `max_pixel_size`: each side scaled by max / longer side, rounded half away from zero,
// at least 1. Unchanged when the longer side is within the limit.
jaypeg::Dimensions limit_pixel_size(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t max_pixel_size);

// Area-averaged downscale to exactly width x height (no enlargement is asked for here).
base::Result<Rgb8Image> scale_down(const Rgb8Image& image, std::uint32_t width,
                                   std::uint32_t height);

// Encodes as JPEG at quality 0.83 (83 on the own encoder's scale), scaled down first when a
// limit is given and the longer side exceeds it. Errors: "CGImageDestinationFinalize
// returned false" over the encoder's error.
base::Result<std::vector<std::uint8_t>> encode_jpeg(const Rgb8Image& image,
                                                    std::optional<std::uint32_t> max_pixel_size);

}  // namespace tavo::heif
