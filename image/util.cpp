/*
 * Decodes JPEGs at full or reduced size, encodes them and cuts centred squares and face crops out
 * of them. A face box comes in fractions of the upright picture; it is mapped to the stored frame,
 * turned into a square in pixels, cut and padded there, and only the finished crop is rotated
 * upright. Crops can come from a decoded image, straight from the JPEG, or from one decoded
 * rectangle shared by several faces, all using the same geometry so that they agree. At a reduced
 * scale, sizes and rectangles are in pixels of the reduced picture. Failures are returned as
 * results, and the functions keep no state between calls.
 */
#include "image/util.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "image/rotation.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::image {
namespace {

constexpr const char* kTarget = "tavo_ai_image::util";

// Float to unsigned 32-bit, truncating, with NaN and negatives at 0 and overflow at max.
std::uint32_t saturating_u32(float v) {
    // NaN has to be tested by name, since it compares false with everything and would reach the
    // cast. Casting a float that doesn't fit the integer type is undefined behaviour, which these
    // checks rule out.
    if (std::isnan(v) || v <= 0.0f) return 0;
    // As a float this constant is 2^32, so anything that gets past the check fits into 32 bits.
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Plain unsigned subtraction would wrap to a huge number when `b` is larger.
std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// Returns 1, 2, 4 or 8: the largest of these powers of two that keeps the shorter side at or above
// the target, or 1 if the target is larger than that side. With a shorter side of 4000 and a
// target of 300, log2(13.3) = 3.7 is cut to 3, which gives 8.
std::uint32_t scale_for_target(const Dimensions& size, std::uint32_t target) {
    const std::uint32_t m = std::min(size.width, size.height);
    const float quotient = static_cast<float>(m) / static_cast<float>(target);
    // A target above the shorter side gives a negative logarithm, which saturates to 0 and so
    // means full size. A target of 0 gives infinity, which saturates to the maximum and ends as a
    // power of 0 below, again full size.
    const std::uint32_t e = saturating_u32(std::log2(std::fabs(quotient)));
    if (e == 0) return 1;
    // Shifting a 32-bit value by 32 or more is undefined, so large exponents are caught before the
    // shift.
    const std::uint32_t power = e >= 32 ? 0 : (std::uint32_t{1} << e);  // wraps like 2^e mod 2^32
    if (power == 0) return 1;
    return std::clamp<std::uint32_t>(power, 1, 8);
}

// Copies the rectangle (x, y, w, h), clamped to the image.
Rgb8Image copy_rect(const Rgb8Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                    std::uint32_t h) {
    // The corner is clamped before the size, so that the subtractions for the remaining width and
    // height can't wrap. A rectangle outside the image comes out with a width or height of 0 and
    // no pixels.
    x = std::min(x, image.width);
    y = std::min(y, image.height);
    w = std::min(w, image.width - x);
    h = std::min(h, image.height - y);
    Rgb8Image out{w, h, {}};
    out.pixels.reserve(std::size_t{w} * h * 3);
    for (std::uint32_t row = 0; row < h; ++row) {
        // The row offset is computed in size_t, because the product of row and width times 3 could
        // overflow 32 bits on a very large image.
        const std::uint8_t* src =
            image.pixels.data() + ((std::size_t{y} + row) * image.width + x) * 3;
        out.pixels.insert(out.pixels.end(), src, src + std::size_t{w} * 3);
    }
    return out;
}

}  // namespace

// Takes a box in the upright picture to the frame the pixels are stored in. Where an axis is
// flipped, min and max trade places so that min stays the smaller one. For orientation 6 the box x
// (0.25, 0.5), y (0.125, 0.375) becomes x (0.125, 0.375), y (0.5, 0.75). Other orientations, the
// mirrored ones included, return the box unchanged.
FaceBox oriented_face_box(int orientation, const FaceBox& f) {
    switch (orientation) {
        case 3:
            return {1 - f.xmax, 1 - f.xmin, 1 - f.ymax, 1 - f.ymin};
        case 6:
            return {f.ymin, f.ymax, 1 - f.xmax, 1 - f.xmin};
        case 8:
            return {1 - f.ymax, 1 - f.ymin, f.xmin, f.xmax};
        default:
            return f;
    }
}

namespace {

// A face's square in stored pixels. The centre is signed and wide because a box may lie partly or
// wholly outside the photo; the square itself isn't clipped here.
struct FaceGeometry {
    std::uint32_t side = 0;
    std::int64_t cx = 0, cy = 0;
};

// `width` and `height` are those of the stored picture, so the box is mapped before it is
// multiplied. On 1000 x 800, a box of x (0.4, 0.6), y (0.25, 0.5) gives 200 x 200 around (500,
// 300). A box whose max lies below its min counts as 0 along that axis.
FaceGeometry face_geometry(std::uint32_t width, std::uint32_t height, int orientation,
                           const FaceBox& f) {
    const FaceBox o = oriented_face_box(orientation, f);
    const float hl = o.xmin, hh = o.xmax, vl = o.ymin, vh = o.ymax;
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const std::uint32_t bw = saturating_u32(std::round((hh - hl) * w));
    const std::uint32_t bh = saturating_u32(std::round((vh - vl) * h));
    FaceGeometry g;
    // The longer edge decides, so the square covers the whole box and adds surroundings along the
    // shorter one.
    g.side = std::max(bw, bh);
    // floor and not a plain cast, which would round towards zero and shift centres left of or
    // above the photo by a pixel.
    g.cx = static_cast<std::int64_t>(std::floor(((hh + hl) * 0.5f) * w));
    g.cy = static_cast<std::int64_t>(std::floor(((vh + vl) * 0.5f) * h));
    return g;
}

}  // namespace

// The same choice decode_jpeg_scaled makes, available without decoding. No target and a target of
// 0 both mean full size.
std::uint32_t decode_scale(const Dimensions& size, std::optional<std::uint32_t> target) {
    return target && *target != 0 ? scale_for_target(size, *target) : 1;
}

namespace {

// Shared last step of the whole-picture decodes. `storage` is handed over to the decompressor, and
// `on_rows` is passed through to it.
base::Result<Rgb8Image> decode_with(jaypeg::Decompressor& decompressor,
                                    std::span<const std::uint8_t> jpeg, std::uint32_t denom,
                                    std::vector<std::uint8_t> storage = {},
                                    const jaypeg::Decompressor::RowsWritten& on_rows = {}) {
    auto decoded = decompressor.decompress(jpeg, denom, false, std::move(storage), on_rows);
    if (!decoded.ok()) {
        return decoded.error().to_error().context(
            fmt::format("Couldn't decode JPEG with scale {}", denom));
    }
    // Computed in 64 bits so that the product can't wrap and let a short buffer pass. Later code
    // indexes the pixels by width and height without checking, so a buffer that is too small must
    // be refused here.
    const std::uint64_t need = std::uint64_t{decoded->width} * 3 * decoded->height;
    if (need > decoded->pixels.size()) {
        return base::Error("Failed to convert decoded JPEG data to buffer");
    }
    return Rgb8Image{decoded->width, decoded->height, std::move(decoded->pixels)};
}

}  // namespace

// The header is read only when a target needs the size, so the same broken file gives a different
// message with a target than without.
base::Result<Rgb8Image> decode_jpeg_scaled(std::span<const std::uint8_t> jpeg,
                                           std::optional<std::uint32_t> target) {
    jaypeg::Decompressor decompressor;
    std::uint32_t denom = 1;
    if (target) {
        auto size = decompressor.read_header(jpeg);
        if (!size.ok())
            return size.error().to_error().context("Failed to get JPEG size for decoding");
        denom = scale_for_target(*size, *target);
    }
    return decode_with(decompressor, jpeg, denom);
}

// The caller picks the scale, which goes to the decoder as it is. `storage` is consumed by the
// call, even when the decode fails.
base::Result<Rgb8Image> decode_jpeg_at_scale(std::span<const std::uint8_t> jpeg,
                                             std::uint32_t scale, std::vector<std::uint8_t> storage,
                                             const jaypeg::Decompressor::RowsWritten& on_rows) {
    jaypeg::Decompressor decompressor;
    return decode_with(decompressor, jpeg, scale, std::move(storage), on_rows);
}

// The image is taken by value and its pixels are moved into the compressor's input, so a caller
// that no longer needs the image can move it in and avoid a copy.
base::Result<std::vector<std::uint8_t>> encode_jpeg(Rgb8Image image, std::uint8_t quality) {
    jaypeg::PixelImage input{std::move(image.pixels), std::nullopt, image.width, image.height, 3};
    jaypeg::Compressor compressor;
    auto bytes = compressor.compress(input, quality);
    if (!bytes.ok()) return bytes.error().to_error().context("Failed to encode RGB image as JPEG");
    // `bytes` holds the buffer inside a result of another type, so without the move the whole JPEG
    // would be copied.
    return std::move(*bytes);
}

base::Result<Dimensions> jpeg_size(std::span<const std::uint8_t> jpeg) {
    base::log::Span span("jpeg_size");
    jaypeg::Decompressor decompressor;
    auto size = decompressor.read_header(jpeg);
    if (!size.ok()) return size.error().to_error().context("Extracting size from JPEG");
    return *size;
}

// The side is the fraction of the width, but no more than the height, no less than the fraction of
// the height and, above all, no more than the width. For 900 x 300 at 8/9: min(300, 800) = 300,
// which is above the lower bound of 267 and below 900, so 300.
Rgb8Image center_crop(const Rgb8Image& image, float fraction) {
    base::log::Span span("center_crop");
    const std::uint32_t w = image.width, h = image.height;
    const std::uint32_t lo = saturating_u32(std::round(fraction * static_cast<float>(h)));
    const std::uint32_t hi = w;
    const std::uint32_t r = saturating_u32(std::round(fraction * static_cast<float>(w)));
    // With a tall image and a large fraction the bounds cross (lo > hi); the upper bound
    // wins then, so the square still fits the width.
    const std::uint32_t side = std::min(std::max(std::min(h, r), lo), hi);
    // A fraction above 1 can make the side larger than the height, so the subtraction must
    // saturate; the offset is then 0 and the size is cut to what is left of the image.
    const std::uint32_t x = std::min(w, sat_sub(w, side) / 2);
    const std::uint32_t y = std::min(h, sat_sub(h, side) / 2);
    const std::uint32_t cw = std::min(side, w - x);
    const std::uint32_t ch = std::min(side, h - y);
    return copy_rect(image, x, y, cw, ch);
}

// Puts the visible part at its place in the full square and fills the rest with mid-grey. If the
// part already has the square's size it is returned without a copy. An empty part gives an
// all-grey square.
Rgb8Image pad_to_canvas(Rgb8Image visible, const CropRegion& r) {
    if (visible.width == r.size.width && visible.height == r.size.height) return visible;
    const std::uint32_t w = r.size.width, h = r.size.height;
    Rgb8Image out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 128)};
    // Where the visible part starts inside the square. With an origin of -100 and a visible x of 0
    // the offset is 100. It needs signed arithmetic, as the origin can be negative.
    const std::int64_t ox = std::int64_t{r.visible.x} - r.origin.x;
    const std::int64_t oy = std::int64_t{r.visible.y} - r.origin.y;
    for (std::uint32_t y = 0; y < visible.height; ++y) {
        const std::int64_t dy = oy + y;
        if (dy < 0 || dy >= h) continue;
        for (std::uint32_t x = 0; x < visible.width; ++x) {
            const std::int64_t dx = ox + x;
            if (dx < 0 || dx >= w) continue;
            const std::uint8_t* s =
                visible.pixels.data() + (std::size_t{y} * visible.width + x) * 3;
            std::uint8_t* d = out.pixels.data() + (static_cast<std::size_t>(dy) * w + dx) * 3;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return out;
}

// Tests compare this text word for word in the log. The doubled braces are how fmt prints a single
// one.
std::string CropRegion::debug() const {
    return fmt::format(
        "CropRegion {{ origin: Origin {{ x: {}, y: {} }}, visible: Visible {{ x: {}, y: {}, "
        "width: {}, height: {} }}, size: Size {{ width: {}, height: {} }} }}",
        origin.x, origin.y, visible.x, visible.y, visible.width, visible.height, size.width,
        size.height);
}

// Gives the square around a face in three parts: where it starts, which may be outside the photo,
// what the photo can fill of it, and its full size. pad_to_canvas later uses the distance between
// the first two to place the pixels.
CropRegion face_crop_region(std::uint32_t width, std::uint32_t height, int orientation,
                            const FaceBox& face) {
    const FaceGeometry g = face_geometry(width, height, orientation, face);
    CropRegion r;
    // Integer division: a side of 13 starts 6 pixels before the centre and ends 6 after it.
    const std::int64_t half = g.side / 2;
    r.origin = {g.cx - half, g.cy - half};
    const std::int64_t vx = std::clamp<std::int64_t>(r.origin.x, 0, width);
    const std::int64_t vy = std::clamp<std::int64_t>(r.origin.y, 0, height);
    const std::int64_t right = r.origin.x + g.side, bottom = r.origin.y + g.side;
    r.visible.x = static_cast<std::uint32_t>(vx);
    r.visible.y = static_cast<std::uint32_t>(vy);
    // A square that ends left of the photo gets width 0 here instead of a negative number turned
    // into a huge unsigned one. A square that starts right of it gets 0 as well, because both ends
    // are then held at the photo's width.
    r.visible.width =
        right < vx ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(right, width) - vx);
    r.visible.height =
        bottom < vy ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(bottom, height) - vy);
    r.size = {g.side, g.side};
    TAVO_DEBUG(kTarget, "Cropping face from image: {}", r.debug());
    return r;
}

Rgb8Image crop_face(const Rgb8Image& image, int orientation, const FaceBox& face) {
    base::log::Span span("crop_face");
    const CropRegion r = face_crop_region(image.width, image.height, orientation, face);
    Rgb8Image visible =
        copy_rect(image, r.visible.x, r.visible.y, r.visible.width, r.visible.height);
    // Padding comes before turning, because the region's offsets are measured in the stored frame.
    return correct_rotation(pad_to_canvas(std::move(visible), r), orientation);
}

std::uint32_t face_crop_scale(Dimensions full, int orientation, std::span<const FaceBox> faces,
                              std::uint32_t min_side) {
    // Both cases need this early answer: the test below would hold for no faces at all, or for a
    // side of 0, and would wrongly pick an eighth.
    if (faces.empty() || min_side == 0) return 1;
    for (const std::uint32_t scale : {8u, 4u, 2u}) {
        const Dimensions at = jaypeg::scaled_size(full, scale);
        const bool enough = std::all_of(faces.begin(), faces.end(), [&](const FaceBox& face) {
            // The square is measured at the reduced size itself, with the same rounding the crop
            // will use, so the side promised here is the side the crop gets.
            return face_geometry(at.width, at.height, orientation, face).side >= min_side;
        });
        if (enough) return scale;
    }
    return 1;
}

base::Result<Rgb8Image> crop_face_from_jpeg(std::span<const std::uint8_t> jpeg, int orientation,
                                            const FaceBox& face, std::uint32_t min_side) {
    base::log::Span span("crop_face_from_jpeg");
    jaypeg::Decompressor decompressor;
    TAVO_TRY(Dimensions full, decompressor.read_header(jpeg).into_result());
    const std::uint32_t scale = face_crop_scale(full, orientation, std::span(&face, 1), min_side);
    const Dimensions size = jaypeg::scaled_size(full, scale);
    // Measured on the reduced picture, since the region decode takes its rectangle in pixels at
    // that scale.
    const CropRegion r = face_crop_region(size.width, size.height, orientation, face);
    TAVO_TRY(Rgb8Image visible,
             jaypeg::decode_jpeg_region(
                 decompressor, jpeg, {r.visible.x, r.visible.y, r.visible.width, r.visible.height},
                 scale));
    return correct_rotation(pad_to_canvas(std::move(visible), r), orientation);
}

namespace {

constexpr std::uint32_t kCutMargin = 16;

// What decoding `r` alone costs, in pixels: the rows above its bottom edge are read in
// full, its own pixels are turned into colour.
std::uint64_t decode_cost(Dimensions full, const CropRegion::Visible& r) {
    // For a 100 x 100 crop at row 390 of a photo 1000 wide: 490 x 1000 + 10,000 = 500,000. The
    // rows above count in full, so crops low in the photo are costly however small they are.
    return (std::uint64_t{r.y} + r.height) * full.width + std::uint64_t{r.width} * r.height;
}

}  // namespace

std::optional<CropRegion::Visible> face_crops_rect(Dimensions full, int orientation,
                                                   std::span<const FaceBox> faces) {
    if (faces.empty()) return std::nullopt;
    // An inverted, empty rectangle to start from: the first face replaces all four edges and later
    // ones can only widen them.
    std::uint32_t left = full.width, top = full.height, right = 0, bottom = 0;
    for (const FaceBox& face : faces) {
        const CropRegion r = face_crop_region(full.width, full.height, orientation, face);
        // A crop beside the photo is left to the face's own decode, whose answer it is.
        if (r.visible.width == 0 || r.visible.height == 0) return std::nullopt;
        left = std::min(left, r.visible.x);
        top = std::min(top, r.visible.y);
        right = std::max(right, r.visible.x + r.visible.width);
        bottom = std::max(bottom, r.visible.y + r.visible.height);
    }
    // The decoder smooths the colour of a cut's first and last columns as if the photo ended
    // there; a margin of one block of the largest subsampling keeps the faces' own columns
    // as the whole photo's decode gives them.
    left = left > kCutMargin ? left - kCutMargin : 0;
    // The margin stops at the photo's edge, where the whole decode ends too, so nothing more is
    // needed there.
    right = std::min(full.width, right + kCutMargin);
    return CropRegion::Visible{left, top, right - left, bottom - top};
}

// Returns a rectangle only when decoding it once costs less than decoding each crop alone; without
// one, the caller decodes each face by itself. Faces in one row gain the most, as the rows above
// them are then read once.
std::optional<CropRegion::Visible> shared_face_rect(Dimensions full, int orientation,
                                                    std::span<const FaceBox> faces) {
    if (faces.size() < 2) return std::nullopt;
    const auto shared = face_crops_rect(full, orientation, faces);
    if (!shared) return std::nullopt;
    std::uint64_t separate = 0;
    for (const FaceBox& face : faces) {
        separate +=
            decode_cost(full, face_crop_region(full.width, full.height, orientation, face).visible);
    }
    if (decode_cost(full, *shared) >= separate) return std::nullopt;
    return shared;
}

// `rect` is in pixels of the picture at `scale`, so it must have been computed from that reduced
// size. The result remembers where the rectangle lay and how large the whole picture is at that
// scale, which is what crop_face needs to find a face in it.
base::Result<ImageRegion> decode_jpeg_rect(std::span<const std::uint8_t> jpeg,
                                           const CropRegion::Visible& rect, std::uint32_t scale) {
    base::log::Span span("decode_jpeg_rect");
    jaypeg::Decompressor decompressor;
    TAVO_TRY(Dimensions full, decompressor.read_header(jpeg).into_result());
    TAVO_TRY(Rgb8Image pixels,
             jaypeg::decode_jpeg_region(decompressor, jpeg,
                                        {rect.x, rect.y, rect.width, rect.height}, scale));
    return ImageRegion{std::move(pixels), rect.x, rect.y, jaypeg::scaled_size(full, scale)};
}

Rgb8Image crop_face(const ImageRegion& region, int orientation, const FaceBox& face) {
    base::log::Span span("crop_face");
    // Measured against the whole picture and not the region's own pixels, so the square is the
    // same as in a crop from the full decode.
    const CropRegion r = face_crop_region(region.full.width, region.full.height, orientation, face);
    // The part of the visible square the region holds; what it leaves out stays grey.
    const auto overlap = [](std::uint32_t a, std::uint32_t a_len, std::uint32_t b,
                            std::uint32_t b_len) {
        // The common stretch of two ranges. Rows 200 to 399 against a region of rows 0 to 299 give
        // a start of 200 and a length of 100. The ends are added in 64 bits so they can't wrap.
        const std::uint64_t lo = std::max(a, b);
        const std::uint64_t hi = std::min(std::uint64_t{a} + a_len, std::uint64_t{b} + b_len);
        return std::pair<std::uint32_t, std::uint32_t>(
            static_cast<std::uint32_t>(lo), hi > lo ? static_cast<std::uint32_t>(hi - lo) : 0);
    };
    const auto [x, w] = overlap(r.visible.x, r.visible.width, region.x, region.pixels.width);
    const auto [y, h] = overlap(r.visible.y, r.visible.height, region.y, region.pixels.height);
    Rgb8Image visible = w == 0 || h == 0
                            ? Rgb8Image{0, 0, {}}
                            : copy_rect(region.pixels, x - region.x, y - region.y, w, h);
    // The copied pixels may start later than the photo's visible part does, so the place is
    // updated to their real start. Width and height can stay, because pad_to_canvas takes them
    // from the image it is given.
    CropRegion placed = r;
    placed.visible.x = x;
    placed.visible.y = y;
    return correct_rotation(pad_to_canvas(std::move(visible), placed), orientation);
}

base::Result<Rgb8Image> crop_face_thumbnail_from_jpeg(std::span<const std::uint8_t> jpeg,
                                                      int orientation, const FaceBox& face) {
    base::log::Span span("crop_face_thumbnail_from_jpeg");
    jaypeg::Decompressor decompressor;
    TAVO_TRY(Dimensions size, decompressor.read_header(jpeg).into_result());
    const FaceGeometry g = face_geometry(size.width, size.height, orientation, face);
    // The largest square that fits the photo in both directions, at most the face's own side.
    const std::uint32_t k = std::min({g.side, size.width, size.height});
    // Keeps a trimmed square centred on the face: with a side of 192 cut to 48, the shift is 96 -
    // 72 = 24, half of what is left.
    const std::int64_t shift = std::int64_t{g.side / 2} - std::int64_t{(g.side - k) / 2};
    // The upper bound can't be negative, since k is at most the width and the height, so the
    // clamp's bounds are in order. The square then lies wholly in the photo and needs no padding.
    const auto x = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(g.cx - shift, 0, std::int64_t{size.width} - k));
    const auto y = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(g.cy - shift, 0, std::int64_t{size.height} - k));
    TAVO_DEBUG(kTarget, "Cropping face thumbnail from image at ({}, {}) with side {}", x, y, k);
    TAVO_TRY(Rgb8Image square, jaypeg::decode_jpeg_region(decompressor, jpeg, {x, y, k, k}));
    return correct_rotation(std::move(square), orientation);
}

}  // namespace tavo::image
