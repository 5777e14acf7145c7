#pragma once
// The EXIF object of an asset's cloud registration: every usable field of the primary
// image under its tag name, with the value as plain JSON. Its keys and value shapes are
// what the cloud service reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "exif/exif.hpp"

namespace tavo::engine::scan::project::cloud {

struct ExifJson {
    nlohmann::json object = nlohmann::json::object();  // keys in ascending byte order
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};

// Fields of IFD0 and its sub-IFDs only; pointer, strip, tile and thumbnail-location tags,
// OriginalRawFileName, values of no known type and values over 8192 bytes are left out.
// Width and height: ImageWidth/ImageLength as Short or Long, else ExifImageWidth/Height.
ExifJson build_exif_json(const exif::ExifData& exif);

// The table name of a tag ("tag_50898" for one without a name); GPS numbers 0 to 31 take
// the GPS names in the Gps group, and in other groups when the table has no name.
std::string exif_tag_name(std::uint16_t tag, exif::ExifGroup group);

// One element alone, or an array; Rational pairs as [numerator, denominator]; NaN and
// infinities as null; Ascii pieces joined by U+0000 without trailing NULs; Undefined as a
// raw object. None for a value of unknown type.
std::optional<nlohmann::json> exif_value_to_json(const exif::ExifValue& value);

// {"count": count, "raw_b64": base64 of the bytes, "value_type": type code}.
nlohmann::json raw_exif_value_json(std::span<const std::uint8_t> bytes, std::uint16_t type_code,
                                   std::uint64_t count);

// Standard Base64 with padding.
using ::tavo::base::base64_encode;

}  // namespace tavo::engine::scan::project::cloud
