// Still encoding on Linux: libjpeg-turbo for JPEG, OpenCV (libpng, libtiff) for PNG and TIFF.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <memory>

#include <jpeglib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision-cull/platform/export_encode.hpp"
#include "vision-cull/platform/image_encode.hpp"
#include "vision-cull/platform/image_properties.hpp"
#include "vision-cull/platform/metadata_write.hpp"

namespace tavo::vision_cull {

namespace {

// libjpeg hands its error callback only the `pub` address, and encode_error_exit casts that back
// to this struct. That works because `pub` is the first member, so it has to stay first.
struct JpegEncodeError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg expects error_exit not to return. The jump lands in the setjmp branch of
// run_jpeg_encode, which reports failure, where the library's default handler would end the
// process.
void encode_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegEncodeError*>(cinfo->err)->jump, 1);
}

void encode_silent_message(j_common_ptr) {}

// Kept on the heap by encode_jpeg, outside the frame that calls setjmp, so its contents are still
// defined after a longjmp.
struct JpegEncodeState {
    jpeg_compress_struct cinfo{};
    JpegEncodeError err{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
};

// Expects a non-empty CV_8UC3 `rgb` and a quality of 1 to 100; encode_jpeg checks both. Locals
// with destructors do not belong in here, because a longjmp would skip them.
bool run_jpeg_encode(JpegEncodeState* st, const cv::Mat& rgb, const std::vector<std::uint8_t>& icc,
                     int quality, const JpegExtras& extras) {
    st->cinfo.err = jpeg_std_error(&st->err.pub);
    st->err.pub.error_exit = encode_error_exit;
    st->err.pub.output_message = encode_silent_message;
    if (setjmp(st->err.jump) != 0) {
        jpeg_destroy_compress(&st->cinfo);
        return false;
    }
    jpeg_create_compress(&st->cinfo);
    jpeg_mem_dest(&st->cinfo, &st->buffer, &st->size);
    st->cinfo.image_width = static_cast<JDIMENSION>(rgb.cols);
    st->cinfo.image_height = static_cast<JDIMENSION>(rgb.rows);
    st->cinfo.input_components = 3;
    st->cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; quality, Huffman optimisation
    // and density follow because this call would reset them.
    jpeg_set_defaults(&st->cinfo);
    jpeg_set_quality(&st->cinfo, quality, TRUE);
    st->cinfo.optimize_coding = TRUE;
    if (extras.dpi > 0) {
        st->cinfo.density_unit = 1;
        // JFIF stores density in 16 bits, so a dpi of 70000 is written as 65535.
        st->cinfo.X_density = static_cast<UINT16>(std::min(extras.dpi, 65535));
        st->cinfo.Y_density = st->cinfo.X_density;
    }
    jpeg_start_compress(&st->cinfo, TRUE);
    for (const auto& [marker, payload] : extras.markers) {
        // A segment's 16-bit length counts its own two bytes, which leaves 65533 for the payload.
        // Larger or empty payloads are left out and the encode goes on.
        if (payload.empty() || payload.size() > 65533) continue;
        jpeg_write_marker(&st->cinfo, marker, payload.data(),
                          static_cast<unsigned int>(payload.size()));
    }
    if (!icc.empty()) {
        jpeg_write_icc_profile(&st->cinfo, icc.data(), static_cast<unsigned int>(icc.size()));
    }
    // jpeg_write_scanlines advances next_scanline. Fetching each row through ptr() also handles a
    // Mat whose rows have gaps between them.
    while (st->cinfo.next_scanline < st->cinfo.image_height) {
        auto* row = const_cast<JSAMPLE*>(rgb.ptr(static_cast<int>(st->cinfo.next_scanline)));
        jpeg_write_scanlines(&st->cinfo, &row, 1);
    }
    jpeg_finish_compress(&st->cinfo);
    jpeg_destroy_compress(&st->cinfo);
    return true;
}

std::string upper(std::string_view s) {
    std::string out(s);
    // toupper is undefined for negative values, which a plain char can hold, hence the unsigned
    // cast.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg(const cv::Mat& rgb8,
                                                     const std::vector<std::uint8_t>& icc,
                                                     int quality, const JpegExtras& extras) {
    if (rgb8.empty() || rgb8.type() != CV_8UC3) return std::nullopt;
    auto st = std::make_unique<JpegEncodeState>();
    const bool ok = run_jpeg_encode(st.get(), rgb8, icc, std::clamp(quality, 1, 100), extras);
    std::optional<std::vector<std::uint8_t>> out;
    if (ok && st->buffer != nullptr && st->size > 0) {
        out.emplace(st->buffer, st->buffer + st->size);
    }
    // jpeg_mem_dest allocates with malloc and leaves the buffer to the caller; `out` already holds
    // its own copy.
    std::free(st->buffer);
    return out;
}

std::optional<std::vector<std::uint8_t>> encode_still(const Image& image, std::string_view format,
                                                      double quality) {
    init_image_libraries();
    if (image.empty()) return std::nullopt;
    const std::string name = upper(format);
    if (name == "PNG" || name == "TIFF" || name == "TIF") {
        // The export encoders write 8- or 16-bit RGB with the picture's profile.
        cv::Mat px = image.pixels;
        // `px` shares its data with image.pixels. The conversions below change the type, so they
        // allocate new storage and leave the caller's picture alone. Floats map 0..1 to 0..65535
        // with saturation: 1.2 becomes 65535.
        if (px.depth() == CV_32F || px.depth() == CV_64F) {
            px.convertTo(px, CV_16U, 65535.0);
        } else if (px.depth() != CV_8U && px.depth() != CV_16U) {
            return std::nullopt;
        }
        if (px.channels() == 4) {
            cv::cvtColor(px, px, cv::COLOR_RGBA2RGB);
        } else if (px.channels() == 1) {
            cv::cvtColor(px, px, cv::COLOR_GRAY2RGB);
        }
        const OutputType type = name == "PNG" ? OutputType::Png : OutputType::Tiff;
        return encode_image_data(px, image.icc, type, ImageProperties{}, XmpMetadata{}, 100);
    }
    // JPEG keeps the picture's own colour space: its profile travels with it.
    Image flat = image;
    // Copied before the clear below, so that flatten_to_srgb8 gets a picture without a profile
    // while encode_jpeg still receives it.
    std::vector<std::uint8_t> icc = image.icc;
    flat.icc.clear();
    flat = flatten_to_srgb8(flat);
    // NaN or infinity counts as full quality. 0.85 becomes 85; 0 becomes 0, which encode_jpeg
    // raises to 1.
    const double q = std::isfinite(quality) ? std::clamp(quality, 0.0, 1.0) : 1.0;
    return encode_jpeg(flat.pixels, icc, static_cast<int>(std::lround(q * 100.0)));
}

}  // namespace tavo::vision_cull
