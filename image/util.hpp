#pragma once
// Image utilities over JPEG data: scaled decoding, encoding, size, centred square crop,
// face crops and thumbnails (mapped through the EXIF orientation and turned upright),
// and BMP wrapping of bare RGB buffers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "jaypeg/decompressor.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::image {

using jaypeg::Dimensions;

// Decodes at the cheapest library scale (1, 1/2, 1/4, 1/8) whose shorter side still
// covers `target`; no target (or 0) decodes at full size.
base::Result<Rgb8Image> decode_jpeg_scaled(std::span<const std::uint8_t> jpeg,
                                           std::optional<std::uint32_t> target);
// Decodes at DCT scale 1/`scale` (1, 2, 4 or 8), into `storage`'s memory when it has room.
// `on_rows`, when given, sees each run of rows as soon as it is decoded.
base::Result<Rgb8Image> decode_jpeg_at_scale(std::span<const std::uint8_t> jpeg,
                                             std::uint32_t scale,
                                             std::vector<std::uint8_t> storage = {},
                                             const jaypeg::Decompressor::RowsWritten& on_rows = {});
// The scale denominator (1, 2, 4 or 8) decode_jpeg_scaled decodes an image of `size` at.
std::uint32_t decode_scale(const Dimensions& size, std::optional<std::uint32_t> target);

base::Result<std::vector<std::uint8_t>> encode_jpeg(Rgb8Image image, std::uint8_t quality);

// Width and height from the header alone.
base::Result<Dimensions> jpeg_size(std::span<const std::uint8_t> jpeg);

// A centred square whose side is `fraction` of the width, bounded by the height below
// and the width above.
Rgb8Image center_crop(const Rgb8Image& image, float fraction);

// A face's bounding box in fractions of the displayed (upright) image.
struct FaceBox {
    float xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};

// The box of a face in the frame of a photo shown with its EXIF orientation (3, 6 or 8
// turn it; any other value leaves it as it is).
FaceBox oriented_face_box(int orientation, const FaceBox& f);

// The square cut of a face crop in stored-image pixels.
struct CropRegion {
    struct Origin {
        std::int64_t x = 0, y = 0;
        bool operator==(const Origin&) const = default;
    } origin;
    struct Visible {
        std::uint32_t x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Visible&) const = default;
    } visible;
    struct Size {
        std::uint32_t width = 0, height = 0;
        bool operator==(const Size&) const = default;
    } size;

    [[nodiscard]] std::string debug() const;
};

// The visible part of a crop placed on a canvas of the crop's full size, filled with
// grey (128, 128, 128), at (visible x - origin x, visible y - origin y). Returned
// unchanged when it already has the full size.
Rgb8Image pad_to_canvas(Rgb8Image visible, const CropRegion& region);

// The square around the face in an image stored at width x height with `orientation`.
CropRegion face_crop_region(std::uint32_t width, std::uint32_t height, int orientation,
                            const FaceBox& face);

// Face crop from decoded pixels (stored orientation); mid-grey where the square leaves
// the photo; returned upright.
Rgb8Image crop_face(const Rgb8Image& image, int orientation, const FaceBox& face);
// The same from JPEG bytes, decoding only the visible rectangle, at the DCT scale
// face_crop_scale picks for `min_side` (full size without one).
base::Result<Rgb8Image> crop_face_from_jpeg(std::span<const std::uint8_t> jpeg, int orientation,
                                            const FaceBox& face, std::uint32_t min_side = 0);

// The cheapest DCT scale denominator (1, 2, 4 or 8) at which every one of `faces` still has a
// crop of at least `min_side` pixels in an image stored at `full` size, so that a model
// taking in at most `min_side` pixels of a face reads a reduction of its crop either way;
// 1 for no face, or when a face's crop is below `min_side` at full size.
std::uint32_t face_crop_scale(Dimensions full, int orientation, std::span<const FaceBox> faces,
                              std::uint32_t min_side);

// A rectangle of an image in its stored orientation, decoded on its own: its pixels, where
// its top left corner lies in the image, and the size of the whole image, all at the scale
// it was decoded at.
struct ImageRegion {
    Rgb8Image pixels;
    std::uint32_t x = 0, y = 0;
    Dimensions full;
};

// The one rectangle of an image stored at `full` size that holds the visible part of every
// face's crop, a little wider, so that the faces' crops cut from its decode alone are the
// pixels the whole photo's decode gives them. None for no face, or when a face's crop shows
// none of the image.
std::optional<CropRegion::Visible> face_crops_rect(Dimensions full, int orientation,
                                                   std::span<const FaceBox> faces);
// The same rectangle, when decoding it once costs less than decoding each face's part on its own
// (the decoder reads every row above a part's bottom edge, and turns into pixels only the
// part). None for fewer than two faces, or when a face's crop shows none of the image.
std::optional<CropRegion::Visible> shared_face_rect(Dimensions full, int orientation,
                                                    std::span<const FaceBox> faces);
// Decodes `rect` (which lies inside the image) of JPEG bytes alone. With `scale` above 1
// the image is decoded at DCT scale 1/`scale` (2, 4 or 8), `rect` is in that scale's
// pixels, and the region's `full` is the image's size at that scale.
base::Result<ImageRegion> decode_jpeg_rect(std::span<const std::uint8_t> jpeg,
                                           const CropRegion::Visible& rect,
                                           std::uint32_t scale = 1);
// Face crop from a decoded rectangle of the photo; the same pixels as from the whole
// decoded photo wherever the rectangle covers the square's visible part.
Rgb8Image crop_face(const ImageRegion& region, int orientation, const FaceBox& face);

// A face thumbnail: the square is shrunk and moved to lie inside the photo, never padded.
base::Result<Rgb8Image> crop_face_thumbnail_from_jpeg(std::span<const std::uint8_t> jpeg,
                                                      int orientation, const FaceBox& face);

// A 24-bit bottom-up BMP file of bare RGB pixels (rows top to bottom, no padding).
base::Result<std::vector<std::uint8_t>> convert_buffer_to_bmp(std::span<const std::uint8_t> pixels,
                                                              std::uint32_t width,
                                                              std::uint32_t height);

}  // namespace tavo::image
