#pragma once
// The develop values the converter stand-in applies when it renders a DNG's preview: the
// eight values the edit models predict, read from an XMP packet's Camera Raw settings,
// applied to linear RGB. The look approximates the photo editor's rendering of the same
// values; it keeps the geometry and moves tones and colour the way each value says, so a
// styled preview differs from an unstyled one of the same photo where the values do.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "edit/linear_dng.hpp"

namespace tavo::edit {

struct DevelopValues {
    std::optional<double> temperature;  // Kelvin; none keeps the camera's white balance
    double tint = 0;                    // -150..150, positive towards magenta
    double exposure = 0;                // stops
    double contrast = 0;                // -100..100
    double highlights = 0;
    double shadows = 0;
    double whites = 0;
    double blacks = 0;

    [[nodiscard]] bool neutral() const;
};

// The values of the packet's crs properties (Temperature, Tint, Exposure2012,
// Contrast2012, Highlights2012, Shadows2012, Whites2012, Blacks2012); absent or unreadable
// ones stay neutral. Text that is not XMP is an error.
base::Result<DevelopValues> read_develop_values(std::string_view xmp_text);

// 8-bit sRGB of the linear image with the values applied, same size.
std::vector<std::uint8_t> develop_to_srgb8(const LinearImage& image, const DevelopValues& values);

}  // namespace tavo::edit
