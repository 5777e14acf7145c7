#pragma once

// Photos with camera metadata for the export and retag tests, tagged with Exiv2.
#include <filesystem>
#include <string>

#include <exiv2/exiv2.hpp>

#include "test_support.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull::testing {

// A JPEG with EXIF (camera, exposure, date, a text user comment), GPS, a TIFF copyright and
// artist, and IPTC copyright, by-line, city and keywords. `big_endian` writes the EXIF block
// in Motorola byte order.
inline void write_tagged_jpeg(const std::filesystem::path& path, int width, int height,
                              bool big_endian = false, int orientation = 1) {
    write_jpeg(path, gradient_rgb(width, height));
    init_image_libraries();
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    if (big_endian) image->setByteOrder(Exiv2::bigEndian);
    Exiv2::ExifData& exif = image->exifData();
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Image.Model"] = "EOS R6";
    exif["Exif.Image.Software"] = "Firmware 1.0";
    exif["Exif.Image.Copyright"] = "(c) Studio";
    exif["Exif.Image.Artist"] = "Ann";
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
    exif["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
    exif["Exif.Photo.DateTimeOriginal"] = "2023:01:02 03:04:05";
    exif["Exif.Photo.UserComment"] = "charset=Ascii old note";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "16/1 30/1 0/1";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"] = "107/1 35/1 0/1";
    Exiv2::IptcData& iptc = image->iptcData();
    iptc["Iptc.Application2.Copyright"] = "(c) Studio";
    iptc["Iptc.Application2.City"] = "Hue";
    iptc["Iptc.Application2.Byline"] = "Ann";
    iptc["Iptc.Application2.Keywords"] = "wedding";
    image->writeMetadata();
}

// The raw bytes of one EXIF field.
inline std::string raw_exif(const std::filesystem::path& path, const std::string& key) {
    init_image_libraries();
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    auto it = image->exifData().findKey(Exiv2::ExifKey(key));
    if (it == image->exifData().end()) return {};
    std::string out(static_cast<std::size_t>(it->size()), '\0');
    it->copy(reinterpret_cast<Exiv2::byte*>(out.data()), image->byteOrder());
    return out;
}

// The entropy-coded image data of a JPEG: everything from the first start-of-scan on.
inline std::string jpeg_scan_data(const std::string& bytes) {
    std::size_t pos = 2;
    while (pos + 4 <= bytes.size() && static_cast<unsigned char>(bytes[pos]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(bytes[pos + 1]);
        if (marker == 0xDA) return bytes.substr(pos);
        const std::size_t length = (static_cast<unsigned char>(bytes[pos + 2]) << 8) |
                                   static_cast<unsigned char>(bytes[pos + 3]);
        pos += 2 + length;
    }
    return {};
}

}  // namespace tavo::vision_cull::testing
