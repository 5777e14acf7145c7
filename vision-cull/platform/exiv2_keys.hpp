#pragma once

// The fixed table between the image-property names the tool uses and the Exiv2 keys that
// carry them on Linux; shared by the reader and the writers of metadata.
#include <string_view>

namespace tavo::vision_cull {

enum class ExifValueKind { Int, Real, Text, IntList, GpsCoord };

struct ExifKeyMapping {
    const char* exiv2_key;
    const char* dict;
    const char* name;
    ExifValueKind kind;
};

struct IptcKeyMapping {
    const char* exiv2_key;
    const char* name;
    bool list;
};

enum class XmpForm { Text, LangAlt, Bag, Seq };

// Where a property goes in XMP (the Exiv2 key) and the XMP form of its value.
struct XmpKeyMapping {
    const char* dict;
    const char* name;
    const char* exiv2_key;
    XmpForm form;
};

struct ExifKeyTable {
    const ExifKeyMapping* begin;
    const ExifKeyMapping* end;
};
struct IptcKeyTable {
    const IptcKeyMapping* begin;
    const IptcKeyMapping* end;
};

ExifKeyTable exif_key_mappings();
IptcKeyTable iptc_key_mappings();

const ExifKeyMapping* exif_mapping_of(std::string_view dict, std::string_view name);
const IptcKeyMapping* iptc_mapping_of(std::string_view dict, std::string_view name);
const XmpKeyMapping* xmp_mapping_of(std::string_view dict, std::string_view name);
const XmpKeyMapping* xmp_mapping_of_key(std::string_view exiv2_key);

}  // namespace tavo::vision_cull
