#pragma once
// What the engine knows about one photo from its EXIF data and the user's marks, with the
// enumerations of its exposure settings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"

namespace tavo::data {

struct Resource;

// The codes are the EXIF values of the tags of the same names, where EXIF has one.
enum class ExposureMode : std::int32_t { Auto = 0, Manual = 1, AutoBracket = 2 };

enum class FocusMode : std::int32_t {
    OneShotAF = 0,
    AIServoAF = 1,
    AIFocusAF = 2,
    ManualFocus = 3,
    Single = 4,
    Continuous = 5,
    PanFocus = 16,
    AFMF = 256,
    MovieSnapFocus = 512,
    MovieServoAF = 519,
};

enum class DriveMode : std::int32_t {
    Single = 0,
    Continuous = 1,
    Movie = 2,
    ContinuousSpeedPriority = 3,
    ContinuousLow = 4,
    ContinuousHigh = 5,
    SilentSingle = 6,
    SingleSilent = 9,
    ContinuousSilent = 10,
};

enum class MeteringMode : std::int32_t {
    Unknown = 0,
    Average = 1,
    CenterWeightedAverage = 2,
    Spot = 3,
    MultiSpot = 4,
    Pattern = 5,
    Partial = 6,
    Other = 255,
};

enum class ExposureProgram : std::int32_t {
    NotDefined = 0,
    Manual = 1,
    ProgramAE = 2,
    AperturePriorityAE = 3,
    ShutterSpeedPriority = 4,
    Creative = 5,
    Action = 6,
    Portrait = 7,
    Landscape = 8,
    Bulb = 9,
};

enum class Flash : std::int32_t {
    NoFlash = 0,
    Fired = 1,
    FiredReturnNotDetected = 5,
    FiredReturnDetected = 7,
    OnDidNotFire = 8,
    OnFired = 9,
    OnReturnNotDetected = 13,
    OnReturnDetected = 15,
    OffDidNotFire = 16,
    OffDidNotFireReturnNotDetected = 20,
    AutoDidNotFire = 24,
    AutoFired = 25,
    AutoFiredReturnNotDetected = 29,
    AutoFiredReturnDetected = 31,
    NoFlashFunction = 32,
    OffNoFlashFunction = 48,
    FiredRedEyeReduction = 65,
    FiredRedEyeReductionReturnNotDetected = 69,
    FiredRedEyeReductionReturnDetected = 71,
    OnRedEyeReduction = 73,
    OnRedEyeReductionReturnNotDetected = 77,
    OnRedEyeReductionReturnDetected = 79,
    OffRedEyeReduction = 80,
    AutoDidNotFireRedEyeReduction = 88,
    AutoFiredRedEyeReduction = 89,
    AutoFiredRedEyeReductionReturnNotDetected = 93,
    AutoFiredRedEyeReductionReturnDetected = 95,
};

enum class ColorSpace : std::int32_t {
    Unknown = 0,
    GreyGamma = 1,
    SRGB = 2,
    AdobeRGB = 3,
    ProPhotoRGB = 4,
};

enum class Contrast : std::int32_t { Normal = 0, Low = 1, High = 2 };
enum class Sharpness : std::int32_t { Normal = 0, Soft = 1, Hard = 2 };
enum class WhiteBalance : std::int32_t { Auto = 0, Manual = 1 };

// The label of each value ("OffDidNotFire"), its text in both JSON forms.
std::string_view to_text(ExposureMode v);
std::string_view to_text(FocusMode v);
std::string_view to_text(DriveMode v);
std::string_view to_text(MeteringMode v);
std::string_view to_text(ExposureProgram v);
std::string_view to_text(Flash v);
std::string_view to_text(ColorSpace v);
std::string_view to_text(Contrast v);
std::string_view to_text(Sharpness v);
std::string_view to_text(WhiteBalance v);

// The value of a code, or none for a code the enumeration does not list (for the
// metadata readers, which take codes straight from EXIF).
template <typename E>
std::optional<E> metadata_enum_from_code(std::int64_t code);

// The value labelled `text` (exact case), or none; and every label in declaration order,
// which the readers of the upload form list when a label is not one of them.
template <typename E>
std::optional<E> metadata_enum_from_text(std::string_view text);
template <typename E>
std::span<const std::string_view> metadata_enum_texts();

struct Crop {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    float angle = 0;

    friend bool operator==(const Crop&, const Crop&) = default;
};

struct Metadata {
    base::Uuid asset_id;  // not part of the JSON object form

    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<Rotation> rotation;
    std::optional<base::Timestamp> capture_time;  // date and time without zone
    std::optional<base::Timestamp> created_at;    // UTC
    std::optional<base::Timestamp> modified_at;   // UTC
    std::optional<std::string> model;
    std::optional<std::string> camera_serial;
    std::optional<std::string> lens;
    std::optional<float> iso;
    std::optional<float> aperture;
    std::optional<float> shutter_speed;
    std::optional<float> focal_length;
    std::optional<std::pair<float, float>> location;  // latitude, longitude
    std::optional<std::string> firmware;
    std::optional<ExposureMode> exposure_mode;
    std::optional<FocusMode> focus_mode;
    std::optional<DriveMode> drive_mode;
    std::optional<MeteringMode> metering_mode;
    std::optional<std::int32_t> rating;
    std::optional<std::string> color;
    std::optional<bool> tag_reject;  // true: tagged (picked); false: rejected
    std::optional<Crop> crop;
    std::optional<ExposureProgram> exposure_program;
    std::optional<Flash> flash;
    std::optional<ColorSpace> color_space;
    std::optional<Contrast> contrast;
    std::optional<Sharpness> sharpness;
    std::optional<WhiteBalance> white_balance;

    // The upload form: one compact JSON object with all 29 keys in field order, null for
    // an absent value, floats in their shortest single-precision form (null when not
    // finite; a crop or location with such a value is written as absent).
    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The served JSON:API resource of type "metadata": most values as text, absent values
// left out.
Resource metadata_resource(const Metadata& metadata);

}  // namespace tavo::data
