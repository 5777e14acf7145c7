/*
 * Turns RAW files and their embedded previews into JPEG bytes. render_raw runs LibRaw's steps in a
 * fixed order: open, check the frame sizes, unpack, process, apply a tone curve to the 16-bit
 * image, build the memory image, and compress at quality 83. preview_to_jpeg handles preview bytes
 * already read: a JPEG passes through, a bitmap is compressed, and a HEIF that cannot be converted
 * falls back to render_raw.
 */
#include "image/raw_render.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/std.h>

#include "base/log.hpp"
#include "image/file_type.hpp"
#include "image/heif_decode_linux.hpp"
#include "image/smoothing_spline.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/image_types.hpp"
#include "libraw/raw_handle.hpp"

namespace tavo::image {
namespace {

constexpr const char* kTarget = "tavo_ai_image";

std::string shown(const std::filesystem::path& path) { return path.string(); }

// Takes the pixels by value and moves them on, so callers that std::move avoid copying the frame.
// `components` is LibRaw's `colors` in render_raw and 3 elsewhere.
base::Result<std::vector<std::uint8_t>> encode_q83(std::vector<std::uint8_t> pixels,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t components) {
    jaypeg::PixelImage image{std::move(pixels), std::nullopt, width, height, components};
    jaypeg::Compressor compressor;
    return compressor.compress(image, 83).into_result();
}

}  // namespace

// Control points on a 0..1 scale, inputs in the first list and outputs in the second, paired by
// index: 0.434505 goes with 0.759678. Built once on first use and shared afterwards.
const ToneCurve& arw_tone_curve() {
    static const ToneCurve curve{{0, 0.031949, 0.105431, 0.434505, 0.855738, 1},
                                 {0, 0.036532, 0.228226, 0.759678, 0.983468, 1}};
    return curve;
}

// Points written as 8-bit levels: 90 is lifted to 155 and 168 to 226, while 15 stays at 15.
const ToneCurve& default_tone_curve() {
    static const ToneCurve curve{{0, 15.0 / 255, 90.0 / 255, 168.0 / 255, 1},
                                 {0, 15.0 / 255, 155.0 / 255, 226.0 / 255, 1}};
    return curve;
}

// One entry per 16-bit sample value, so applying the curve is a lookup instead of a spline
// evaluation per pixel.
std::vector<std::uint16_t> tone_curve_table(const ToneCurve& curve) {
    // The control points are 32-bit values; so is the evaluation.
    std::vector<double> x, y;
    for (double v : curve.x) x.push_back(static_cast<float>(v));
    for (double v : curve.y) y.push_back(static_cast<float>(v));
    const SmoothingSpline spline(x, y);
    std::vector<std::uint16_t> table(65536);
    const float step = 1.0f / 65535.0f;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto v = static_cast<float>(spline(static_cast<float>(i) * step));
        const float scaled = v * 65535.0f;
        // Clamped before the cast because an out-of-range conversion is undefined, should the
        // spline leave 0..1. In between, the fraction is dropped: 0.5 becomes 32767.5, stored as
        // 32767.
        table[i] = scaled <= 0.0f       ? 0
                   : scaled >= 65535.0f ? 65535
                                        : static_cast<std::uint16_t>(scaled);
    }
    return table;
}

// Changes the image in place, so it belongs between libraw_dcraw_process, which produces it, and
// libraw_dcraw_make_mem_image, which reads it. Without an image only the parameter changes.
void apply_tone_curve(libraw_data_t* data, const ToneCurve& curve) {
    // LibRaw reads this setting when it builds the memory image, so it still takes effect after
    // libraw_dcraw_process; automatic brightening would otherwise come on top of the curve.
    data->params.no_auto_bright = 1;
    const std::vector<std::uint16_t> table = tone_curve_table(curve);
    // The processed image holds iheight x iwidth pixels of four channels.
    const std::size_t count = std::size_t{data->sizes.iheight} * data->sizes.iwidth;
    auto* pixels = data->image;
    if (pixels == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) pixels[i][c] = table[pixels[i][c]];
    }
}

base::Result<std::vector<std::uint8_t>> render_raw(const std::filesystem::path& path) {
    base::log::Span span("render_raw");
    TAVO_DEBUG(kTarget, "rendering RAW data into JPEG for: {}", shown(path));
    if (file_type_of_path(path) != std::optional<FileType>(FileType::RAW)) {
        return base::Error::format("Not a RAW file: {}", shown(path));
    }
    TAVO_TRY_CTX(libraw::RawHandle handle, libraw::open_libraw(path),
                 fmt::format("Failed to open RAW file {}", shown(path)));
    libraw_data_t* data = handle.data();
    data->params.user_flip = 0;  // keep the stored orientation; callers turn it upright
    // Refused before unpacking allocates the frame a damaged header claims.
    const std::uint64_t sizes[][2] = {{data->sizes.raw_width, data->sizes.raw_height},
                                      {data->sizes.width, data->sizes.height}};
    // The full sensor frame and the visible area both have to fit the budget.
    for (const auto& size : sizes) {
        if (!jaypeg::within_pixel_budget(size[0], size[1]))
            return base::Error::format(
                "RAW frame of {}x{} pixels in {} is more than the limit of {} megapixels", size[0],
                size[1], shown(path), jaypeg::kMaxDecodePixels / 1'000'000);
    }

    // Shared by the unpack and process steps, so a processing failure also reads "Failed to unpack
    // RAW data"; only the LibRaw error differs.
    const auto unpack_failed = [&](int code) {
        return libraw::LibRawError::code(code).to_error().context(
            fmt::format("Failed to unpack RAW data for {}", shown(path)));
    };
    if (const int code = libraw_unpack(data); code != LIBRAW_SUCCESS) return unpack_failed(code);
    if (const int code = libraw_dcraw_process(data); code != LIBRAW_SUCCESS) {
        return unpack_failed(code);
    }
    auto ext = path_extension(path);
    // Lower-cased so that .ARW and .arw get the same curve.
    std::string lower = ext.value_or("");
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    apply_tone_curve(data, lower == "arw" ? arw_tone_curve() : default_tone_curve());

    int code = LIBRAW_SUCCESS;
    libraw_processed_image_t* image = libraw_dcraw_make_mem_image(data, &code);
    if (image == nullptr || code != LIBRAW_SUCCESS) {
        if (image != nullptr) libraw_dcraw_clear_mem(image);
        return libraw::LibRawError::code(code).to_error().context(
            fmt::format("Failed to make mem image for {}", shown(path)));
    }
    // Copies the pixels out, and the dimensions below are read too, before the LibRaw block is
    // freed.
    std::vector<std::uint8_t> pixels(image->data, image->data + image->data_size);
    const std::uint32_t width = image->width, height = image->height, colors = image->colors;
    libraw_dcraw_clear_mem(image);

    auto jpeg = encode_q83(std::move(pixels), width, height, colors);
    if (!jpeg.ok()) {
        return std::move(jpeg).error().context(
            fmt::format("Failed to compress JPEG for {}", shown(path)));
    }
    return jpeg;
}

base::Result<std::vector<std::uint8_t>> preview_to_jpeg(EmbeddedPreview preview,
                                                        const std::filesystem::path& raw_path) {
    using Kind = PreviewFormat::Kind;
    switch (preview.format.kind) {
        case Kind::Jpeg:
            return std::move(preview.bytes);
        case Kind::Bitmap: {
            const std::uint32_t w = preview.format.width, h = preview.format.height;
            if (!jaypeg::within_pixel_budget(w, h))
                return base::Error::format(
                    "Bitmap preview of {}x{} pixels is more than the limit of {} megapixels", w, h,
                    jaypeg::kMaxDecodePixels / 1'000'000);
            // Three bytes per pixel: 160x120 needs 57,600. Only a shorter buffer is refused.
            const std::uint64_t need = std::uint64_t{w} * h * 3;
            if (preview.bytes.size() < need) {
                return base::Error::format("Bitmap preview of {}x{} needs {} bytes but holds {}", w,
                                           h, need, preview.bytes.size())
                    .with_kind(
                        PreviewConversionError{PreviewConversionError::Kind::InvalidBufferSize});
            }
            return encode_q83(std::move(preview.bytes), w, h, 3);
        }
        case Kind::Heif: {
            auto decoded = decode_heif_container(preview.bytes);
            // A failure to decode or to encode is not returned: both fall through to rendering the
            // RAW file, the one use of raw_path here. That costs a full RAW decode, and its result
            // is final.
            if (decoded.ok()) {
                auto jpeg =
                    encode_q83(std::move(decoded->pixels), decoded->width, decoded->height, 3);
                if (jpeg.ok()) return jpeg;
            }
            TAVO_DEBUG(kTarget,
                       "Embedded HEIF preview was not a valid HEIF container (likely a bare HEVC "
                       "bitstream from a CR3); falling back to render_raw");
            return render_raw(raw_path);
        }
        case Kind::Unknown:
        case Kind::Unsupported:
            break;
    }
    // The attached kind lets callers tell an unsupported format from a short bitmap buffer without
    // parsing the message.
    return base::Error::format("unsupported RAW preview format: {}", preview.format.debug())
        .with_kind(PreviewConversionError{PreviewConversionError::Kind::UnsupportedPreviewFormat});
}

}  // namespace tavo::image
