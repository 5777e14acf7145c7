/*
 * Copies what a parsed EXIF block yields into a record that earlier steps may already have filled.
 * Each field is written only after its lookup, and where there is one its code conversion, has
 * succeeded, so the block overrides what it knows and leaves the rest alone. Direct values are
 * preferred to the logarithmic APEX ones.
 */
#include "engine/meta/exif_metadata.hpp"

#include <cmath>

#include "exif/exif_fields.hpp"

namespace tavo::engine::meta {

namespace tag = exif::exif_tag;
using exif::ExifGroup;

void apply_exif_metadata(AssetMetadata& record, const exif::ExifData& exif) {
    if (auto t = exif::exif_capture_time(exif)) record.capture_time = *t;

    // 0 means the block yields no orientation. Skipping it keeps a rotation found earlier, for
    // example by the RAW step.
    if (const auto orientation = exif::exif_orientation(exif); orientation != 0) {
        if (auto r = rotation_from_code(static_cast<std::uint16_t>(orientation)); r.ok())
            record.rotation = *r;
    }

    if (auto v = exif::exif_ascii_field(exif, tag::kModel, ExifGroup::Tiff))
        record.model = std::move(*v);
    if (auto v = exif::exif_ascii_field(exif, tag::kBodySerialNumber, ExifGroup::Exif)) {
        record.camera_serial = std::move(*v);
    }
    if (auto v = exif::exif_ascii_field(exif, tag::kLensModel, ExifGroup::Exif))
        record.lens = std::move(*v);

    if (auto iso = exif::exif_short_field(exif, tag::kPhotographicSensitivity, ExifGroup::Exif)) {
        record.iso = static_cast<float>(*iso);
    }

    if (auto f = exif::exif_rational_field(exif, tag::kFNumber, ExifGroup::Exif)) {
        record.aperture = *f;
    } else if (auto av = exif::exif_rational_field(exif, tag::kApertureValue, ExifGroup::Exif)) {
        // ApertureValue is in APEX units, the base-2 logarithm of the squared f-number, so halving
        // it before the power gives the f-number: 4 becomes 2^2, f/4.
        record.aperture = std::pow(2.0f, *av * 0.5f);
    }

    if (auto t = exif::exif_rational_field(exif, tag::kExposureTime, ExifGroup::Exif)) {
        record.shutter_speed = *t;
    } else if (auto tv =
                   exif::exif_rational_field(exif, tag::kShutterSpeedValue, ExifGroup::Exif)) {
        // APEX again, with the sign turned to get seconds: 7 becomes 2^-7, 1/128 s, and -1 becomes
        // 2 s.
        record.shutter_speed = std::pow(2.0f, -*tv);
    }

    if (auto f = exif::exif_rational_field(exif, tag::kFocalLength, ExifGroup::Exif))
        record.focal_length = *f;

    const auto latitude = exif::exif_gps_coordinate(exif, tag::kGpsLatitude, tag::kGpsLatitudeRef);
    const auto longitude =
        exif::exif_gps_coordinate(exif, tag::kGpsLongitude, tag::kGpsLongitudeRef);
    // A position is stored only as a pair; with one coordinate missing, the earlier location
    // stays.
    if (latitude && longitude) record.location = std::pair(*latitude, *longitude);

    if (auto v = exif::exif_ascii_field(exif, tag::kSoftware, ExifGroup::Tiff))
        record.firmware = std::move(*v);

    // The tags below share one shape: a short in the Exif group, then a conversion that drops
    // unlisted codes.
    const auto code = [&](std::uint16_t t) {
        return exif::exif_short_field(exif, t, ExifGroup::Exif);
    };
    if (auto c = code(tag::kExposureMode)) {
        if (auto v = exposure_mode_from_code(*c); v.ok()) record.exposure_mode = *v;
    }
    if (auto c = code(tag::kMeteringMode)) {
        if (auto v = metering_mode_from_code(*c); v.ok()) record.metering_mode = *v;
    }
    if (auto c = code(tag::kFlash)) {
        if (auto v = flash_from_code(*c)) record.flash = *v;
    }
    if (auto c = code(tag::kExposureProgram)) {
        if (auto v = exposure_program_from_code(*c)) record.exposure_program = *v;
    }
    if (auto c = code(tag::kWhiteBalance)) {
        if (auto v = white_balance_from_code(*c)) record.white_balance = *v;
    }
    if (auto c = code(tag::kContrast)) {
        if (auto v = contrast_from_code(*c)) record.contrast = *v;
    }
    if (auto c = code(tag::kSharpness)) {
        if (auto v = sharpness_from_code(*c)) record.sharpness = *v;
    }
}

}  // namespace tavo::engine::meta
