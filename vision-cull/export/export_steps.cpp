/*
 * Renders the pixels of an export and holds the small decisions around it: output type, bit depth,
 * turn, resolution and file size. `render_export_bitmap` settles the orientation first, since the
 * target size depends on which side is the width once the picture is upright. It then decodes,
 * sharpens, converts to the target profile and draws the watermark, in that order.
 * `fit_size_limit` comes after a first encode and works only through the callback it is given.
 */
#include "vision-cull/export/export_steps.hpp"

#include <algorithm>
#include <cctype>

#include <opencv2/core.hpp>

#include "vision-cull/export/watermark.hpp"
#include "vision-cull/numbers.hpp"
#include "vision-cull/platform/color.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull {

std::optional<OutputType> output_type_of(std::string_view format) {
    std::string upper;
    for (char c : format)
        upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (upper == "JPEG" || upper == "JPG") return OutputType::Jpeg;
    if (upper == "PNG") return OutputType::Png;
    if (upper == "TIFF" || upper == "TIF") return OutputType::Tiff;
    if (upper == "HEIC" || upper == "HEIF") return OutputType::Heic;
    return std::nullopt;
}

bool output_is_16_bit(OutputType type, std::int64_t bit_depth) {
    return bit_depth == 16 && (type == OutputType::Png || type == OutputType::Tiff);
}

int effective_orientation(std::int64_t file_orientation, const ExportJob& job,
                          std::int64_t pixel_width, std::int64_t pixel_height) {
    // A file that carries its own orientation is turned by the decoder.
    if (file_orientation != 1) return 1;
    const std::int64_t wanted = job.source_orientation.value_or(1);
    if (wanted == 3) return 3;
    // Only the plain turns 3, 6 and 8 are honoured; the mirrored orientations and unknown values
    // give no turn.
    if (wanted != 6 && wanted != 8) return 1;
    // A quarter turn applies only while the pixels still have the camera's aspect.
    bool stays = false;
    const auto& exif = job.source_exif;
    // With a 6000x4000 sensor and a wanted turn of 6, 3000x2000 pixels are still as shot and get
    // turned, while 2000x3000 pixels are already upright and give 1. Square pixels show no
    // difference, so they are turned.
    if (exif && exif->sensor_width.value_or(0) > 0 && exif->sensor_height.value_or(0) > 0) {
        if (pixel_width == pixel_height) {
            stays = true;
        } else {
            const bool pixels_landscape = pixel_height < pixel_width;
            const bool sensor_landscape = *exif->sensor_width >= *exif->sensor_height;
            stays = pixels_landscape == sensor_landscape;
        }
    } else {
        // Without usable sensor dimensions the camera is taken to be landscape.
        stays = pixel_width >= pixel_height;
    }
    return stays ? static_cast<int>(wanted) : 1;
}

double output_resolution(std::int64_t ppi) {
    // 300 stays 300, while 0 becomes 72 and 2400 becomes 1200.
    return static_cast<double>(std::min<std::int64_t>(std::max<std::int64_t>(ppi, 72), 1200));
}

base::Result<std::vector<std::uint8_t>> fit_size_limit(
    std::vector<std::uint8_t> encoded, int quality, std::int64_t limit_kb,
    std::string_view file_name,
    const std::function<base::Result<std::vector<std::uint8_t>>(int)>& encode) {
    // A limit below 1 means no limit. Otherwise a KB is 1024 bytes, so 500 allows 512000 bytes.
    if (limit_kb < 1) return encoded;
    const auto limit = static_cast<std::uint64_t>(limit_kb) * 1024u;
    if (encoded.size() <= limit) return encoded;
    const std::string failure =
        "cannot fit " + std::string(file_name) + " under " + std::to_string(limit_kb) + " KB";
    if (quality <= 1) return base::Error(failure);
    int low = 1;
    int high = quality - 1;
    std::optional<std::vector<std::uint8_t>> best;
    // Relies on size growing with quality. From quality 90 the range is 1..89 and 45 is tried
    // first: if it fits, 46..89 remains, otherwise 1..44. Even the widest range, 1..99, takes at
    // most seven encodes.
    while (low <= high) {
        const int mid = (low + high) / 2;
        auto attempt = encode(mid);
        // An encoder failure ends the search even if a fitting result is already held.
        if (!attempt.ok()) return attempt.error();
        if (attempt->size() <= limit) {
            // A later fit always has a higher quality, because `low` has moved past the previous
            // one, so overwriting keeps the best.
            best = std::move(*attempt);
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    if (!best) return base::Error(failure);
    return std::move(*best);
}

}  // namespace tavo::vision_cull

namespace tavo::vision_cull {

base::Result<ExportBitmap> render_export_bitmap(const std::filesystem::path& source,
                                                const ExportJob& job, std::int64_t max_px,
                                                const TargetColorSpace& space, bool sixteen_bit) {
    namespace pk = property_keys;
    auto props = read_image_properties(source);
    if (!props) {
        // Metadata that cannot be read (a damaged EXIF block) does not stop an export of
        // pixels that decode: the photo is exported with no metadata of its own.
        auto pixels = decode_thumbnail(source, 0, false, false);
        if (!pixels || pixels->empty()) return base::Error("cannot read " + source.string());
        props = ImageProperties{};
        // This decode only supplies the size; the output is decoded again below. With no
        // orientation entry, the file orientation falls back to 1.
        props->top[pk::kPixelWidth] = std::int64_t{pixels->width()};
        props->top[pk::kPixelHeight] = std::int64_t{pixels->height()};
    }
    const auto width = integer_value_of(props->find(pk::kPixelWidth));
    const auto height = integer_value_of(props->find(pk::kPixelHeight));
    if (!width || !height || *width < 1 || *height < 1) {
        return base::Error("cannot determine size of " + source.string());
    }
    const std::int64_t file_orientation =
        integer_value_of(props->find(pk::kOrientation)).value_or(1);
    const int turn = effective_orientation(file_orientation, job, *width, *height);

    // At most one of the two turns is in play, as `turn` is 1 whenever the file has its own
    // orientation. Values 5 to 8 swap the sides: 6000x4000 pixels with orientation 6 are shown as
    // 4000x6000, which decides what the "width" and "height" modes measure.
    const std::int64_t applied = turn != 1 ? turn : file_orientation;
    const bool swapped = applied >= 5 && applied <= 8;
    const std::int64_t display_w = swapped ? *height : *width;
    const std::int64_t display_h = swapped ? *width : *height;
    std::int64_t target = 0;
    // No pixel count was given, so the native long edge is kept.
    if (job.resize.mode == "long_edge" && max_px == 0) {
        target = std::max(*width, *height);
    } else {
        target = export_target_long_edge(job.resize.mode, job.resize.dont_enlarge, display_w,
                                         display_h, max_px, job.resize.value);
    }
    bool linear_light = false;
    // `linear_light` is filled in here and must reach the sharpening unchanged, as it depends on
    // how the pixels were turned or enlarged.
    TAVO_TRY(Image decoded, decode_for_export(source, target, job.resize.dont_enlarge, space.kind,
                                              turn, &linear_light));
    const bool floating = space.kind != TargetColorSpaceKind::srgb;
    Image sharpened = apply_output_sharpening(decoded, job.sharpen.for_medium, job.sharpen.amount,
                                              floating, linear_light);

    ExportBitmap out;
    const int depth_bits = sixteen_bit ? 16 : 8;
    try {
        out.pixels = convert_to_profile(sharpened.pixels, sharpened.icc, space.icc,
                                        sixteen_bit ? CV_16U : CV_8U);
    } catch (const cv::Exception&) {
        // An exception is turned into an empty result, so both kinds of failure share the error
        // below.
        out.pixels.release();
    }
    if (out.pixels.empty()) {
        return base::Error("cannot allocate " + std::to_string(depth_bits) + "-bit output bitmap");
    }
    // Drawn last, so the mark is neither sharpened nor colour-converted.
    draw_watermark(job.watermark, out.pixels);
    out.icc = space.icc;
    out.file_orientation = file_orientation;
    out.source_properties = std::move(*props);
    return out;
}

}  // namespace tavo::vision_cull
