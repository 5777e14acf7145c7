/*
 * Flattens parsed EXIF fields into one JSON object and picks out the image dimensions.
 * build_exif_json drives the work: it filters each field by directory, tag, type and encoded size,
 * and only then has exif_value_to_json convert the value and exif_tag_name choose the key.
 * Dimensions are looked up separately, before the filters, so they do not depend on what ends up
 * in the object. A field that cannot be used is left out without failing the rest.
 */
#include "engine/scan/project/cloud/exif_json.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/scan/project/cloud/exif_tag_names.hpp"
#include "exif/exif_fields.hpp"

namespace tavo::engine::scan::project::cloud {

namespace {

using exif::ExifGroup;
using exif::ExifValue;
using nlohmann::json;

constexpr std::string_view kTarget = "tavo_revera_engin::scan::project::cloud::exif_json";
constexpr std::uint64_t kMaxFieldBytes = 8192;

// Most of these numbers locate data inside the original file and mean nothing outside it. The
// group is not consulted, so a listed number is dropped wherever it occurs in the primary image.
bool skipped_tag(std::uint16_t tag) {
    switch (tag) {
        case 0x0111:  // StripOffsets
        case 0x0117:  // StripByteCounts
        case 0x0144:  // TileOffsets
        case 0x0145:  // TileByteCounts
        case 0x0201:  // JpegIFOffset
        case 0x0202:  // JpegIFByteCount
        case 0x8769:  // Exif IFD pointer
        case 0x8825:  // GPS IFD pointer
        case 0xA005:  // Interoperability IFD pointer
        case 0xC68B:  // OriginalRawFileName
            return true;
        default:
            return false;
    }
}

// The first value of a Short or Long field of IFD0.
std::optional<std::uint32_t> dimension(const exif::ExifData& exif, std::uint16_t tag,
                                       ExifGroup group) {
    const auto* field = exif.get(tag, group, 0);
    if (!field) return std::nullopt;
    const auto type = field->value.type();
    // A field of another type counts as absent, which lets build_exif_json try its second tag.
    if (type != ExifValue::Type::Short && type != ExifValue::Type::Long) return std::nullopt;
    return field->value.first_uint();
}

// A float arrives here widened to double, so 0.1f is written as about 0.10000000149.
json number(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// The shape depends on the count: {8} gives 8, {8, 8} gives [8, 8] and no values give []. A single
// rational 1/200 therefore gives [1, 200], the same shape as two Short values.
template <typename T, typename F>
json list(const std::vector<T>& values, F&& element) {
    if (values.size() == 1) return element(values.front());
    json array = json::array();
    for (const auto& v : values) array.push_back(element(v));
    return array;
}

}  // namespace

std::string exif_tag_name(std::uint16_t tag, ExifGroup group) {
    // GPS tag numbers are small and overlap those of other groups, so the group decides which
    // table is asked first.
    if (group == ExifGroup::Gps) {
        if (auto name = gps_tag_name_of(tag)) return std::string(*name);
    }
    if (auto name = exif_tag_name_of(tag)) return std::string(*name);
    if (group != ExifGroup::Gps) {
        if (auto name = gps_tag_name_of(tag)) return std::string(*name);
    }
    // The number is decimal here, while the debug message in build_exif_json prints hexadecimal:
    // tag_50898 is 0xC6D2 there.
    return fmt::format("tag_{}", tag);
}

json raw_exif_value_json(std::span<const std::uint8_t> bytes, std::uint16_t type_code,
                         std::uint64_t count) {
    json object = json::object();
    object["raw_b64"] = base64_encode(bytes);
    object["value_type"] = type_code;
    object["count"] = count;
    return object;
}

// Each case dereferences as<...>() without a check, so the vector type named must be the one that
// type() stands for. A new case has to keep that pairing.
std::optional<json> exif_value_to_json(const ExifValue& value) {
    const auto same = [](auto v) { return json(v); };
    switch (value.type()) {
        case ExifValue::Type::Byte:
            return list(*value.as<std::vector<std::uint8_t>>(), same);
        case ExifValue::Type::Short:
            return list(*value.as<std::vector<std::uint16_t>>(), same);
        case ExifValue::Type::Long:
            return list(*value.as<std::vector<std::uint32_t>>(), same);
        case ExifValue::Type::SByte:
            return list(*value.as<std::vector<std::int8_t>>(), same);
        case ExifValue::Type::SShort:
            return list(*value.as<std::vector<std::int16_t>>(), same);
        case ExifValue::Type::SLong:
            return list(*value.as<std::vector<std::int32_t>>(), same);
        case ExifValue::Type::Rational:
            return list(*value.as<std::vector<exif::URational>>(),
                        [](const exif::URational& r) { return json::array({r.num, r.denom}); });
        case ExifValue::Type::SRational:
            return list(*value.as<std::vector<exif::SRational>>(),
                        [](const exif::SRational& r) { return json::array({r.num, r.denom}); });
        case ExifValue::Type::Float:
            return list(*value.as<std::vector<float>>(), [](float f) { return number(f); });
        case ExifValue::Type::Double:
            return list(*value.as<std::vector<double>>(), [](double d) { return number(d); });
        case ExifValue::Type::Ascii: {
            std::string text;
            bool first = true;
            for (const auto& piece : *value.as<std::vector<std::string>>()) {
                // Separators go before every piece but the first, and only trailing ones are
                // trimmed: "A", "", "B" keeps both NULs, while "A", "" ends as "A".
                if (!first) text += '\0';
                first = false;
                // By default the JSON library throws when it serialises invalid UTF-8, so raw
                // bytes are converted before they enter the value.
                text += exif::utf8_lossy(piece);
            }
            while (!text.empty() && text.back() == '\0') text.pop_back();
            return json(std::move(text));
        }
        case ExifValue::Type::Undefined: {
            const auto& bytes = *value.as<std::vector<std::uint8_t>>();
            // 7 is the TIFF type code of UNDEFINED, whose elements are one byte each, so the count
            // equals the byte length.
            return raw_exif_value_json(bytes, 7, bytes.size());
        }
        case ExifValue::Type::Unknown:
            return std::nullopt;
    }
    return std::nullopt;
}

ExifJson build_exif_json(const exif::ExifData& exif) {
    ExifJson out;
    out.width = dimension(exif, 0x0100, ExifGroup::Tiff);
    // Width and height fall back separately, so the two may come from different pairs of tags.
    if (!out.width) out.width = dimension(exif, 0xA002, ExifGroup::Exif);
    out.height = dimension(exif, 0x0101, ExifGroup::Tiff);
    if (!out.height) out.height = dimension(exif, 0xA003, ExifGroup::Exif);

    for (const auto& field : exif.fields) {
        if (field.ifd != 0 || skipped_tag(field.tag)) continue;
        if (field.value.type() == ExifValue::Type::Unknown) {
            if (base::log::enabled(base::log::Level::Debug, kTarget)) {
                base::log::write(base::log::Level::Debug, kTarget,
                                 "EXIF variant unreconstructible; skipping",
                                 {{"tag", fmt::format("0x{:04X}", field.tag)}});
            }
            continue;
        }
        const auto size = field.value.encoded_size();
        // A value of exactly 8192 bytes is kept and one of 8193 is dropped, as is a value whose
        // size is not known. Testing before the conversion avoids building JSON for large values.
        if (!size || *size > kMaxFieldBytes) continue;
        auto value = exif_value_to_json(field.value);
        if (!value) continue;
        // Assignment by name means that when two fields share a name, the later one in exif.fields
        // wins.
        out.object[exif_tag_name(field.tag, field.group)] = std::move(*value);
    }
    return out;
}

}  // namespace tavo::engine::scan::project::cloud
