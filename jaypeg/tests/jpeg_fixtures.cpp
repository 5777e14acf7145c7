/*
 * Builds JPEG test data with libjpeg and inspects or edits the result at byte level. Raw pixels
 * from the two generators go through the encoder into a byte vector, which the remaining helpers
 * read or patch. No state is shared between calls, and libjpeg's standard error manager ends the
 * process on a fatal error.
 */
#include "jaypeg/tests/jpeg_fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace tavo::jaypeg::testing {

std::vector<std::uint8_t> libjpeg_encode(const std::vector<std::uint8_t>& pixels,
                                         std::uint32_t width, std::uint32_t height, int components,
                                         const EncodeOptions& options) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&c, &out, &out_size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Fills comp_info and the other parameters from in_color_space, so it has to follow the colour
    // space and precede the quality, sampling and progression steps that adjust them.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, options.quality, TRUE);
    if (options.full_chroma) {
        for (int i = 0; i < c.num_components; ++i) {
            c.comp_info[i].h_samp_factor = 1;
            c.comp_info[i].v_samp_factor = 1;
        }
    }
    if (options.luma_h != 0 && c.num_components == 3) {
        c.comp_info[0].h_samp_factor = options.luma_h;
        c.comp_info[0].v_samp_factor = options.luma_v;
    }
    if (options.progressive) jpeg_simple_progression(&c);
    c.restart_interval = options.restart_interval;
    jpeg_start_compress(&c, TRUE);
    // libjpeg accepts the profile's markers only between jpeg_start_compress and the first
    // scanline.
    if (options.icc != nullptr) {
        jpeg_write_icc_profile(&c, options.icc->data(),
                               static_cast<unsigned int>(options.icc->size()));
    }
    const std::size_t row = std::size_t{width} * components;
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = const_cast<JSAMPROW>(pixels.data() + c.next_scanline * row);
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // jpeg_finish_compress has set the final out_size. The buffer is malloc memory that
    // jpeg_destroy_compress leaves to the caller, hence the copy and the free.
    std::vector<std::uint8_t> bytes(out, out + out_size);
    std::free(out);
    return bytes;
}

std::vector<std::uint8_t> gradient_rgb(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> p(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* px = &p[(std::size_t{y} * width + x) * 3];
            // The casts wrap: at x = 200, y = 100 the pixel is 200, 100, 44.
            px[0] = static_cast<std::uint8_t>(x);
            px[1] = static_cast<std::uint8_t>(y);
            px[2] = static_cast<std::uint8_t>(x + y);
        }
    }
    return p;
}

std::vector<std::uint8_t> noise(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> out(count);
    // The + 1 gives seed 0 the state 1; xorshift could never leave a state of 0. From 1 the first
    // step reaches 270369, so the first byte is 64.
    std::uint32_t s = seed * 2654435761u + 1;
    for (auto& b : out) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<std::uint8_t>(s >> 7);
    }
    return out;
}

int jpeg_color_space_of(const std::vector<std::uint8_t>& jpeg) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    const int space = d.jpeg_color_space;
    jpeg_destroy_decompress(&d);
    return space;
}

int app2_marker_count(const std::vector<std::uint8_t>& jpeg) {
    int count = 0;
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const std::uint8_t marker = jpeg[i + 1];
        if (marker == 0xDA) break;  // start of scan: no more header markers
        // The length is big-endian and counts its own two bytes but not the marker's. An APP0 of
        // length 16 at index 2 puts the next marker at 20.
        const std::size_t len = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
        if (marker == 0xE2) ++count;
        i += 2 + len;
    }
    return count;
}

std::vector<std::uint8_t> with_frame_size(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                          std::uint16_t height) {
    // Starts past the SOI marker. The bound keeps i + 8, the last byte written, inside the data;
    // without a match the bytes come back unchanged.
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] != 0xFF || jpeg[i + 1] < 0xC0 || jpeg[i + 1] > 0xC2) continue;
        // FF Cn, length (2), precision (1), height (2), width (2).
        jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
        jpeg[i + 6] = static_cast<std::uint8_t>(height);
        jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
        jpeg[i + 8] = static_cast<std::uint8_t>(width);
        return jpeg;
    }
    return jpeg;
}

}  // namespace tavo::jaypeg::testing
