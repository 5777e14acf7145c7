/*
 * Builds test inputs in memory and on disk. TiffBuilder output goes through jpeg_with to become
 * JPEG bytes, property attributes go through xmp_doc to become a packet that write_text can store,
 * and entry wraps the resulting path in the data::File record handed to the readers under test.
 */
#pragma once
// Photo files written by the metadata tests: a DNG, JPEGs with EXIF, HEIF files, sidecars.

#include <fstream>
#include <string>

#include "data/asset.hpp"
#include "exif/tests/exif_builder.hpp"
#include "image/util.hpp"
#include "libraw/tests/dng_writer.hpp"

namespace tavo::engine::meta::testing {

using exif::testing::Bytes;
using exif::testing::TiffBuilder;
using Ifd = TiffBuilder::Ifd;

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps line ends and odd bytes as given. The stream is a temporary, so the file
    // is closed before the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

// A real JPEG of the given size carrying the EXIF block.
inline Bytes jpeg_with(const TiffBuilder& exif, std::uint32_t width, std::uint32_t height) {
    image::Rgb8Image pixels;
    pixels.width = width;
    pixels.height = height;
    // Three bytes a pixel: 40 by 30 gives 3600. Widening width first makes the whole product a
    // std::size_t.
    pixels.pixels.assign(std::size_t{width} * height * 3, 77);
    auto jpeg = image::encode_jpeg(std::move(pixels), 83);
    return exif::testing::insert_exif_into_jpeg(*jpeg, exif.build());
}

// The attributes go in unescaped, so they must be well-formed and use the prefixes declared here.
inline std::string xmp_doc(const std::string& attributes) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
           "xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\" "
           "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
           "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:xmpDM=\"http://ns.adobe.com/xmp/1.0/DynamicMedia/\" "
           "xmlns:tavo_core=\"http://ns.tavoraw.com/tavo_core/1.0/\" " +
           attributes + "/></rdf:RDF></x:xmpmeta>";
}

// Records the path without touching the disk, so a test can name a missing file.
inline data::File entry(const std::filesystem::path& path, data::FileType type,
                        bool styled = false) {
    data::File f;
    f.path = path.string();
    f.file_type = type;
    if (styled) f.style_id = base::Uuid::new_v4();
    return f;
}

}  // namespace tavo::engine::meta::testing
