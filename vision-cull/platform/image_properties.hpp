#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavo::vision_cull {

// One property value as the image-properties model carries it: an integer, a real number, a
// text, or a list of integers or texts.
using PropertyValue = std::variant<std::int64_t, double, std::string, std::vector<std::int64_t>,
                                   std::vector<std::string>>;
using PropertyDict = std::map<std::string, PropertyValue>;

// The properties of image 0 of a file, keyed by the usual image-property names: top-level
// entries ("Orientation", "PixelWidth", "PixelHeight", ...) and the sub-dictionaries "{Exif}",
// "{TIFF}", "{IPTC}" and "{GPS}".
struct ImageProperties {
    PropertyDict top;
    std::map<std::string, PropertyDict> dicts;

    [[nodiscard]] const PropertyValue* find(const std::string& key) const;
    [[nodiscard]] const PropertyDict* dict(const std::string& key) const;
};

namespace property_keys {
inline constexpr const char* kOrientation = "Orientation";
inline constexpr const char* kPixelWidth = "PixelWidth";
inline constexpr const char* kPixelHeight = "PixelHeight";
inline constexpr const char* kDPIWidth = "DPIWidth";
inline constexpr const char* kDPIHeight = "DPIHeight";
inline constexpr const char* kExifDictionary = "{Exif}";
inline constexpr const char* kTIFFDictionary = "{TIFF}";
inline constexpr const char* kIPTCDictionary = "{IPTC}";
inline constexpr const char* kGPSDictionary = "{GPS}";
inline constexpr const char* kTIFFMake = "Make";
inline constexpr const char* kTIFFModel = "Model";
inline constexpr const char* kExifLensModel = "LensModel";
inline constexpr const char* kExifFNumber = "FNumber";
inline constexpr const char* kExifFocalLength = "FocalLength";
inline constexpr const char* kExifISOSpeedRatings = "ISOSpeedRatings";
inline constexpr const char* kExifExposureTime = "ExposureTime";
inline constexpr const char* kExifDateTimeOriginal = "DateTimeOriginal";
inline constexpr const char* kExifSubsecTimeOriginal = "SubsecTimeOriginal";
inline constexpr const char* kExifDateTimeDigitized = "DateTimeDigitized";
inline constexpr const char* kExifOffsetTimeOriginal = "OffsetTimeOriginal";
inline constexpr const char* kExifLensMake = "LensMake";
inline constexpr const char* kExifUserComment = "UserComment";
inline constexpr const char* kExifPixelXDimension = "PixelXDimension";
inline constexpr const char* kExifPixelYDimension = "PixelYDimension";
inline constexpr const char* kTIFFOrientation = "Orientation";
inline constexpr const char* kTIFFSoftware = "Software";
inline constexpr const char* kTIFFArtist = "Artist";
inline constexpr const char* kTIFFCopyright = "Copyright";
inline constexpr const char* kTIFFImageDescription = "ImageDescription";
inline constexpr const char* kTIFFCompression = "Compression";
inline constexpr const char* kIPTCObjectName = "ObjectName";
inline constexpr const char* kIPTCCaptionAbstract = "Caption/Abstract";
inline constexpr const char* kIPTCKeywords = "Keywords";
inline constexpr const char* kIPTCByline = "By-line";
inline constexpr const char* kIPTCBylineTitle = "By-lineTitle";
inline constexpr const char* kIPTCCredit = "Credit";
inline constexpr const char* kIPTCSource = "Source";
inline constexpr const char* kIPTCCopyrightNotice = "CopyrightNotice";
inline constexpr const char* kIPTCRightsUsageTerms = "RightsUsageTerms";
inline constexpr const char* kIPTCCity = "City";
inline constexpr const char* kIPTCSubLocation = "SubLocation";
inline constexpr const char* kIPTCProvinceState = "Province/State";
inline constexpr const char* kIPTCCountryName = "Country/PrimaryLocationName";
inline constexpr const char* kIPTCCountryCode = "Country/PrimaryLocationCode";
inline constexpr const char* kIPTCDateCreated = "DateCreated";
inline constexpr const char* kIPTCTimeCreated = "TimeCreated";
inline constexpr const char* kGPSLatitude = "Latitude";
inline constexpr const char* kGPSLatitudeRef = "LatitudeRef";
inline constexpr const char* kGPSLongitude = "Longitude";
inline constexpr const char* kGPSLongitudeRef = "LongitudeRef";
}  // namespace property_keys

// Reads the properties of image 0, or nothing when the file is not an image the tool can
// read. EXIF, IPTC and GPS come from Exiv2; pixel sizes come from the container (LibRaw for
// RAW files, libheif for HEIF). Texts are valid UTF-8 (other bytes are read as Latin-1) and
// end at their first NUL.
std::optional<ImageProperties> read_image_properties(const std::filesystem::path& path);

// Libraries with process-wide state (Exiv2's XMP parser, libheif plug-ins, library log
// output) are set up once; every entry point calls this, and the program calls it before
// starting threads.
void init_image_libraries();

}  // namespace tavo::vision_cull
