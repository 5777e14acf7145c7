#pragma once
// Conversions from the 16-bit codes that cameras store (EXIF tags, maker notes as LibRaw
// reports them) to the metadata record's enumerations. Each accepts exactly the codes of
// its enumeration.

#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "data/asset.hpp"
#include "data/metadata.hpp"

namespace tavo::engine::meta {

// The engine's per-asset metadata record.
using AssetMetadata = data::Metadata;

// "Unknown ExposureMode value {}" for any other code.
base::Result<data::ExposureMode> exposure_mode_from_code(std::uint16_t code);
// "Unknown MeteringMode value {}".
base::Result<data::MeteringMode> metering_mode_from_code(std::uint16_t code);
// "Unknown DriveMode value {}" (7 and 8 are not codes).
base::Result<data::DriveMode> drive_mode_from_code(std::uint16_t code);
// "Unknown FocusMode value {}"; the code 6 is taken as ManualFocus (3).
base::Result<data::FocusMode> focus_mode_from_code(std::uint16_t code);
// "Unknown Rotation value {}" outside 1 to 8.
base::Result<data::Rotation> rotation_from_code(std::uint16_t code);

// The enumerations without a failure text of their own: none for a code they do not list.
std::optional<data::WhiteBalance> white_balance_from_code(std::uint16_t code);
std::optional<data::Contrast> contrast_from_code(std::uint16_t code);
std::optional<data::Sharpness> sharpness_from_code(std::uint16_t code);
std::optional<data::ExposureProgram> exposure_program_from_code(std::uint16_t code);
std::optional<data::Flash> flash_from_code(std::uint16_t code);

}  // namespace tavo::engine::meta
