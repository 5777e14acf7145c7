#pragma once
// The small pictures of the photo grid and the filmstrip. A grid cell is a few hundred
// pixels wide, so a thumbnail never needs the full decode of a camera file: a JPEG that
// carries an embedded image of enough size (the Exif thumbnail, or the larger preview
// most cameras store after the photo in a Multi-Picture segment) gives it from that, and
// any other JPEG is decoded at 1/8, 1/4 or 1/2 of its size inside the decoder (DCT
// scaling), then shrunk to the thumbnail's edge. The large view keeps its own preview.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::desktop {

// The long edge of a grid thumbnail, in pixels.
inline constexpr std::uint32_t kGridThumbnailEdge = 512;
// An embedded image shorter than this on its long edge would show blurred in a cell.
inline constexpr std::uint32_t kEmbeddedThumbnailMinEdge = 384;
// Whole JPEG files up to this size are decoded here; larger ones are left to the vision tool.
inline constexpr std::uint64_t kThumbnailDecodeFileLimit = 64ull << 20;
inline constexpr int kGridThumbnailQuality = 85;

// A JPEG stored inside a photo file: where it starts and how many bytes it holds.
struct EmbeddedJpegPlace {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const EmbeddedJpegPlace&) const = default;
};

// What the head of a JPEG file says about making its thumbnail.
struct JpegThumbnailPlan {
    std::uint16_t orientation = 1;  // Exif orientation 1 ... 8 of the photo
    std::uint32_t width = 0;        // the stored frame, before orientation; 0 when unknown
    std::uint32_t height = 0;
    // Embedded images, smallest first: the Exif thumbnail and the Multi-Picture previews.
    std::vector<EmbeddedJpegPlace> embedded;
};

// The large-thumbnail images a Multi-Picture (MPF) APP2 segment lists, from the segments of
// `jpeg_head` (a file's first bytes, starting FF D8) up to its first scan. Offsets are in
// the file; entries that point outside `file_size` or at the primary image are left out,
// as are image kinds that are not previews (depth and gain maps, other views).
std::vector<EmbeddedJpegPlace> find_mpf_previews(std::span<const std::uint8_t> jpeg_head,
                                                 std::uint64_t file_size);

// Reads the orientation, the frame size and the embedded images of a JPEG head. Never
// fails: what cannot be read is left out.
JpegThumbnailPlan plan_jpeg_thumbnail(std::span<const std::uint8_t> jpeg_head,
                                      std::uint64_t file_size);

// Whether an embedded image of `width` x `height` can stand for a photo whose stored frame
// is `photo_width` x `photo_height` in a grid cell: long enough, and of the same shape
// (some cameras pad a small thumbnail to 4:3, which would show black bars).
bool embedded_image_fits(std::uint32_t width, std::uint32_t height, std::uint32_t photo_width,
                         std::uint32_t photo_height);

enum class ThumbnailSource { EmbeddedImage, ScaledDecode };

struct GridThumbnail {
    std::string jpeg;
    ThumbnailSource source = ThumbnailSource::ScaledDecode;
    std::uint32_t width = 0;  // of the encoded thumbnail
    std::uint32_t height = 0;
};

// The DCT scale denominator (1, 2, 4 or 8) that decodes a long edge of `long_edge` to the
// smallest size still at least `edge` long.
std::uint32_t thumbnail_scale_denominator(std::uint32_t long_edge, std::uint32_t edge);

// Decodes JPEG bytes at the cheapest scale for `edge`, shrinks them to at most `edge` on the
// long side, turns them by `orientation` (1 keeps them as stored) and encodes them again.
base::Result<GridThumbnail> shrink_jpeg(std::span<const std::uint8_t> jpeg, std::uint32_t edge,
                                        std::uint16_t orientation);

// The thumbnail of a JPEG file, turned upright: from its embedded image when one fits,
// else from a scaled decode of the photo. Fails when the file is not a JPEG this decoder
// reads (CMYK, damaged, larger than kThumbnailDecodeFileLimit); callers fall back to the
// vision tool. Blocks.
base::Result<GridThumbnail> make_jpeg_thumbnail(const std::filesystem::path& file,
                                                std::uint32_t edge = kGridThumbnailEdge);

}  // namespace tavo::desktop
