// Output encoders on Linux: libjpeg-turbo for JPEG, libpng for PNG, libtiff for TIFF and
// libheif (x265) for HEIC, each carrying the ICC profile, the resolution and the metadata
// blocks built with Exiv2.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>

#include <opencv2/core.hpp>

#include "vision-cull/platform/export_encode.hpp"
#include "vision-cull/platform/image_encode.hpp"

namespace tavo::vision_cull {

namespace pk = property_keys;

namespace {

// Kept as arrays, not pointers, so that sizeof counts the closing NUL, which is part of the
// signature: 29 bytes here and 14 for the next one.
constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // and its NUL
constexpr char kPhotoshopSignature[] = "Photoshop 3.0";           // and its NUL

// Takes the signature's size explicitly because signatures contain NUL bytes: strlen would stop
// after 4 bytes of "Exif\0\0" where 6 are needed.
std::vector<std::uint8_t> with_signature(const char* signature, std::size_t signature_size,
                                         const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out(signature, signature + signature_size);
    out.insert(out.end(), data, data + size);
    return out;
}

// Reads the horizontal resolution only and uses it for both axes. The value may be stored as a
// real or an integer, so 300 and 300.0 give the same result. Zero stands for a missing value or
// one of another type, and the PNG and TIFF encoders then write no resolution.
double resolution_of(const ImageProperties& properties) {
    const PropertyValue* v = properties.find(pk::kDPIWidth);
    if (v == nullptr) return 0;
    if (const auto* d = std::get_if<double>(v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
    return 0;
}

// Builds the metadata segments first, then hands pixels and segments to encode_jpeg. The size
// limit further down is 65535 less the 2 bytes of the segment's own length field, and it covers
// the signature too, so XMP content may be at most 65533 - 29 = 65504 bytes.
std::optional<std::vector<std::uint8_t>> encode_jpeg_output(const cv::Mat& pixels,
                                                            const std::vector<std::uint8_t>& icc,
                                                            const MetadataBlocks& blocks,
                                                            double dpi, int quality) {
    JpegExtras extras;
    // JPEG density is passed as a whole number, so 299.7 becomes 300.
    extras.dpi = static_cast<int>(std::lround(dpi));
    if (!blocks.exif.empty()) {
        extras.markers.emplace_back(
            0xE1, with_signature("Exif\0\0", 6, blocks.exif.data(), blocks.exif.size()));
    }
    // XMP uses the same APP1 marker as EXIF; only the signature at the start of the segment tells
    // a reader which of the two it holds.
    if (!blocks.xmp.empty()) {
        extras.markers.emplace_back(
            0xE1, with_signature(kXmpSignature, sizeof kXmpSignature,
                                 reinterpret_cast<const std::uint8_t*>(blocks.xmp.data()),
                                 blocks.xmp.size()));
    }
    // IPTC travels in an APP13 segment as a Photoshop image resource. Of the encoders here that
    // take metadata blocks, only this one uses iptc_resource.
    if (!blocks.iptc_resource.empty()) {
        extras.markers.emplace_back(
            0xED, with_signature(kPhotoshopSignature, sizeof kPhotoshopSignature,
                                 blocks.iptc_resource.data(), blocks.iptc_resource.size()));
    }
    // Metadata that does not fit one segment would be lost; that is a failed encoding.
    for (const auto& marker : extras.markers)
        if (marker.second.size() > 65533) return std::nullopt;
    // Copying a cv::Mat shares the pixels. The conversion below changes the depth, so it allocates
    // a new buffer and leaves the caller's image as it was. Dividing by 257 maps the full 16-bit
    // range onto 8 bits: 65535 becomes 255 and 32896 becomes 128.
    cv::Mat rgb8 = pixels;
    if (rgb8.depth() != CV_8U) pixels.convertTo(rgb8, CV_8U, 1.0 / 257.0);
    return encode_jpeg(rgb8, icc, quality, extras);
}

// ---- PNG ----

struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Kept with the libpng handles in the caller's frame, so it outlives the jump out of
    // run_png_encode when an error occurs.
    std::vector<std::uint8_t> out;
};

// libpng calls this for each piece of output. The io pointer is the PngState that run_png_encode
// registered with png_set_write_fn.
void png_append(png_structp png, png_bytep data, png_size_t size) {
    auto* st = static_cast<PngState*>(png_get_io_ptr(png));
    st->out.insert(st->out.end(), data, data + size);
}

// A memory buffer needs no flushing, but a null callback would make libpng use its default one,
// which expects the io pointer to be a FILE.
void png_flush_nothing(png_structp) {}

// libpng does not allow an error handler to return, so this jumps back to the setjmp in
// run_png_encode, which then reports failure.
void png_error_jump(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void png_warning_silent(png_structp, png_const_charp) {}

// Writes the whole PNG into st->out. Header, profile, resolution and metadata are all set on the
// info struct before png_write_info; the rows follow, then the end chunk.
bool run_png_encode(PngState* st, const cv::Mat& pixels, const std::vector<std::uint8_t>& icc,
                    const MetadataBlocks& blocks, double dpi) {
    // Returns 0 when first called and 1 when png_error_jump lands here. It has to come before the
    // calls below, since any of them may raise an error.
    if (setjmp(png_jmpbuf(st->png)) != 0) return false;
    png_set_write_fn(st->png, st, png_append, png_flush_nothing);
    // Problems that libpng regards as benign become warnings, which png_warning_silent drops, so
    // they do not stop the encoding.
    png_set_benign_errors(st->png, 1);
    const int depth = pixels.depth() == CV_16U ? 16 : 8;
    png_set_IHDR(st->png, st->info, static_cast<png_uint_32>(pixels.cols),
                 static_cast<png_uint_32>(pixels.rows), depth, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!icc.empty()) {
        png_set_iCCP(st->png, st->info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, icc.data(),
                     static_cast<png_uint_32>(icc.size()));
    }
    if (dpi > 0) {
        // PNG stores pixels per metre, and an inch is 0.0254 m: 300 dpi gives 11811.02, stored as
        // 11811.
        const auto ppm = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
        png_set_pHYs(st->png, st->info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    // EXIF goes into an eXIf chunk as plain TIFF bytes, so the comment patch can find it.
    if (!blocks.exif.empty()) {
        png_set_eXIf_1(st->png, st->info, static_cast<png_uint_32>(blocks.exif.size()),
                       const_cast<png_bytep>(blocks.exif.data()));
    }
    // png_text wants a writable char pointer, which the const blocks cannot give, hence the copy.
    std::string xmp = blocks.xmp;
    png_text text{};
    if (!xmp.empty()) {
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = const_cast<char*>("XML:com.adobe.xmp");
        text.text = xmp.data();
        // For iTXt chunks the length goes in itxt_length; text_length stays 0.
        text.itxt_length = xmp.size();
        png_set_text(st->png, st->info, &text, 1);
    }
    png_write_info(st->png, st->info);
    if (depth == 16) png_set_swap(st->png);  // rows hold host-order (little-endian) samples
    // Each row's address is taken from the Mat, so images whose rows are padded or not contiguous
    // are written correctly.
    for (int y = 0; y < pixels.rows; ++y) {
        png_write_row(st->png, const_cast<png_bytep>(pixels.ptr<png_byte>(y)));
    }
    png_write_end(st->png, nullptr);
    return true;
}

std::optional<std::vector<std::uint8_t>> encode_png_output(const cv::Mat& pixels,
                                                           const std::vector<std::uint8_t>& icc,
                                                           const MetadataBlocks& blocks,
                                                           double dpi) {
    PngState st;
    st.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_jump, png_warning_silent);
    if (st.png == nullptr) return std::nullopt;
    st.info = png_create_info_struct(st.png);
    bool ok = st.info != nullptr && run_png_encode(&st, pixels, icc, blocks, dpi);
    // Reached on success and on failure, because run_png_encode also returns after an error jump.
    // The info pointer may be null here if its creation failed.
    png_destroy_write_struct(&st.png, &st.info);
    if (!ok) return std::nullopt;
    // The move is needed because st.out is a member, which a plain return would copy.
    return std::move(st.out);
}

// ---- TIFF ----

struct MemoryFile {
    std::vector<std::uint8_t> data;
    // May lie beyond the end of data after a seek; mem_read and mem_write both allow for that.
    std::size_t pos = 0;
};

// Reads what is left, which may be less than asked: with 100 bytes and pos 90, a request for 20
// gives 10. The inner min keeps the unsigned subtraction from wrapping when pos is past the end,
// so pos 120 gives 0.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    const std::size_t n =
        std::min(static_cast<std::size_t>(size), f->data.size() - std::min(f->pos, f->data.size()));
    if (n > 0) std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return static_cast<tmsize_t>(n);
}

// Overwrites in place and grows the buffer only when the write passes its end; libtiff seeks back
// to fill in offsets it wrote earlier. After a seek beyond the end, resize fills the gap with
// zeros.
tmsize_t mem_write(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    const auto n = static_cast<std::size_t>(size);
    if (f->pos + n > f->data.size()) f->data.resize(f->pos + n);
    std::memcpy(f->data.data() + f->pos, buf, n);
    f->pos += n;
    return size;
}

// SEEK_SET leaves base at 0. A backward offset arrives as a wrapped unsigned number, and the
// addition wraps it back: pos 100 with offset -4 gives 96.
toff_t mem_seek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    std::size_t base = 0;
    if (whence == SEEK_CUR) base = f->pos;
    if (whence == SEEK_END) base = f->data.size();
    f->pos = base + static_cast<std::size_t>(offset);
    return f->pos;
}

// The MemoryFile belongs to encode_tiff_pixels, which still needs its data after TIFFClose, so
// nothing is released here.
int mem_close(thandle_t) { return 0; }

toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->data.size(); }

// Returning 0 tells libtiff that the file cannot be mapped, so it uses the read callback instead.
int mem_map(thandle_t, void**, toff_t*) { return 0; }

void mem_unmap(thandle_t, void*, toff_t) {}

void tiff_silent(const char*, const char*, va_list) {}

// Writes pixels, resolution and profile only; encode_image_data adds the other metadata to the
// finished file.
std::optional<std::vector<std::uint8_t>> encode_tiff_pixels(const cv::Mat& pixels,
                                                            const std::vector<std::uint8_t>& icc,
                                                            bool lzw, double dpi) {
    // libtiff's handlers are global to the process. The static initialiser installs them once,
    // even when several threads encode at the same time.
    static const bool silenced = [] {
        TIFFSetErrorHandler(tiff_silent);
        TIFFSetWarningHandler(tiff_silent);
        return true;
    }();
    (void)silenced;
    MemoryFile file;
    // The name is only a label for messages; all input and output goes through the callbacks to
    // the local MemoryFile.
    TIFF* tif = TIFFClientOpen("output", "w", &file, mem_read, mem_write, mem_seek, mem_close,
                               mem_size, mem_map, mem_unmap);
    if (tif == nullptr) return std::nullopt;
    const int depth = pixels.depth() == CV_16U ? 16 : 8;
    // The chain stops at the first field that fails. TIFFDefaultStripSize must stay last because
    // it works from the width, sample layout and compression set before it.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(pixels.cols)) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(pixels.rows)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, depth) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, lzw ? COMPRESSION_LZW : COMPRESSION_NONE) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (ok && dpi > 0) {
        ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(dpi)) &&
             TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(dpi)) &&
             TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (ok && !icc.empty()) {
        ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc.size()),
                          icc.data());
    }
    for (int y = 0; ok && y < pixels.rows; ++y) {
        ok = TIFFWriteScanline(tif, const_cast<std::uint8_t*>(pixels.ptr<std::uint8_t>(y)),
                               static_cast<std::uint32_t>(y), 0) == 1;
    }
    // Written explicitly because TIFFClose returns nothing, so a failure there could not be seen.
    if (ok) ok = TIFFWriteDirectory(tif) == 1;
    // Runs on failure too, and before file.data is moved out, since the handle's callbacks still
    // use the file until it is closed.
    TIFFClose(tif);
    if (!ok) return std::nullopt;
    return std::move(file.data);
}

// ---- HEIC ----

heif_error append_heif(heif_context*, const void* data, size_t size, void* userdata) {
    // The userdata is the output vector that encode_heic_output passes to heif_context_write.
    auto* out = static_cast<std::vector<std::uint8_t>*>(userdata);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

// Encodes the image, attaches the metadata to it, then writes the container to memory. It takes no
// resolution, and the IPTC block is not used. The smart pointers are declared in order of
// dependence, so they are released in reverse, with the context last.
std::optional<std::vector<std::uint8_t>> encode_heic_output(const cv::Mat& pixels,
                                                            const std::vector<std::uint8_t>& icc,
                                                            const MetadataBlocks& blocks,
                                                            int quality) {
    cv::Mat rgb8 = pixels;
    if (rgb8.depth() != CV_8U) pixels.convertTo(rgb8, CV_8U, 1.0 / 257.0);
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(),
                                                                    heif_context_free);
    if (!ctx) return std::nullopt;
    heif_encoder* raw_encoder = nullptr;
    // Fails when libheif has no HEVC encoder available, as some builds do not include one.
    if (heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder).code !=
        heif_error_Ok) {
        return std::nullopt;
    }
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(raw_encoder,
                                                                           heif_encoder_release);
    heif_encoder_set_lossy_quality(encoder.get(), std::clamp(quality, 0, 100));
    heif_image* raw_image = nullptr;
    if (heif_image_create(rgb8.cols, rgb8.rows, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                          &raw_image)
            .code != heif_error_Ok) {
        return std::nullopt;
    }
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw_image, heif_image_release);
    if (heif_image_add_plane(image.get(), heif_channel_interleaved, rgb8.cols, rgb8.rows, 8).code !=
        heif_error_Ok) {
        return std::nullopt;
    }
    // libheif chooses the stride, which may be larger than the 3 bytes per pixel of a row, so rows
    // are copied one at a time.
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    if (plane == nullptr) return std::nullopt;
    for (int y = 0; y < rgb8.rows; ++y) {
        std::memcpy(plane + static_cast<std::ptrdiff_t>(y) * stride, rgb8.ptr(y),
                    static_cast<std::size_t>(rgb8.cols) * 3);
    }
    if (!icc.empty()) {
        heif_image_set_raw_color_profile(image.get(), "prof", icc.data(), icc.size());
    }
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_encode_image(ctx.get(), image.get(), encoder.get(), nullptr, &raw_handle)
            .code != heif_error_Ok) {
        return std::nullopt;
    }
    // The metadata calls below need this handle, so they come after encoding, but before the write
    // that produces the file.
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
        raw_handle, heif_image_handle_release);
    // Unlike in JPEG, the EXIF bytes go in without the "Exif" signature.
    if (!blocks.exif.empty() &&
        heif_context_add_exif_metadata(ctx.get(), handle.get(), blocks.exif.data(),
                                       static_cast<int>(blocks.exif.size()))
                .code != heif_error_Ok) {
        return std::nullopt;
    }
    if (!blocks.xmp.empty() &&
        heif_context_add_XMP_metadata(ctx.get(), handle.get(), blocks.xmp.data(),
                                      static_cast<int>(blocks.xmp.size()))
                .code != heif_error_Ok) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = append_heif;
    if (heif_context_write(ctx.get(), &writer, &out).code != heif_error_Ok) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_image_data(const cv::Mat& pixels,
                                                           const std::vector<std::uint8_t>& icc,
                                                           OutputType type,
                                                           const ImageProperties& properties,
                                                           const XmpMetadata& xmp, int quality) {
    init_image_libraries();
    // The encoders assume three interleaved channels and treat any depth other than 16-bit as
    // 8-bit, so other layouts must be turned away here.
    if (pixels.empty() || pixels.channels() != 3 ||
        (pixels.depth() != CV_8U && pixels.depth() != CV_16U)) {
        return std::nullopt;
    }
    // Exiv2 reports what it cannot encode by throwing; that is a failed encoding.
    try {
        const double dpi = resolution_of(properties);
        switch (type) {
            case OutputType::Jpeg:
                return encode_jpeg_output(pixels, icc, encode_metadata_blocks(properties, xmp), dpi,
                                          quality);
            case OutputType::Png:
                return encode_png_output(pixels, icc, encode_metadata_blocks(properties, xmp), dpi);
            case OutputType::Heic:
                return encode_heic_output(pixels, icc, encode_metadata_blocks(properties, xmp),
                                          quality);
            case OutputType::Tiff: {
                bool lzw = false;
                // LZW is chosen only if the dictionary and entry exist and hold the integer 5. A
                // missing entry or a real 5.0 gives an uncompressed file. The type is tested
                // before std::get, which would otherwise throw and fail the encoding.
                if (const PropertyDict* tiff = properties.dict(pk::kTIFFDictionary)) {
                    auto it = tiff->find(pk::kTIFFCompression);
                    lzw = it != tiff->end() && std::get_if<std::int64_t>(&it->second) != nullptr &&
                          std::get<std::int64_t>(it->second) == 5;
                }
                auto bytes = encode_tiff_pixels(pixels, icc, lzw, dpi);
                if (!bytes) return std::nullopt;
                // The metadata goes in last because this call needs a complete TIFF to work on.
                return write_metadata_into_file(*bytes, properties, xmp);
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Reached only if type holds a value outside the enumerators handled above.
    return std::nullopt;
}

}  // namespace tavo::vision_cull
