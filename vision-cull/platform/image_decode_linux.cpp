// Image decoding on Linux: libjpeg-turbo for JPEG (with DCT scaling), libheif for HEIF,
// LibRaw for camera RAW, libpng, libtiff and libwebp for PNG, TIFF and WebP.
#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <exiv2/exiv2.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "libraw/bounded_open.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_properties.hpp"
#include "vision-cull/platform/source_xmp.hpp"

namespace tavo::vision_cull {

namespace {

// A picture the decoder refuses for its size, found from the file's header before any pixel
// memory is taken.
class PixelLimitExceeded : public std::runtime_error {
  public:
    PixelLimitExceeded(std::int64_t width, std::int64_t height)
        : std::runtime_error(std::to_string(width) + "x" + std::to_string(height) +
                             " pixels is more than the limit of " +
                             std::to_string(kMaxDecodePixels / 1'000'000) + " megapixels") {}
};

void check_pixel_limit(std::int64_t width, std::int64_t height) {
    if (width > 0 && height > 0 && width > kMaxDecodePixels / height)
        throw PixelLimitExceeded(width, height);
}

std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The size that fits within max_pixels on the long edge, never larger than the source.
cv::Size fit_size(int width, int height, std::int64_t max_pixels) {
    const int long_edge = std::max(width, height);
    if (max_pixels <= 0 || max_pixels >= long_edge) return {width, height};
    const double scale = static_cast<double>(max_pixels) / long_edge;
    auto side = [&](int v) {
        return static_cast<int>(std::max<std::int64_t>(1, round_half_away(v * scale)));
    };
    if (width >= height) return {static_cast<int>(max_pixels), side(height)};
    return {side(width), static_cast<int>(max_pixels)};
}

cv::Mat fit_pixels(const cv::Mat& pixels, std::int64_t max_pixels) {
    cv::Size size = fit_size(pixels.cols, pixels.rows, max_pixels);
    return resample(pixels, size.width, size.height);
}

cv::Mat to_output_depth(const cv::Mat& pixels, bool allow_float) {
    if (pixels.depth() == CV_8U) return pixels;
    if (allow_float && (pixels.depth() == CV_16U || pixels.depth() == CV_32F)) return pixels;
    cv::Mat out;
    switch (pixels.depth()) {
        case CV_16U:
            pixels.convertTo(out, CV_8U, 1.0 / 257.0);
            break;
        case CV_32F:
        case CV_64F:
            pixels.convertTo(out, allow_float ? CV_32F : CV_8U, allow_float ? 1.0 : 255.0);
            break;
        case CV_16S:
            pixels.convertTo(out, CV_8U, 1.0 / 128.0);
            break;
        default:
            pixels.convertTo(out, CV_8U);
            break;
    }
    return out;
}

// ---- EXIF orientation from a JPEG's APP1 segment -----------------------------------------

int exif_orientation_from_app1(const std::uint8_t* data, std::size_t size) {
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
    const std::uint8_t* tiff = data + 6;
    const std::size_t n = size - 6;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        little = true;
    } else if (tiff[0] == 'M' && tiff[1] == 'M') {
        little = false;
    } else {
        return 1;
    }
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? (tiff[at] | (tiff[at + 1] << 8)) : ((tiff[at] << 8) | tiff[at + 1]);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? (tiff[at] | (tiff[at + 1] << 8) | (tiff[at + 2] << 16) |
                         (static_cast<std::uint32_t>(tiff[at + 3]) << 24))
                      : ((static_cast<std::uint32_t>(tiff[at]) << 24) | (tiff[at + 1] << 16) |
                         (tiff[at + 2] << 8) | tiff[at + 3]);
    };
    const std::uint32_t ifd = u32(4);
    if (ifd + 2 > n) return 1;
    const std::uint32_t count = u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + static_cast<std::size_t>(i) * 12;
        if (entry + 12 > n) return 1;
        if (u16(entry) == 0x0112) {
            const std::uint32_t type = u16(entry + 2);
            if (type == 3) return static_cast<int>(u16(entry + 8));
            if (type == 4) return static_cast<int>(u32(entry + 8));
            return 1;
        }
    }
    return 1;
}

// ---- JPEG -----------------------------------------------------------------------------------

struct JpegErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void jpeg_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

// Warnings (a truncated scan, for one) are not printed: the tool's standard error carries
// only its own lines. libjpeg fills what is missing of a truncated scan with grey.
void jpeg_silent_message(j_common_ptr) {}

struct JpegDecodeState {
    jpeg_decompress_struct cinfo{};
    JpegErrorManager err{};
    FILE* file = nullptr;
    cv::Mat pixels;
    std::vector<std::uint8_t> icc;
    int orientation = 1;
    bool adobe_cmyk = false;
    std::int64_t refused_width = 0;
    std::int64_t refused_height = 0;
};

bool run_jpeg_decode(JpegDecodeState* st, std::int64_t max_pixels) {
    st->cinfo.err = jpeg_std_error(&st->err.pub);
    st->err.pub.error_exit = jpeg_error_exit;
    st->err.pub.output_message = jpeg_silent_message;
    if (setjmp(st->err.jump) != 0) {
        jpeg_destroy_decompress(&st->cinfo);
        return false;
    }
    jpeg_create_decompress(&st->cinfo);
    jpeg_stdio_src(&st->cinfo, st->file);
    jpeg_save_markers(&st->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&st->cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&st->cinfo, TRUE);
    const std::int64_t full_w = st->cinfo.image_width;
    const std::int64_t full_h = st->cinfo.image_height;
    if (full_w > 0 && full_h > 0 && full_w > kMaxDecodePixels / full_h) {
        st->refused_width = full_w;
        st->refused_height = full_h;
        jpeg_destroy_decompress(&st->cinfo);
        return false;
    }

    for (jpeg_saved_marker_ptr m = st->cinfo.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
            std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            st->orientation = exif_orientation_from_app1(m->data, m->data_length);
            break;
        }
    }
    JOCTET* icc_data = nullptr;
    unsigned int icc_length = 0;
    if (jpeg_read_icc_profile(&st->cinfo, &icc_data, &icc_length) && icc_data != nullptr) {
        st->icc.assign(icc_data, icc_data + icc_length);
        std::free(icc_data);
    }

    const int channels_in = st->cinfo.num_components;
    if (st->cinfo.jpeg_color_space == JCS_CMYK || st->cinfo.jpeg_color_space == JCS_YCCK) {
        st->cinfo.out_color_space = JCS_CMYK;
        st->adobe_cmyk = st->cinfo.saw_Adobe_marker;
    } else {
        st->cinfo.out_color_space = JCS_RGB;
    }
    (void)channels_in;

    const long long long_edge = std::max<long long>(st->cinfo.image_width, st->cinfo.image_height);
    unsigned int num = 8;
    if (max_pixels > 0 && max_pixels < long_edge) {
        for (unsigned int candidate = 1; candidate <= 8; ++candidate) {
            if ((long_edge * candidate + 7) / 8 >= max_pixels) {
                num = candidate;
                break;
            }
        }
    }
    st->cinfo.scale_num = num;
    st->cinfo.scale_denom = 8;
    st->cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&st->cinfo);

    const int width = static_cast<int>(st->cinfo.output_width);
    const int height = static_cast<int>(st->cinfo.output_height);
    const int comps = st->cinfo.output_components;
    st->pixels.create(height, width, comps == 4 ? CV_8UC4 : CV_8UC3);
    while (st->cinfo.output_scanline < st->cinfo.output_height) {
        JSAMPROW row = st->pixels.ptr(static_cast<int>(st->cinfo.output_scanline));
        jpeg_read_scanlines(&st->cinfo, &row, 1);
    }
    jpeg_finish_decompress(&st->cinfo);
    jpeg_destroy_decompress(&st->cinfo);
    return true;
}

cv::Mat cmyk_to_rgb(const cv::Mat& cmyk, bool inverted) {
    cv::Mat rgb(cmyk.rows, cmyk.cols, CV_8UC3);
    for (int r = 0; r < cmyk.rows; ++r) {
        const std::uint8_t* s = cmyk.ptr(r);
        std::uint8_t* d = rgb.ptr(r);
        for (int c = 0; c < cmyk.cols; ++c, s += 4, d += 3) {
            int k = inverted ? s[3] : 255 - s[3];
            for (int i = 0; i < 3; ++i) {
                int v = inverted ? s[i] : 255 - s[i];
                d[i] = static_cast<std::uint8_t>((v * k + 127) / 255);
            }
        }
    }
    return rgb;
}

std::optional<Image> decode_jpeg(const std::filesystem::path& path, std::int64_t max_pixels,
                                 bool apply_orientation) {
    auto st = std::make_unique<JpegDecodeState>();
    st->file = std::fopen(path.c_str(), "rb");
    if (st->file == nullptr) return std::nullopt;
    const bool ok = run_jpeg_decode(st.get(), max_pixels);
    std::fclose(st->file);
    if (st->refused_width > 0) throw PixelLimitExceeded(st->refused_width, st->refused_height);
    if (!ok || st->pixels.empty()) return std::nullopt;
    Image image;
    image.pixels =
        st->pixels.channels() == 4 ? cmyk_to_rgb(st->pixels, st->adobe_cmyk) : st->pixels;
    // A CMYK profile does not describe the converted RGB pixels.
    if (st->pixels.channels() != 4) image.icc = std::move(st->icc);
    if (apply_orientation)
        image.pixels = vision_cull::apply_orientation(image.pixels, st->orientation);
    image.pixels = fit_pixels(image.pixels, max_pixels);
    return image;
}

// ---- HEIF -----------------------------------------------------------------------------------

std::optional<Image> decode_heif(const std::filesystem::path& path, std::int64_t max_pixels,
                                 bool allow_float, bool apply_orientation) {
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(),
                                                                    heif_context_free);
    if (!ctx) return std::nullopt;
    if (heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok) {
        return std::nullopt;
    }
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) {
        return std::nullopt;
    }
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
        raw_handle, heif_image_handle_release);
    check_pixel_limit(heif_image_handle_get_width(handle.get()),
                      heif_image_handle_get_height(handle.get()));
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    const bool high = allow_float && bits > 8;
    heif_chroma chroma =
        high ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(
        heif_decoding_options_alloc(), heif_decoding_options_free);
    // libheif turns the picture by its rotation and mirror boxes itself; without the
    // orientation flag the stored pixels are wanted.
    options->ignore_transformations = apply_orientation ? 0 : 1;
    heif_image* raw_image = nullptr;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, chroma, options.get())
            .code != heif_error_Ok) {
        return std::nullopt;
    }
    std::unique_ptr<heif_image, decltype(&heif_image_release)> img(raw_image, heif_image_release);
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
    if (plane == nullptr) return std::nullopt;
    const int width = heif_image_get_width(img.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(img.get(), heif_channel_interleaved);
    if (width <= 0 || height <= 0) return std::nullopt;
    const int channels = alpha ? 4 : 3;
    cv::Mat view(height, width, CV_MAKETYPE(high ? CV_16U : CV_8U, channels),
                 const_cast<std::uint8_t*>(plane), static_cast<std::size_t>(stride));
    Image image;
    if (high) {
        const int plane_bits =
            heif_image_get_bits_per_pixel_range(img.get(), heif_channel_interleaved);
        const double scale = plane_bits > 0 && plane_bits < 16
                                 ? 65535.0 / static_cast<double>((1 << plane_bits) - 1)
                                 : 1.0;
        view.convertTo(image.pixels, CV_16U, scale);
    } else {
        image.pixels = view.clone();
    }
    const std::size_t icc_size = heif_image_handle_get_raw_color_profile_size(handle.get());
    if (icc_size > 0) {
        image.icc.resize(icc_size);
        if (heif_image_handle_get_raw_color_profile(handle.get(), image.icc.data()).code !=
            heif_error_Ok) {
            image.icc.clear();
        }
    }
    image.pixels = fit_pixels(image.pixels, max_pixels);
    return image;
}

// ---- RAW --------------------------------------------------------------------------------------

std::optional<Image> decode_raw(const std::filesystem::path& path, std::int64_t max_pixels,
                                bool allow_float, bool apply_orientation) {
    std::unique_ptr<libraw::BoundedOpenStream> stream;  // outlives `raw`, which reads it
    auto open = [&](LibRaw& raw, bool half) {
        // LibRaw prints data errors by default; the tool's standard error is its own.
        raw.set_dataerror_handler([](void*, const char*, int) {}, nullptr);
        raw.imgdata.params.use_camera_wb = 1;
        raw.imgdata.params.output_bps = allow_float ? 16 : 8;
        raw.imgdata.params.user_flip = apply_orientation ? -1 : 0;
        raw.imgdata.params.half_size = half ? 1 : 0;
        return libraw::open_bounded(raw, path, stream) == LIBRAW_SUCCESS;
    };
    auto raw = std::make_unique<LibRaw>(0);
    if (!open(*raw, false)) return std::nullopt;
    check_pixel_limit(raw->imgdata.sizes.width, raw->imgdata.sizes.height);
    const int long_edge = std::max(raw->imgdata.sizes.width, raw->imgdata.sizes.height);
    if (max_pixels > 0 && max_pixels * 2 <= long_edge) {
        raw->recycle();
        if (!open(*raw, true)) return std::nullopt;
    }
    if (raw->unpack() != LIBRAW_SUCCESS) return std::nullopt;
    if (raw->dcraw_process() != LIBRAW_SUCCESS) return std::nullopt;
    int err = 0;
    libraw_processed_image_t* out = raw->dcraw_make_mem_image(&err);
    if (out == nullptr) return std::nullopt;
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> holder(
        out, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
    if (out->type != LIBRAW_IMAGE_BITMAP || (out->colors != 3 && out->colors != 1)) {
        return std::nullopt;
    }
    const int depth = out->bits == 16 ? CV_16U : CV_8U;
    cv::Mat view(out->height, out->width, CV_MAKETYPE(depth, out->colors), out->data);
    Image image;
    if (out->colors == 1) {
        cv::cvtColor(view, image.pixels, cv::COLOR_GRAY2RGB);
    } else {
        image.pixels = view.clone();
    }
    image.pixels = to_output_depth(fit_pixels(image.pixels, max_pixels), allow_float);
    return image;
}

// ---- PNG, TIFF, WebP and the rest ------------------------------------------------------------

// Pixels of a PNG through libpng: grey, grey with alpha, RGB or RGBA in file order, 8 or 16 bits
// (16-bit samples in host order); palettes and low bit depths expanded.
struct PngReadState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    cv::Mat pixels;
    std::vector<png_bytep> rows;  // here, not on the stack that a libpng error jumps over
    std::int64_t refused_width = 0;
    std::int64_t refused_height = 0;
};

void png_read_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_read_warning(png_structp, png_const_charp) {}

bool run_png_read(PngReadState* st, FILE* file) {
    if (setjmp(png_jmpbuf(st->png)) != 0) return false;
    png_init_io(st->png, file);
    png_read_info(st->png, st->info);
    const png_uint_32 width = png_get_image_width(st->png, st->info);
    const png_uint_32 height = png_get_image_height(st->png, st->info);
    // Nothing may be thrown past libpng's jump buffer: the refusal is raised by the caller.
    if (std::int64_t{width} > kMaxDecodePixels / std::max<std::int64_t>(height, 1)) {
        st->refused_width = width;
        st->refused_height = height;
        return false;
    }
    const int color = png_get_color_type(st->png, st->info);
    const int depth = png_get_bit_depth(st->png, st->info);
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(st->png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(st->png);
    if (png_get_valid(st->png, st->info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(st->png);
    if (depth == 16) png_set_swap(st->png);
    png_set_interlace_handling(st->png);
    png_read_update_info(st->png, st->info);
    const int channels = png_get_channels(st->png, st->info);
    const int out_depth = png_get_bit_depth(st->png, st->info);
    if (channels < 1 || channels > 4) return false;
    st->pixels.create(static_cast<int>(height), static_cast<int>(width),
                      CV_MAKETYPE(out_depth == 16 ? CV_16U : CV_8U, channels));
    st->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        st->rows[y] = st->pixels.ptr<png_byte>(static_cast<int>(y));
    png_read_image(st->png, st->rows.data());
    png_read_end(st->png, nullptr);
    return true;
}

cv::Mat read_png_pixels(const std::filesystem::path& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return {};
    PngReadState st;
    st.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_read_error, png_read_warning);
    if (st.png == nullptr) return {};
    st.info = png_create_info_struct(st.png);
    const bool ok = st.info != nullptr && run_png_read(&st, file.get());
    png_destroy_read_struct(&st.png, st.info != nullptr ? &st.info : nullptr, nullptr);
    if (st.refused_width > 0) throw PixelLimitExceeded(st.refused_width, st.refused_height);
    return ok ? st.pixels : cv::Mat();
}

// Pixels of a TIFF's first directory through libtiff: 8- and 16-bit grey or RGB(A) strips as
// stored; everything else (tiles, palettes, other layouts) through libtiff's RGBA reader.
cv::Mat read_tiff_pixels(const std::filesystem::path& path) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tiff(TIFFOpen(path.c_str(), "r"), TIFFClose);
    if (!tiff) return {};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1 || width == 0 || height == 0) {
        return {};
    }
    check_pixel_limit(width, height);
    std::uint16_t bits = 8;
    std::uint16_t samples = 1;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    const bool plain = !TIFFIsTiled(tiff.get()) && planar == PLANARCONFIG_CONTIG &&
                       format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16) &&
                       ((photometric == PHOTOMETRIC_MINISBLACK && samples <= 2) ||
                        (photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4)));
    if (plain) {
        cv::Mat pixels(static_cast<int>(height), static_cast<int>(width),
                       CV_MAKETYPE(bits == 16 ? CV_16U : CV_8U, samples));
        if (static_cast<std::size_t>(TIFFScanlineSize(tiff.get())) != pixels.step[0]) return {};
        for (std::uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff.get(), pixels.ptr(static_cast<int>(y)), y) < 0) return {};
        }
        return pixels;
    }
    cv::Mat rgba(static_cast<int>(height), static_cast<int>(width), CV_8UC4);
    if (TIFFReadRGBAImageOriented(tiff.get(), width, height, rgba.ptr<std::uint32_t>(),
                                  ORIENTATION_TOPLEFT, 0) != 1) {
        return {};
    }
    // The reader packs each pixel as A, B, G, R from the high byte: R, G, B, A in memory on a
    // little-endian host.
    return rgba;
}

// Pixels of a WebP through libwebp: RGB, or RGBA when the file has alpha.
cv::Mat read_webp_pixels(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return {};
    check_pixel_limit(features.width, features.height);
    const int channels = features.has_alpha ? 4 : 3;
    cv::Mat pixels(features.height, features.width, CV_MAKETYPE(CV_8U, channels));
    const std::size_t size = pixels.step[0] * static_cast<std::size_t>(pixels.rows);
    const int stride = static_cast<int>(pixels.step[0]);
    const std::uint8_t* done =
        features.has_alpha
            ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), pixels.data, size, stride)
            : WebPDecodeRGBInto(bytes.data(), bytes.size(), pixels.data, size, stride);
    return done == nullptr ? cv::Mat() : pixels;
}

// The pixels of a PNG, TIFF or WebP file, in their stored channel order (grey, grey and alpha,
// RGB or RGBA).
cv::Mat read_other_pixels(const std::filesystem::path& path) {
    std::array<char, 12> head{};
    {
        std::ifstream in(path, std::ios::binary);
        in.read(head.data(), head.size());
        if (in.gcount() < static_cast<std::streamsize>(head.size())) return {};
    }
    if (std::memcmp(head.data(), "\x89PNG", 4) == 0) return read_png_pixels(path);
    if (std::memcmp(head.data(), "II*", 3) == 0 || std::memcmp(head.data(), "MM\0*", 4) == 0) {
        return read_tiff_pixels(path);
    }
    if (std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
        return read_webp_pixels(path);
    }
    return {};
}

std::optional<Image> decode_other(const std::filesystem::path& path, std::int64_t max_pixels,
                                  bool allow_float, bool apply_orientation) {
    const cv::Mat raw = read_other_pixels(path);
    if (raw.empty()) return std::nullopt;
    cv::Mat rgb;
    switch (raw.channels()) {
        case 1:
            cv::cvtColor(raw, rgb, cv::COLOR_GRAY2RGB);
            break;
        case 2: {
            std::vector<cv::Mat> planes;
            cv::split(raw, planes);
            cv::merge(std::vector<cv::Mat>{planes[0], planes[0], planes[0], planes[1]}, rgb);
            break;
        }
        case 3:
        case 4:
            rgb = raw;
            break;
        default:
            return std::nullopt;
    }
    Image image;
    int orientation = 1;
    try {
        auto exiv = source_metadata_readable(path) ? Exiv2::ImageFactory::open(path.string())
                                                   : Exiv2::Image::AutoPtr();
        if (exiv.get() != nullptr) {
            exiv->readMetadata();
            if (apply_orientation) {
                auto it = exiv->exifData().findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
                if (it != exiv->exifData().end() && it->count() > 0) {
                    orientation = static_cast<int>(it->toLong(0));
                }
            }
            if (exiv->iccProfileDefined()) {
                const Exiv2::DataBuf* icc = exiv->iccProfile();
                if (icc != nullptr && icc->size_ > 0)
                    image.icc.assign(icc->pData_, icc->pData_ + icc->size_);
            }
        }
    } catch (...) {
        // Metadata that cannot be read leaves the picture as stored.
    }
    if (apply_orientation) rgb = vision_cull::apply_orientation(rgb, orientation);
    image.pixels = to_output_depth(fit_pixels(rgb, max_pixels), allow_float);
    return image;
}

}  // namespace

bool has_raw_extension(const std::filesystem::path& path) {
    static const std::array<const char*, 8> kRaw = {"arw", "cr3", "cr2", "nef",
                                                    "raf", "dng", "orf", "rw2"};
    const std::string ext = lower_extension(path);
    for (const char* r : kRaw) {
        if (ext == r) return true;
    }
    return false;
}

SourceKind sniff_source_kind(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return SourceKind::Unknown;
    std::array<unsigned char, 16> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got < 4) return SourceKind::Unknown;
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return SourceKind::Jpeg;
    if (got >= 12 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) {
        const std::string brand(reinterpret_cast<const char*>(head.data() + 8), 4);
        if (brand == "crx ") return SourceKind::Raw;
        if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" ||
            brand == "mif1" || brand == "msf1" || brand == "heim" || brand == "heis" ||
            brand == "avif") {
            return SourceKind::Heif;
        }
        return SourceKind::Unknown;
    }
    if (has_raw_extension(path)) return SourceKind::Raw;
    static const unsigned char kPng[] = {0x89, 'P', 'N', 'G'};
    if (std::memcmp(head.data(), kPng, 4) == 0) return SourceKind::Other;
    if ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
        (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42)) {
        return SourceKind::Other;
    }
    if (got >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
        std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
        return SourceKind::Other;
    }
    // Anything else may still be a RAW file under another name.
    return SourceKind::Raw;
}

std::optional<Image> decode_thumbnail(const std::filesystem::path& path, std::int64_t max_pixels,
                                      bool allow_float, bool apply_orientation,
                                      std::string* refusal) {
    init_image_libraries();
    try {
        switch (sniff_source_kind(path)) {
            case SourceKind::Jpeg:
                return decode_jpeg(path, max_pixels, apply_orientation);
            case SourceKind::Heif:
                return decode_heif(path, max_pixels, allow_float, apply_orientation);
            case SourceKind::Raw:
                return decode_raw(path, max_pixels, allow_float, apply_orientation);
            case SourceKind::Other:
                return decode_other(path, max_pixels, allow_float, apply_orientation);
            case SourceKind::Unknown:
                return std::nullopt;
        }
    } catch (const PixelLimitExceeded& too_large) {
        if (refusal != nullptr) *refusal = too_large.what();
    } catch (const std::exception&) {
        // Out of memory or a library fault on a damaged file: the file is not decodable.
    }
    return std::nullopt;
}

}  // namespace tavo::vision_cull
