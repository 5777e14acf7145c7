/*
 * Gives the tests their inputs: plain bytes, a JPEG encoded by libjpeg, a TIFF laid out by hand
 * and the text of an XMP document. The functions share no state, and a file is closed by the time
 * its writer returns, so a test can open it at once.
 */
#pragma once
// Temp folders and tiny photo files written by the tests themselves.

#include <jpeglib.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/temp_dir.hpp"

namespace tavo::xmp::testing {

using TempDir = ::tavo::base::testing::TempDir;

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An 8x8 grey JPEG without any metadata.
inline void write_jpeg(const std::filesystem::path& path) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    // The error manager goes in before jpeg_create_compress, which already reports its failures
    // through it.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    FILE* f = std::fopen(path.c_str(), "wb");
    jpeg_stdio_dest(&c, f);
    c.image_width = 8;
    c.image_height = 8;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so this has to follow it.
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    // Eight pixels of three components make 24 bytes, and equal components give grey.
    unsigned char row[24];
    for (auto& b : row) b = 100;
    JSAMPROW r = row;
    for (int i = 0; i < 8; ++i) jpeg_write_scanlines(&c, &r, 1);
    jpeg_finish_compress(&c);
    std::fclose(f);
    jpeg_destroy_compress(&c);
}

// A minimal little-endian DNG-like TIFF (one 2x2 8-bit strip, no XMP).
inline void write_tiff(const std::filesystem::path& path) {
    std::vector<std::uint8_t> v = {'I', 'I', 42, 0};
    auto put16 = [&](std::uint16_t x) {
        v.push_back(x & 255);
        v.push_back(x >> 8);
    };
    auto put32 = [&](std::uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 255);
    };
    put32(8);
    // Has to equal the number of entry calls below, since the strip offset is worked out from it.
    const std::uint16_t n = 9;
    put16(n);
    // Header, entry count, nine 12-byte entries and the closing link come first: 8 + 2 + 108 + 4 =
    // 122.
    const std::uint32_t data = 8 + 2 + n * 12 + 4;
    // TIFF wants the tags in ascending order. A 16-bit value such as 2 becomes the bytes 2, 0, 0,
    // 0, so a little-endian reader finds it in the first two.
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                     std::uint32_t value) {
        put16(tag);
        put16(type);
        put32(count);
        put32(value);
    };
    entry(254, 4, 1, 0);
    entry(256, 3, 1, 2);
    entry(257, 3, 1, 2);
    entry(258, 3, 1, 8);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 1);
    entry(273, 4, 1, data);
    entry(277, 3, 1, 1);
    entry(279, 4, 1, 4);
    // A zero link ends the list of directories; the pixels start right after it.
    put32(0);
    for (std::uint8_t b : {1, 2, 3, 4}) v.push_back(b);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), v.size());
}

// A packet wrapper around rdf:Description attributes and children.
inline std::string xmp_doc(const std::string& attributes, const std::string& children = "") {
    // Both arguments go in unescaped, so they have to be valid XML already.
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
           "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
           "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:crss=\"http://ns.adobe.com/camera-raw-saved-settings/1.0/\" "
           "xmlns:xmpDM=\"http://ns.adobe.com/xmp/1.0/DynamicMedia/\" "
           "xmlns:tavo_core=\"http://ns.tavoraw.com/tavo_core/1.0/\" "
           "xmlns:photomechanic=\"http://ns.camerabits.com/photomechanic/1.0/\" " +
           attributes + ">" + children + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

}  // namespace tavo::xmp::testing
