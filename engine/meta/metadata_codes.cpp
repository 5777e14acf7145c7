/*
 * Turns 16-bit camera codes into enumeration values through one shared lookup, which yields
 * nothing for a code the enumeration does not list. Four conversions wrap that miss in an error
 * that names the enumeration, rotation leaves the check to its own type, and the others return the
 * bare optional.
 */
#include "engine/meta/metadata_codes.hpp"

namespace tavo::engine::meta {

namespace {

// The name is passed as text because it goes into the message as it stands: drive code 7 gives
// "Unknown DriveMode value 7".
template <typename E>
base::Result<E> checked(std::uint16_t code, const char* name) {
    if (auto v = data::metadata_enum_from_code<E>(code)) return *v;
    return base::Error::format("Unknown {} value {}", name, code);
}

}  // namespace

base::Result<data::ExposureMode> exposure_mode_from_code(std::uint16_t code) {
    return checked<data::ExposureMode>(code, "ExposureMode");
}

base::Result<data::MeteringMode> metering_mode_from_code(std::uint16_t code) {
    return checked<data::MeteringMode>(code, "MeteringMode");
}

base::Result<data::DriveMode> drive_mode_from_code(std::uint16_t code) {
    return checked<data::DriveMode>(code, "DriveMode");
}

// The alias is tested before the lookup, so 6 never reaches the error path; other codes go through
// unchanged.
base::Result<data::FocusMode> focus_mode_from_code(std::uint16_t code) {
    // Some bodies report manual focus as 6.
    if (code == 6) return data::FocusMode::ManualFocus;
    return checked<data::FocusMode>(code, "FocusMode");
}

base::Result<data::Rotation> rotation_from_code(std::uint16_t code) {
    return data::Rotation::try_from(code);
}

std::optional<data::WhiteBalance> white_balance_from_code(std::uint16_t code) {
    return data::metadata_enum_from_code<data::WhiteBalance>(code);
}

std::optional<data::Contrast> contrast_from_code(std::uint16_t code) {
    return data::metadata_enum_from_code<data::Contrast>(code);
}

std::optional<data::Sharpness> sharpness_from_code(std::uint16_t code) {
    return data::metadata_enum_from_code<data::Sharpness>(code);
}

std::optional<data::ExposureProgram> exposure_program_from_code(std::uint16_t code) {
    return data::metadata_enum_from_code<data::ExposureProgram>(code);
}

std::optional<data::Flash> flash_from_code(std::uint16_t code) {
    return data::metadata_enum_from_code<data::Flash>(code);
}

}  // namespace tavo::engine::meta
