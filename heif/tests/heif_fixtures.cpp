/*
 * Builds test images in memory: a raw RGB picture is painted, copied into a libheif image, encoded
 * as HEVC and serialised through a write callback into a byte vector, which can then be put on
 * disk. Metadata is attached between encoding and writing, because it hangs on the handle that
 * encoding returns. An error from a checked libheif call or a failed file write is thrown as
 * std::runtime_error, so a broken fixture stops the test with its own message.
 */
#include "heif/tests/heif_fixtures.hpp"

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace tavo::heif::testing {

namespace {

// libheif returns errors by value and their message may be null; appending a null char pointer to
// a std::string is undefined, hence the "?".
void check(heif_error err, const char* what) {
    if (err.code != heif_error_Ok) {
        throw std::runtime_error(std::string(what) + ": " + (err.message ? err.message : "?"));
    }
}

// Appends to the Bytes that heif_context_write passes through as `userdata`, so output handed over
// in several pieces would still join in order.
heif_error write_bytes(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

jaypeg::Rgb8Image two_colour_image(std::uint32_t width, std::uint32_t height) {
    jaypeg::Rgb8Image img;
    img.width = width;
    img.height = height;
    // Widened before multiplying, so the byte count is not computed in 32 bits.
    img.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* px = img.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
            // Integer division: with an odd width of 5, columns 0 and 1 are red and the other
            // three blue.
            const bool left = x < width / 2;
            px[0] = left ? 230 : 20;
            px[1] = 20;
            px[2] = left ? 20 : 230;
        }
    }
    return img;
}

Bytes encode_heif(const jaypeg::Rgb8Image& image, const std::optional<Bytes>& exif_tiff,
                  heif_orientation orientation, const std::optional<std::string>& xmp) {
    // These pointers start as null so that the catch block can tell which objects were already
    // made.
    heif_context* ctx = heif_context_alloc();
    heif_image* img = nullptr;
    heif_encoder* encoder = nullptr;
    heif_encoding_options* options = nullptr;
    Bytes out;
    try {
        check(heif_image_create(static_cast<int>(image.width), static_cast<int>(image.height),
                                heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img),
              "image");
        check(heif_image_add_plane(img, heif_channel_interleaved, static_cast<int>(image.width),
                                   static_cast<int>(image.height), 8),
              "plane");
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            // Copied row by row because libheif may pad its rows: 64 pixels take 192 bytes, but
            // `stride` can be larger.
            std::memcpy(plane + static_cast<std::size_t>(stride) * y,
                        image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3,
                        static_cast<std::size_t>(image.width) * 3);
        }
        check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder), "encoder");
        check(heif_encoder_set_lossy_quality(encoder, 90), "quality");
        options = heif_encoding_options_alloc();
        // Only recorded in the container; the pixels are handed over unturned.
        options->image_orientation = orientation;
        heif_image_handle* handle = nullptr;
        check(heif_context_encode_image(ctx, img, encoder, options, &handle), "encode");
        if (exif_tiff) {
            // The six-byte Exif identifier precedes the TIFF structure, so offsets inside the TIFF
            // count from byte 6 of this block.
            Bytes block{'E', 'x', 'i', 'f', 0, 0};
            block.insert(block.end(), exif_tiff->begin(), exif_tiff->end());
            check(heif_context_add_exif_metadata(ctx, handle, block.data(),
                                                 static_cast<int>(block.size())),
                  "exif");
        }
        if (xmp) {
            check(heif_context_add_XMP_metadata(ctx, handle, xmp->data(),
                                                static_cast<int>(xmp->size())),
                  "xmp");
        }
        heif_image_handle_release(handle);
        heif_writer writer{};
        writer.writer_api_version = 1;
        writer.write = write_bytes;
        check(heif_context_write(ctx, &writer, &out), "write");
    } catch (...) {
        if (options) heif_encoding_options_free(options);
        if (encoder) heif_encoder_release(encoder);
        if (img) heif_image_release(img);
        heif_context_free(ctx);
        throw;
    }
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    heif_image_release(img);
    heif_context_free(ctx);
    return out;
}

// Replaces an existing file. Empty `bytes` give an empty file, which is a valid fixture and not an
// error.
void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tavo::heif::testing
