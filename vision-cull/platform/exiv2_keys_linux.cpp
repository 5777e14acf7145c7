/*
 * Pairs image-property names with Exiv2 keys in three constant tables, for EXIF with GPS, IPTC and
 * XMP, and answers lookups in them. A caller walks the whole EXIF or IPTC table as a range, or
 * asks for one row by dictionary and property name; XMP rows can also be found by key. Lookups
 * scan from the top and return the first match, so row order matters where rows share a key. The
 * tables are constants with static storage: they need no set-up call or locking, and a returned
 * row pointer stays valid until the program ends.
 */
#include <cstring>
#include <iterator>

#include "vision-cull/platform/exiv2_keys.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull {

namespace pk = property_keys;

namespace {

// The EXIF and GPS tags the tool reads, under the property names that the analysis and
// export rules use.
constexpr ExifKeyMapping kExifMappings[] = {
    {"Exif.Image.Make", pk::kTIFFDictionary, pk::kTIFFMake, ExifValueKind::Text},
    {"Exif.Image.Model", pk::kTIFFDictionary, pk::kTIFFModel, ExifValueKind::Text},
    {"Exif.Image.Software", pk::kTIFFDictionary, "Software", ExifValueKind::Text},
    {"Exif.Image.Artist", pk::kTIFFDictionary, "Artist", ExifValueKind::Text},
    {"Exif.Image.Copyright", pk::kTIFFDictionary, "Copyright", ExifValueKind::Text},
    {"Exif.Image.ImageDescription", pk::kTIFFDictionary, "ImageDescription", ExifValueKind::Text},
    {"Exif.Image.DateTime", pk::kTIFFDictionary, "DateTime", ExifValueKind::Text},
    {"Exif.Image.Orientation", pk::kTIFFDictionary, "Orientation", ExifValueKind::Int},
    {"Exif.Image.XResolution", pk::kTIFFDictionary, "XResolution", ExifValueKind::Real},
    {"Exif.Image.YResolution", pk::kTIFFDictionary, "YResolution", ExifValueKind::Real},
    {"Exif.Image.ResolutionUnit", pk::kTIFFDictionary, "ResolutionUnit", ExifValueKind::Int},
    {"Exif.Photo.ExposureTime", pk::kExifDictionary, pk::kExifExposureTime, ExifValueKind::Real},
    {"Exif.Photo.FNumber", pk::kExifDictionary, pk::kExifFNumber, ExifValueKind::Real},
    {"Exif.Photo.ExposureProgram", pk::kExifDictionary, "ExposureProgram", ExifValueKind::Int},
    {"Exif.Photo.ISOSpeedRatings", pk::kExifDictionary, pk::kExifISOSpeedRatings,
     ExifValueKind::IntList},
    {"Exif.Photo.DateTimeOriginal", pk::kExifDictionary, pk::kExifDateTimeOriginal,
     ExifValueKind::Text},
    {"Exif.Photo.DateTimeDigitized", pk::kExifDictionary, "DateTimeDigitized", ExifValueKind::Text},
    {"Exif.Photo.OffsetTimeOriginal", pk::kExifDictionary, "OffsetTimeOriginal",
     ExifValueKind::Text},
    {"Exif.Photo.SubSecTime", pk::kExifDictionary, "SubsecTime", ExifValueKind::Text},
    {"Exif.Photo.SubSecTimeOriginal", pk::kExifDictionary, pk::kExifSubsecTimeOriginal,
     ExifValueKind::Text},
    {"Exif.Photo.SubSecTimeDigitized", pk::kExifDictionary, "SubsecTimeDigitized",
     ExifValueKind::Text},
    {"Exif.Photo.ExposureBiasValue", pk::kExifDictionary, "ExposureBiasValue", ExifValueKind::Real},
    {"Exif.Photo.MeteringMode", pk::kExifDictionary, "MeteringMode", ExifValueKind::Int},
    {"Exif.Photo.Flash", pk::kExifDictionary, "Flash", ExifValueKind::Int},
    {"Exif.Photo.FocalLength", pk::kExifDictionary, pk::kExifFocalLength, ExifValueKind::Real},
    {"Exif.Photo.UserComment", pk::kExifDictionary, "UserComment", ExifValueKind::Text},
    {"Exif.Photo.ColorSpace", pk::kExifDictionary, "ColorSpace", ExifValueKind::Int},
    {"Exif.Photo.PixelXDimension", pk::kExifDictionary, "PixelXDimension", ExifValueKind::Int},
    {"Exif.Photo.PixelYDimension", pk::kExifDictionary, "PixelYDimension", ExifValueKind::Int},
    {"Exif.Photo.WhiteBalance", pk::kExifDictionary, "WhiteBalance", ExifValueKind::Int},
    {"Exif.Photo.FocalLengthIn35mmFilm", pk::kExifDictionary, "FocalLenIn35mmFilm",
     ExifValueKind::Int},
    {"Exif.Photo.BodySerialNumber", pk::kExifDictionary, "BodySerialNumber", ExifValueKind::Text},
    {"Exif.Photo.LensMake", pk::kExifDictionary, "LensMake", ExifValueKind::Text},
    {"Exif.Photo.LensModel", pk::kExifDictionary, pk::kExifLensModel, ExifValueKind::Text},
    {"Exif.Photo.LensSerialNumber", pk::kExifDictionary, "LensSerialNumber", ExifValueKind::Text},
    {"Exif.GPSInfo.GPSLatitudeRef", pk::kGPSDictionary, "LatitudeRef", ExifValueKind::Text},
    {"Exif.GPSInfo.GPSLatitude", pk::kGPSDictionary, "Latitude", ExifValueKind::GpsCoord},
    {"Exif.GPSInfo.GPSLongitudeRef", pk::kGPSDictionary, "LongitudeRef", ExifValueKind::Text},
    {"Exif.GPSInfo.GPSLongitude", pk::kGPSDictionary, "Longitude", ExifValueKind::GpsCoord},
    {"Exif.GPSInfo.GPSAltitudeRef", pk::kGPSDictionary, "AltitudeRef", ExifValueKind::Int},
    {"Exif.GPSInfo.GPSAltitude", pk::kGPSDictionary, "Altitude", ExifValueKind::Real},
    {"Exif.GPSInfo.GPSDateStamp", pk::kGPSDictionary, "DateStamp", ExifValueKind::Text},
};

// The rows hold no dictionary because they all belong to the IPTC one; iptc_mapping_of checks that
// before it searches. The last column marks properties that hold a list of values: Keywords,
// By-line and By-lineTitle. It is separate from the XMP form below and need not agree with it:
// By-lineTitle is a list here but plain Text in kXmpMappings. The names must match the strings in
// kXmpMappings exactly, or a property would be found in one table and missed in the other.
constexpr IptcKeyMapping kIptcMappings[] = {
    {"Iptc.Application2.ObjectName", "ObjectName", false},
    {"Iptc.Application2.Caption", "Caption/Abstract", false},
    {"Iptc.Application2.Keywords", "Keywords", true},
    {"Iptc.Application2.Byline", "By-line", true},
    {"Iptc.Application2.BylineTitle", "By-lineTitle", true},
    {"Iptc.Application2.Credit", "Credit", false},
    {"Iptc.Application2.Source", "Source", false},
    {"Iptc.Application2.Copyright", "CopyrightNotice", false},
    {"Iptc.Application2.City", "City", false},
    {"Iptc.Application2.SubLocation", "SubLocation", false},
    {"Iptc.Application2.ProvinceState", "Province/State", false},
    {"Iptc.Application2.CountryName", "Country/PrimaryLocationName", false},
    {"Iptc.Application2.CountryCode", "Country/PrimaryLocationCode", false},
    {"Iptc.Application2.DateCreated", "DateCreated", false},
    {"Iptc.Application2.TimeCreated", "TimeCreated", false},
};

// The XMP property that carries each image property, as the platform's metadata matching
// pairs them. IPTC creation date and time have none: the date travels as exif:DateTimeOriginal.
constexpr XmpKeyMapping kXmpMappings[] = {
    {pk::kExifDictionary, pk::kExifDateTimeOriginal, "Xmp.exif.DateTimeOriginal", XmpForm::Text},
    {pk::kExifDictionary, "DateTimeDigitized", "Xmp.exif.DateTimeDigitized", XmpForm::Text},
    {pk::kExifDictionary, "OffsetTimeOriginal", "Xmp.exif.OffsetTimeOriginal", XmpForm::Text},
    {pk::kExifDictionary, pk::kExifExposureTime, "Xmp.exif.ExposureTime", XmpForm::Text},
    {pk::kExifDictionary, pk::kExifFNumber, "Xmp.exif.FNumber", XmpForm::Text},
    {pk::kExifDictionary, pk::kExifFocalLength, "Xmp.exif.FocalLength", XmpForm::Text},
    {pk::kExifDictionary, pk::kExifISOSpeedRatings, "Xmp.exif.ISOSpeedRatings", XmpForm::Seq},
    {pk::kExifDictionary, "ExposureProgram", "Xmp.exif.ExposureProgram", XmpForm::Text},
    {pk::kExifDictionary, "ExposureBiasValue", "Xmp.exif.ExposureBiasValue", XmpForm::Text},
    {pk::kExifDictionary, "MeteringMode", "Xmp.exif.MeteringMode", XmpForm::Text},
    {pk::kExifDictionary, "WhiteBalance", "Xmp.exif.WhiteBalance", XmpForm::Text},
    {pk::kExifDictionary, "FocalLenIn35mmFilm", "Xmp.exif.FocalLengthIn35mmFilm", XmpForm::Text},
    {pk::kExifDictionary, "LensMake", "Xmp.exifEX.LensMake", XmpForm::Text},
    {pk::kExifDictionary, pk::kExifLensModel, "Xmp.exifEX.LensModel", XmpForm::Text},
    {pk::kExifDictionary, "BodySerialNumber", "Xmp.exifEX.BodySerialNumber", XmpForm::Text},
    {pk::kExifDictionary, "LensSerialNumber", "Xmp.exifEX.LensSerialNumber", XmpForm::Text},
    {pk::kExifDictionary, "UserComment", "Xmp.exif.UserComment", XmpForm::LangAlt},
    {pk::kTIFFDictionary, pk::kTIFFMake, "Xmp.tiff.Make", XmpForm::Text},
    {pk::kTIFFDictionary, pk::kTIFFModel, "Xmp.tiff.Model", XmpForm::Text},
    {pk::kTIFFDictionary, "Software", "Xmp.tiff.Software", XmpForm::Text},
    {pk::kTIFFDictionary, "Artist", "Xmp.dc.creator", XmpForm::Seq},
    {pk::kTIFFDictionary, "Copyright", "Xmp.dc.rights", XmpForm::LangAlt},
    {pk::kTIFFDictionary, "ImageDescription", "Xmp.dc.description", XmpForm::LangAlt},
    {pk::kIPTCDictionary, "ObjectName", "Xmp.dc.title", XmpForm::LangAlt},
    {pk::kIPTCDictionary, "Caption/Abstract", "Xmp.dc.description", XmpForm::LangAlt},
    {pk::kIPTCDictionary, "Keywords", "Xmp.dc.subject", XmpForm::Bag},
    {pk::kIPTCDictionary, "By-line", "Xmp.dc.creator", XmpForm::Seq},
    {pk::kIPTCDictionary, "By-lineTitle", "Xmp.photoshop.AuthorsPosition", XmpForm::Text},
    {pk::kIPTCDictionary, "Credit", "Xmp.photoshop.Credit", XmpForm::Text},
    {pk::kIPTCDictionary, "Source", "Xmp.photoshop.Source", XmpForm::Text},
    {pk::kIPTCDictionary, "CopyrightNotice", "Xmp.dc.rights", XmpForm::LangAlt},
    {pk::kIPTCDictionary, "RightsUsageTerms", "Xmp.xmpRights.UsageTerms", XmpForm::LangAlt},
    {pk::kIPTCDictionary, "City", "Xmp.photoshop.City", XmpForm::Text},
    {pk::kIPTCDictionary, "SubLocation", "Xmp.iptc.Location", XmpForm::Text},
    {pk::kIPTCDictionary, "Province/State", "Xmp.photoshop.State", XmpForm::Text},
    {pk::kIPTCDictionary, "Country/PrimaryLocationName", "Xmp.photoshop.Country", XmpForm::Text},
    {pk::kIPTCDictionary, "Country/PrimaryLocationCode", "Xmp.iptc.CountryCode", XmpForm::Text},
    {pk::kGPSDictionary, "Latitude", "Xmp.exif.GPSLatitude", XmpForm::Text},
    {pk::kGPSDictionary, "Longitude", "Xmp.exif.GPSLongitude", XmpForm::Text},
    {pk::kGPSDictionary, "Altitude", "Xmp.exif.GPSAltitude", XmpForm::Text},
    {pk::kGPSDictionary, "AltitudeRef", "Xmp.exif.GPSAltitudeRef", XmpForm::Text},
};

}  // namespace

// Gives the table as a half-open range: begin is the first row and end is one past the last, so
// end must not be dereferenced. The range is taken from the array itself, so a row added to the
// table is included with no count to update.
ExifKeyTable exif_key_mappings() { return {std::begin(kExifMappings), std::end(kExifMappings)}; }

// Same half-open form as exif_key_mappings. A caller that walks this range must supply the IPTC
// dictionary name itself, since the rows do not carry it.
IptcKeyTable iptc_key_mappings() { return {std::begin(kIptcMappings), std::end(kIptcMappings)}; }

const ExifKeyMapping* exif_mapping_of(std::string_view dict, std::string_view name) {
    // Comparing a string_view with a C string compares the characters, not the addresses, so the
    // arguments may come from any buffer. The match is exact and case-sensitive: "SubsecTime" is
    // found, but "SubSecTime", the spelling in the Exiv2 key, is not.
    for (const auto& m : kExifMappings)
        if (dict == m.dict && name == m.name) return &m;
    // Null means that the pair has no EXIF row, so callers must test the result before they read
    // the key or kind.
    return nullptr;
}

// Finds the IPTC row of a property. A property can have an XMP row but none here:
// "RightsUsageTerms" gives null from this function, yet xmp_mapping_of finds
// Xmp.xmpRights.UsageTerms for it.
const IptcKeyMapping* iptc_mapping_of(std::string_view dict, std::string_view name) {
    // Without this test a name from another dictionary could match by its text alone, since the
    // loop below compares names only.
    if (dict != pk::kIPTCDictionary) return nullptr;
    for (const auto& m : kIptcMappings)
        if (name == m.name) return &m;
    return nullptr;
}

// Finds where a property goes in XMP. Several properties may lead to the same key: TIFF "Artist"
// and IPTC "By-line" both give Xmp.dc.creator, so a caller that writes both has to decide which
// value stands.
const XmpKeyMapping* xmp_mapping_of(std::string_view dict, std::string_view name) {
    for (const auto& m : kXmpMappings)
        if (dict == m.dict && name == m.name) return &m;
    // Properties that have an EXIF or IPTC row can still end here. "Orientation", "Flash" and
    // "LatitudeRef" are examples: they have no row in kXmpMappings.
    return nullptr;
}

// The reverse of xmp_mapping_of, but not an exact inverse, because some keys occur in two rows and
// the earlier one wins. Xmp.dc.description gives the TIFF "ImageDescription" row, not IPTC
// "Caption/Abstract"; Xmp.dc.creator and Xmp.dc.rights likewise give their TIFF rows. Moving the
// IPTC rows above the TIFF ones would change these answers.
const XmpKeyMapping* xmp_mapping_of_key(std::string_view exiv2_key) {
    for (const auto& m : kXmpMappings)
        if (exiv2_key == m.exiv2_key) return &m;
    // A key with no row gives null, so XMP properties outside the table have no image-property
    // name here.
    return nullptr;
}

}  // namespace tavo::vision_cull
