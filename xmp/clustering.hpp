#pragma once
// The develop-settings values that XMP clustering compares, read from the XMP generated
// for one catalog image.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmp/packet.hpp"
#include "xmp/tone_curve.hpp"

namespace tavo::xmp {

// The 59 crs numbers of a clustering record, in reading order.
inline constexpr std::array<std::string_view, 59> kClusteringNumberNames = {
    "Dehaze",
    "Brightness",
    "ColorGradeBlending",
    "ColorGradeGlobalHue",
    "ColorGradeGlobalLum",
    "ColorGradeGlobalSat",
    "ColorGradeHighlightLum",
    "ColorGradeMidtoneHue",
    "ColorGradeMidtoneLum",
    "ColorGradeMidtoneSat",
    "ColorGradeShadowLum",
    "DefringeGreenAmount",
    "DefringeGreenHueHi",
    "DefringeGreenHueLo",
    "DefringePurpleAmount",
    "DefringePurpleHueHi",
    "DefringePurpleHueLo",
    "Saturation",
    "Vibrance",
    "HueAdjustmentAqua",
    "HueAdjustmentBlue",
    "HueAdjustmentGreen",
    "HueAdjustmentPurple",
    "LuminanceAdjustmentRed",
    "SaturationAdjustmentBlue",
    "SaturationAdjustmentRed",
    "LuminanceAdjustmentAqua",
    "LuminanceAdjustmentBlue",
    "LuminanceAdjustmentGreen",
    "LuminanceAdjustmentOrange",
    "LuminanceAdjustmentPurple",
    "LuminanceAdjustmentYellow",
    "ParametricDarks",
    "ParametricHighlightSplit",
    "ParametricHighlights",
    "ParametricLights",
    "ParametricMidtoneSplit",
    "ParametricShadowSplit",
    "ParametricShadows",
    "SaturationAdjustmentOrange",
    "SaturationAdjustmentYellow",
    "GreenHue",
    "HueAdjustmentMagenta",
    "HueAdjustmentOrange",
    "HueAdjustmentRed",
    "HueAdjustmentYellow",
    "LuminanceAdjustmentMagenta",
    "SaturationAdjustmentAqua",
    "SaturationAdjustmentGreen",
    "SaturationAdjustmentMagenta",
    "SaturationAdjustmentPurple",
    "SplitToningHighlightHue",
    "SplitToningHighlightSaturation",
    "SplitToningShadowHue",
    "SplitToningShadowSaturation",
    "BlueHue",
    "RedHue",
    "SplitToningBalance",
    "Clarity2012",
};

// The eight tone curves of a clustering record, as crs paths.
inline constexpr std::array<std::string_view, 8> kClusteringCurvePaths = {
    "ToneCurve",
    "ToneCurveRed",
    "ToneCurveBlue",
    "ToneCurveGreen",
    "Look/crs:Parameters/crs:ToneCurvePV2012",
    "Look/crs:Parameters/crs:ToneCurvePV2012Red",
    "Look/crs:Parameters/crs:ToneCurvePV2012Blue",
    "Look/crs:Parameters/crs:ToneCurvePV2012Green",
};

struct ClusteringRecord {
    std::string id;  // new version-4 UUID, lower-case and hyphenated
    std::array<std::optional<float>, kClusteringNumberNames.size()> numbers;
    std::optional<std::string> camera_profile;
    // Absent when the curve's items do not parse; empty when the packet has no curve.
    std::array<std::optional<std::vector<ToneCurvePoint>>, kClusteringCurvePaths.size()> curves;

    std::optional<float> number(std::string_view name) const;
};

// Produces the XMP of one catalog image's develop settings (the catalog-image XMP
// generation of the edit subsystem).
using ClusteringXmpGenerator = std::function<base::Result<XmpPacket>()>;

// Fails only when the generation fails ("Failed to generate clustering XMP from develop
// settings"); missing or unreadable values are absent.
base::Result<ClusteringRecord> read_clustering_fields(const ClusteringXmpGenerator& generate);

}  // namespace tavo::xmp
