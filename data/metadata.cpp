/*
 * Gives the camera settings their text labels and writes a Metadata in two forms. One table per
 * enum holds its labels, and the lookups by value, code and text as well as the label lists all
 * draw on these tables. Metadata::serialize() writes compact JSON with every key present in a
 * fixed order and null for what is absent, while metadata_resource() fills a JSON:API resource and
 * leaves absent fields out. The two forms differ in key names, number forms and the treatment of
 * values that are not finite, so a change to one does not carry over to the other.
 */
#include "data/metadata.hpp"

#include <array>
#include <cmath>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "data/enum_table.hpp"
#include "data/json_text.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::data {
namespace {

using detail::EnumEntry;
using nlohmann::json;

// The labels go into both output forms and are what the text lookup searches, so a changed
// spelling alters written documents as well as the texts that can be read. The array size is kept
// by hand: a count below the number of rows does not compile, and a larger one adds rows that
// nothing here fills.
constexpr std::array<EnumEntry<ExposureMode>, 3> kExposureModes{{
    {ExposureMode::Auto, "Auto"},
    {ExposureMode::Manual, "Manual"},
    {ExposureMode::AutoBracket, "AutoBracket"},
}};

// "Single" and "Continuous" are also labels of drive modes. They do not clash, because a lookup
// searches the table of one enum only.
constexpr std::array<EnumEntry<FocusMode>, 10> kFocusModes{{
    {FocusMode::OneShotAF, "OneShotAF"},
    {FocusMode::AIServoAF, "AIServoAF"},
    {FocusMode::AIFocusAF, "AIFocusAF"},
    {FocusMode::ManualFocus, "ManualFocus"},
    {FocusMode::Single, "Single"},
    {FocusMode::Continuous, "Continuous"},
    {FocusMode::PanFocus, "PanFocus"},
    {FocusMode::AFMF, "AFMF"},
    {FocusMode::MovieSnapFocus, "MovieSnapFocus"},
    {FocusMode::MovieServoAF, "MovieServoAF"},
}};

// SilentSingle and SingleSilent are separate values with separate labels, so neither row can stand
// in for the other.
constexpr std::array<EnumEntry<DriveMode>, 9> kDriveModes{{
    {DriveMode::Single, "Single"},
    {DriveMode::Continuous, "Continuous"},
    {DriveMode::Movie, "Movie"},
    {DriveMode::ContinuousSpeedPriority, "ContinuousSpeedPriority"},
    {DriveMode::ContinuousLow, "ContinuousLow"},
    {DriveMode::ContinuousHigh, "ContinuousHigh"},
    {DriveMode::SilentSingle, "SilentSingle"},
    {DriveMode::SingleSilent, "SingleSilent"},
    {DriveMode::ContinuousSilent, "ContinuousSilent"},
}};

// Unknown is a value with its own label: it is written as "Unknown", whereas an absent metering
// mode gives null in serialize() and no attribute in metadata_resource().
constexpr std::array<EnumEntry<MeteringMode>, 8> kMeteringModes{{
    {MeteringMode::Unknown, "Unknown"},
    {MeteringMode::Average, "Average"},
    {MeteringMode::CenterWeightedAverage, "CenterWeightedAverage"},
    {MeteringMode::Spot, "Spot"},
    {MeteringMode::MultiSpot, "MultiSpot"},
    {MeteringMode::Pattern, "Pattern"},
    {MeteringMode::Partial, "Partial"},
    {MeteringMode::Other, "Other"},
}};

constexpr std::array<EnumEntry<ExposureProgram>, 10> kExposurePrograms{{
    {ExposureProgram::NotDefined, "NotDefined"},
    {ExposureProgram::Manual, "Manual"},
    {ExposureProgram::ProgramAE, "ProgramAE"},
    {ExposureProgram::AperturePriorityAE, "AperturePriorityAE"},
    {ExposureProgram::ShutterSpeedPriority, "ShutterSpeedPriority"},
    {ExposureProgram::Creative, "Creative"},
    {ExposureProgram::Action, "Action"},
    {ExposureProgram::Portrait, "Portrait"},
    {ExposureProgram::Landscape, "Landscape"},
    {ExposureProgram::Bulb, "Bulb"},
}};

// One label names a whole combination of states, so a new combination needs an enumerator and a
// row of its own.
constexpr std::array<EnumEntry<Flash>, 27> kFlashes{{
    {Flash::NoFlash, "NoFlash"},
    {Flash::Fired, "Fired"},
    {Flash::FiredReturnNotDetected, "FiredReturnNotDetected"},
    {Flash::FiredReturnDetected, "FiredReturnDetected"},
    {Flash::OnDidNotFire, "OnDidNotFire"},
    {Flash::OnFired, "OnFired"},
    {Flash::OnReturnNotDetected, "OnReturnNotDetected"},
    {Flash::OnReturnDetected, "OnReturnDetected"},
    {Flash::OffDidNotFire, "OffDidNotFire"},
    {Flash::OffDidNotFireReturnNotDetected, "OffDidNotFireReturnNotDetected"},
    {Flash::AutoDidNotFire, "AutoDidNotFire"},
    {Flash::AutoFired, "AutoFired"},
    {Flash::AutoFiredReturnNotDetected, "AutoFiredReturnNotDetected"},
    {Flash::AutoFiredReturnDetected, "AutoFiredReturnDetected"},
    {Flash::NoFlashFunction, "NoFlashFunction"},
    {Flash::OffNoFlashFunction, "OffNoFlashFunction"},
    {Flash::FiredRedEyeReduction, "FiredRedEyeReduction"},
    {Flash::FiredRedEyeReductionReturnNotDetected, "FiredRedEyeReductionReturnNotDetected"},
    {Flash::FiredRedEyeReductionReturnDetected, "FiredRedEyeReductionReturnDetected"},
    {Flash::OnRedEyeReduction, "OnRedEyeReduction"},
    {Flash::OnRedEyeReductionReturnNotDetected, "OnRedEyeReductionReturnNotDetected"},
    {Flash::OnRedEyeReductionReturnDetected, "OnRedEyeReductionReturnDetected"},
    {Flash::OffRedEyeReduction, "OffRedEyeReduction"},
    {Flash::AutoDidNotFireRedEyeReduction, "AutoDidNotFireRedEyeReduction"},
    {Flash::AutoFiredRedEyeReduction, "AutoFiredRedEyeReduction"},
    {Flash::AutoFiredRedEyeReductionReturnNotDetected, "AutoFiredRedEyeReductionReturnNotDetected"},
    {Flash::AutoFiredRedEyeReductionReturnDetected, "AutoFiredRedEyeReductionReturnDetected"},
}};

constexpr std::array<EnumEntry<ColorSpace>, 5> kColorSpaces{{
    {ColorSpace::Unknown, "Unknown"},
    {ColorSpace::GreyGamma, "GreyGamma"},
    {ColorSpace::SRGB, "SRGB"},
    {ColorSpace::AdobeRGB, "AdobeRGB"},
    {ColorSpace::ProPhotoRGB, "ProPhotoRGB"},
}};

constexpr std::array<EnumEntry<Contrast>, 3> kContrasts{{
    {Contrast::Normal, "Normal"},
    {Contrast::Low, "Low"},
    {Contrast::High, "High"},
}};

constexpr std::array<EnumEntry<Sharpness>, 3> kSharpnesses{{
    {Sharpness::Normal, "Normal"},
    {Sharpness::Soft, "Soft"},
    {Sharpness::Hard, "Hard"},
}};

constexpr std::array<EnumEntry<WhiteBalance>, 2> kWhiteBalances{{
    {WhiteBalance::Auto, "Auto"},
    {WhiteBalance::Manual, "Manual"},
}};

// "%FT%T" with the fraction only when it is not zero (3, 6 or 9 digits).
std::string iso_with_fraction(base::Timestamp t) {
    // Relies on format_db() starting with a YYYY-MM-DD date: its ten characters take indexes 0 to
    // 9, so index 10 is the separator before the time. Only that character changes, and the rest
    // of the text is kept.
    std::string text = base::format_db(t);
    text[10] = 'T';
    return text;
}

// The decimal text of a float, or null when it is not finite.
json fixed_text(float v) { return std::isfinite(v) ? json(f32_fixed_text(v)) : json(nullptr); }

// Writes only the value, so key() must come right before it. An absent value still has to be
// written as null, or the key would stand without a value and the next key would get no comma.
template <typename E>
void write_label(JsonTextWriter& w, const std::optional<E>& v) {
    if (v) {
        w.string(to_text(*v));
    } else {
        w.null();
    }
}

template <typename E>
void put_label(json& attrs, const char* key, const std::optional<E>& v) {
    if (v) attrs[key] = to_text(*v);
}

}  // namespace

std::string_view to_text(ExposureMode v) { return detail::text_of(kExposureModes, v); }
std::string_view to_text(FocusMode v) { return detail::text_of(kFocusModes, v); }
std::string_view to_text(DriveMode v) { return detail::text_of(kDriveModes, v); }
std::string_view to_text(MeteringMode v) { return detail::text_of(kMeteringModes, v); }
std::string_view to_text(ExposureProgram v) { return detail::text_of(kExposurePrograms, v); }
std::string_view to_text(Flash v) { return detail::text_of(kFlashes, v); }
std::string_view to_text(ColorSpace v) { return detail::text_of(kColorSpaces, v); }
std::string_view to_text(Contrast v) { return detail::text_of(kContrasts, v); }
std::string_view to_text(Sharpness v) { return detail::text_of(kSharpnesses, v); }
std::string_view to_text(WhiteBalance v) { return detail::text_of(kWhiteBalances, v); }

// Code lookups are explicit specialisations, each naming its table directly. They are complete
// functions and so need no line among the explicit instantiations further down.
template <>
std::optional<ExposureMode> metadata_enum_from_code(std::int64_t code) {
    return detail::value_of_code(kExposureModes, code);
}
template <>
std::optional<FocusMode> metadata_enum_from_code(std::int64_t code) {
    return detail::value_of_code(kFocusModes, code);
}
template <>
std::optional<DriveMode> metadata_enum_from_code(std::int64_t code) {
    return detail::value_of_code(kDriveModes, code);
}
template <>
std::optional<MeteringMode> metadata_enum_from_code(std::int64_t code) {
    return detail::value_of_code(kMeteringModes, code);
}
template <>
std::optional<ExposureProgram> metadata_enum_from_code(std::int64_t code) {
    return detail::value_of_code(kExposurePrograms, code);
}
template <>
std::optional<Flash> metadata_enum_from_code(std::int64_t code) {
    return detail::value_of_code(kFlashes, code);
}
template <>
std::optional<ColorSpace> metadata_enum_from_code(std::int64_t code) {
    return detail::value_of_code(kColorSpaces, code);
}
template <>
std::optional<Contrast> metadata_enum_from_code(std::int64_t code) {
    return detail::value_of_code(kContrasts, code);
}
template <>
std::optional<Sharpness> metadata_enum_from_code(std::int64_t code) {
    return detail::value_of_code(kSharpnesses, code);
}
template <>
std::optional<WhiteBalance> metadata_enum_from_code(std::int64_t code) {
    return detail::value_of_code(kWhiteBalances, code);
}

namespace {

// These overloads pick the table by type at compile time: std::type_identity carries the enum type
// without needing a value of it. An enum without an overload here fails to compile in the two
// templates below. The tables are constexpr, so the returned reference can be used in a constant
// expression.
constexpr const auto& table_of(std::type_identity<ExposureMode>) { return kExposureModes; }
constexpr const auto& table_of(std::type_identity<FocusMode>) { return kFocusModes; }
constexpr const auto& table_of(std::type_identity<DriveMode>) { return kDriveModes; }
constexpr const auto& table_of(std::type_identity<MeteringMode>) { return kMeteringModes; }
constexpr const auto& table_of(std::type_identity<ExposureProgram>) { return kExposurePrograms; }
constexpr const auto& table_of(std::type_identity<Flash>) { return kFlashes; }
constexpr const auto& table_of(std::type_identity<ColorSpace>) { return kColorSpaces; }
constexpr const auto& table_of(std::type_identity<Contrast>) { return kContrasts; }
constexpr const auto& table_of(std::type_identity<Sharpness>) { return kSharpnesses; }
constexpr const auto& table_of(std::type_identity<WhiteBalance>) { return kWhiteBalances; }

}  // namespace

template <typename E>
std::optional<E> metadata_enum_from_text(std::string_view text) {
    return detail::value_of_text(table_of(std::type_identity<E>{}), text);
}

template <typename E>
std::span<const std::string_view> metadata_enum_texts() {
    // Must be static because the returned span only points to the array; a plain local would be
    // gone when the function returns. Each enum type gets its own list, built at compile time.
    static constexpr auto kTexts = detail::texts_of(table_of(std::type_identity<E>{}));
    return kTexts;
}

// The template bodies are in this .cpp, so callers elsewhere link against the instantiations
// listed here. A new enum needs its table, to_text(), code specialisation, table_of() overload and
// a line for both templates; a forgotten line shows up at link time, not when the caller compiles.
template std::optional<ExposureMode> metadata_enum_from_text<ExposureMode>(std::string_view);
template std::optional<FocusMode> metadata_enum_from_text<FocusMode>(std::string_view);
template std::optional<DriveMode> metadata_enum_from_text<DriveMode>(std::string_view);
template std::optional<MeteringMode> metadata_enum_from_text<MeteringMode>(std::string_view);
template std::optional<ExposureProgram> metadata_enum_from_text<ExposureProgram>(std::string_view);
template std::optional<Flash> metadata_enum_from_text<Flash>(std::string_view);
template std::optional<ColorSpace> metadata_enum_from_text<ColorSpace>(std::string_view);
template std::optional<Contrast> metadata_enum_from_text<Contrast>(std::string_view);
template std::optional<Sharpness> metadata_enum_from_text<Sharpness>(std::string_view);
template std::optional<WhiteBalance> metadata_enum_from_text<WhiteBalance>(std::string_view);
template std::span<const std::string_view> metadata_enum_texts<ExposureMode>();
template std::span<const std::string_view> metadata_enum_texts<FocusMode>();
template std::span<const std::string_view> metadata_enum_texts<DriveMode>();
template std::span<const std::string_view> metadata_enum_texts<MeteringMode>();
template std::span<const std::string_view> metadata_enum_texts<ExposureProgram>();
template std::span<const std::string_view> metadata_enum_texts<Flash>();
template std::span<const std::string_view> metadata_enum_texts<ColorSpace>();
template std::span<const std::string_view> metadata_enum_texts<Contrast>();
template std::span<const std::string_view> metadata_enum_texts<Sharpness>();
template std::span<const std::string_view> metadata_enum_texts<WhiteBalance>();

// The order of the calls is the key order of the text, as the writer does not sort. Each key()
// needs exactly one value after it, which is why the branches below all end in a value or null.
std::string Metadata::serialize() const {
    JsonTextWriter w;
    w.begin_object();
    w.key("width").integer_or_null(width);
    w.key("height").integer_or_null(height);
    w.key("rotation");
    if (rotation) {
        // Written by name here, but as the text of its numeric code in metadata_resource().
        w.string(rotation->name());
    } else {
        w.null();
    }
    w.key("capture_time");
    if (capture_time) {
        w.string(iso_with_fraction(*capture_time));
    } else {
        w.null();
    }
    w.key("created_at");
    if (created_at) {
        w.string(base::format_rfc3339(*created_at, true));
    } else {
        w.null();
    }
    w.key("modified_at");
    if (modified_at) {
        w.string(base::format_rfc3339(*modified_at, true));
    } else {
        w.null();
    }
    w.key("model").string_or_null(model);
    w.key("camera_serial").string_or_null(camera_serial);
    w.key("lens").string_or_null(lens);
    // A float that is not finite also comes out as null, so in this text it cannot be told from an
    // absent one. An ISO of 100.0f is written as 100.0.
    w.key("iso").f32_or_null(iso);
    w.key("aperture").f32_or_null(aperture);
    w.key("shutter_speed").f32_or_null(shutter_speed);
    w.key("focal_length").f32_or_null(focal_length);
    // A crop or location with a value that is not finite would be written with a null
    // inside, which no reader accepts; it is written as absent instead.
    w.key("location");
    if (location && std::isfinite(location->first) && std::isfinite(location->second)) {
        // Latitude first, then longitude, matching the names metadata_resource() gives the pair:
        // 48.5 and 2.25 become [48.5,2.25].
        w.begin_array().f32(location->first).f32(location->second).end_array();
    } else {
        w.null();
    }
    w.key("firmware").string_or_null(firmware);
    w.key("exposure_mode");
    write_label(w, exposure_mode);
    w.key("focus_mode");
    write_label(w, focus_mode);
    w.key("drive_mode");
    write_label(w, drive_mode);
    w.key("metering_mode");
    write_label(w, metering_mode);
    w.key("rating").integer_or_null(rating);
    w.key("color").string_or_null(color);
    w.key("tag_reject").boolean_or_null(tag_reject);
    w.key("crop");
    if (crop && std::isfinite(crop->left) && std::isfinite(crop->top) &&
        std::isfinite(crop->right) && std::isfinite(crop->bottom) && std::isfinite(crop->angle)) {
        // The nested object shares the writer: its own comma state is pushed here and dropped by
        // end_object(), after which the next key() continues in the outer object.
        w.begin_object();
        w.key("left").f32(crop->left);
        w.key("top").f32(crop->top);
        w.key("right").f32(crop->right);
        w.key("bottom").f32(crop->bottom);
        w.key("angle").f32(crop->angle);
        w.end_object();
    } else {
        w.null();
    }
    w.key("exposure_program");
    write_label(w, exposure_program);
    w.key("flash");
    write_label(w, flash);
    w.key("color_space");
    write_label(w, color_space);
    w.key("contrast");
    write_label(w, contrast);
    w.key("sharpness");
    write_label(w, sharpness);
    w.key("white_balance");
    write_label(w, white_balance);
    // Must come before take(), which moves the text out of the local writer.
    w.end_object();
    return w.take();
}

Resource metadata_resource(const Metadata& m) {
    Resource res;
    res.type = "metadata";
    res.id = m.asset_id.to_simple();
    // A reference into `res`, so the assignments below fill the resource directly. This JSON type
    // sorts its keys, so unlike in serialize() the order of the assignments has no effect on the
    // output.
    json& attrs = res.attributes;
    // The size is served as text under other key names: a width of 6000 becomes "raw_width":
    // "6000", where serialize() writes "width":6000.
    if (m.width) attrs["raw_width"] = std::to_string(*m.width);
    if (m.height) attrs["raw_height"] = std::to_string(*m.height);
    if (m.rotation) attrs["rotation"] = std::to_string(m.rotation->code());
    if (m.capture_time) attrs["capture_time"] = base::format_iso(*m.capture_time);
    if (m.created_at) attrs["created_at"] = base::format_rfc3339(*m.created_at);
    if (m.modified_at) attrs["modified_at"] = base::format_rfc3339(*m.modified_at);
    if (m.model) attrs["model"] = *m.model;
    if (m.camera_serial) attrs["camera_serial"] = *m.camera_serial;
    if (m.lens) attrs["lens"] = *m.lens;
    if (m.firmware) attrs["firmware"] = *m.firmware;
    if (m.color) attrs["color"] = *m.color;
    // ISO stays a JSON number, while the three values below become decimal strings.
    if (m.iso) attrs["iso"] = widened(*m.iso);
    // As text the short form survives: 2.8f gives "2.8", while widened to double it would read
    // 2.799999952316284. A present value that is not finite keeps its key with null; only an
    // absent one has no key.
    if (m.aperture) attrs["aperture"] = fixed_text(*m.aperture);
    if (m.shutter_speed) attrs["shutter_speed"] = fixed_text(*m.shutter_speed);
    if (m.focal_length) attrs["focal_length"] = fixed_text(*m.focal_length);
    if (m.location) {
        // A coordinate that is not finite becomes null by itself and the other is kept, whereas
        // serialize() gives up the whole location.
        attrs["location"] = json{{"latitude", fixed_text(m.location->first)},
                                 {"longitude", fixed_text(m.location->second)}};
    }
    put_label(attrs, "exposure_mode", m.exposure_mode);
    put_label(attrs, "focus_mode", m.focus_mode);
    put_label(attrs, "drive_mode", m.drive_mode);
    put_label(attrs, "metering_mode", m.metering_mode);
    put_label(attrs, "exposure_program", m.exposure_program);
    put_label(attrs, "flash", m.flash);
    put_label(attrs, "color_space", m.color_space);
    put_label(attrs, "contrast", m.contrast);
    put_label(attrs, "sharpness", m.sharpness);
    put_label(attrs, "white_balance", m.white_balance);
    if (m.rating) attrs["rating"] = *m.rating;
    if (m.tag_reject) {
        // One stored flag feeds two opposite attributes: true gives "tagged" true and "hide"
        // false. When the flag is absent neither is set, so a reader can tell undecided from
        // false.
        attrs["tagged"] = *m.tag_reject;
        attrs["hide"] = !*m.tag_reject;
    }
    if (m.crop) {
        // Crop values are numbers widened to double, so 0.1f is served as 0.10000000149011612
        // where serialize() writes 0.1. One that is not finite becomes null alone instead of
        // dropping the crop.
        attrs["crop"] = json{{"left", widened(m.crop->left)},
                             {"top", widened(m.crop->top)},
                             {"right", widened(m.crop->right)},
                             {"bottom", widened(m.crop->bottom)},
                             {"angle", widened(m.crop->angle)}};
    }
    return res;
}

}  // namespace tavo::data
